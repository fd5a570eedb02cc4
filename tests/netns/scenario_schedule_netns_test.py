#!/usr/bin/python3
"""Schedule scenarios on a site of two modules, each in a network namespace
of its own: a schedule that starts runs its scenario on the first online
module only (the same election as the purges), and once that module is
gone from the site the other one runs them."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_harness as nh  # noqa: E402

WHY_NOT = nh.available()
START_IN = 4  # seconds from now to the schedule's start
AFTER_START = 20  # seconds allowed for the run after the start


def moment(t):
    return {"second": t.tm_sec, "minute": t.tm_min, "hour": t.tm_hour, "day_in_week": -1,
            "day_in_month": t.tm_mday, "week": -1, "month": t.tm_mon - 1, "year": t.tm_year}


@unittest.skipIf(WHY_NOT, "netns tests skipped: %s" % WHY_NOT)
class ScheduleScenariosOnASite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = nh.Site(2, founded=[])
        cls.addClassCleanup(cls.site.teardown)
        cls.m = cls.site.modules
        # Module ids order the election: the first module's is the smaller.
        assert cls.m[0].module_id < cls.m[1].module_id
        first, second = cls.m
        first.login()
        cls.ok(first, "POST", "/apiv1/module/new", first.module_request(first, "Module 1"))
        cls.ok(first, "POST", "/apiv1/module/new", first.module_request(second, "Module 2"))

        def both_online(m):
            status, listed = m.curl("GET", "/apiv1/module/all")
            return status == 200 and len(listed) == 2 and all(x["online"] for x in listed)
        differences, _ = nh.wait_identical(cls.m, 60)
        if differences:
            raise AssertionError("the modules differ: %r" % (differences[:3],))
        second.login()  # the site's operator came with the database
        for m in cls.m:
            if not nh.ot.wait_until(lambda m=m: both_online(m), 60, interval=0.3):
                raise AssertionError("module %d: %r" % (m.index, m.curl("GET", "/apiv1/module/all")))

    @staticmethod
    def ok(module, method, path, body=None):
        status, answer = module.curl(method, path, body)
        if status != 200:
            raise AssertionError("%s %s on module %d: %s %r" % (method, path, module.index, status, answer))
        return answer

    def schedule_scenario(self, module, name):
        """A schedule that starts START_IN s from now and a schedule scenario
        on it that writes an event log entry; the entry's text."""
        start, stop = time.localtime(time.time() + START_IN), time.localtime(time.time() + 3600)
        schedule = self.ok(module, "POST", "/apiv1/schedule/create", {
            "name": name, "enabled": True,
            "periods": [{"repetition": 0, "start": moment(start), "stop": moment(stop), "days": [], "weeks": [],
                         "months": []}]})
        text = "%s ran" % name
        self.ok(module, "POST", "/apiv1/scenario/create", {
            "name": name, "type": 3, "trigger": {"id": "0", "source": 0}, "schedules": [{"id": schedule["id"]}],
            "rules": [{"conditions": [], "commands": [
                {"action": 14, "int_param": 0, "str_param": text, "io_connection_action": 0, "passage_action": 0}]}]})
        return text

    def ran_on(self, name):
        line = "Scenario '%s' was triggered" % name
        return [m.index for m in self.m if m.running("controller") and any(
            l.endswith(line) for l in m.output("controller"))]

    def log_texts(self, module):
        answer = self.ok(module, "POST", "/apiv1/log/page", {
            "start": 0, "stop": int(time.time()) + 60, "levels": [], "origins": [3], "types": [12],
            "page_number": 1, "items_per_page": 50, "sort_rules": [{"column": "time", "sort_order": 1}],
            "searchstring": ""})
        return [e["data"]["msg"] for e in answer["data"]]

    def test_1_the_first_online_module_runs_it_alone(self):
        text = self.schedule_scenario(self.m[1], "Night lock")
        self.assertTrue(nh.ot.wait_until(lambda: self.ran_on("Night lock"), START_IN + AFTER_START, interval=0.2),
                        "no module ran the schedule scenario")
        # Both modules saw the schedule start; give the second one time to
        # have run it too, wrongly.
        time.sleep(3)
        self.assertEqual(self.ran_on("Night lock"), [0])
        for m in self.m:
            self.assertTrue(nh.ot.wait_until(lambda m=m: text in self.log_texts(m), 30, interval=0.3),
                            "module %d: %r" % (m.index, self.log_texts(m)))
            self.assertEqual(self.log_texts(m).count(text), 1, m.index)

    def test_2_the_other_module_runs_it_once_the_first_is_offline(self):
        first, second = self.m
        first.stop("controller")
        first.stop("distridb")
        first.stop("grouptalk")

        def first_offline():
            status, listed = second.curl("GET", "/apiv1/module/all")
            return status == 200 and any(x["hostname"] == first.hostname and not x["online"] for x in listed)
        self.assertTrue(nh.ot.wait_until(first_offline, 60, interval=0.5), second.curl("GET", "/apiv1/module/all"))
        text = self.schedule_scenario(second, "Morning open")
        self.assertTrue(nh.ot.wait_until(lambda: self.ran_on("Morning open"), START_IN + AFTER_START, interval=0.2),
                        "the module left online did not run the schedule scenario")
        self.assertEqual(self.ran_on("Morning open"), [1])
        self.assertTrue(nh.ot.wait_until(lambda: text in self.log_texts(second), 30, interval=0.3))


if __name__ == "__main__":
    if WHY_NOT:
        print("netns tests skipped: %s" % WHY_NOT)
        sys.exit(77)  # ctest's skip status for this test
    unittest.main(verbosity=2)
