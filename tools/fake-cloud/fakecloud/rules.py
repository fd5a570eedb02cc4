"""What the fake platform answers: an ordered list of rules, the scripted
ones before the built-in answers of routes.json. The first rule that
matches a request answers it."""

import json
import os
import threading

ROUTES = os.path.join(os.path.dirname(__file__), "routes.json")

RULE_KEYS = {"method", "path", "match_json", "status", "delay_ms", "json", "body", "body_file", "headers", "close",
             "times"}


class RuleError(ValueError):
    pass


def check(rule):
    if not isinstance(rule, dict):
        raise RuleError("a rule is a JSON object")
    unknown = set(rule) - RULE_KEYS
    if unknown:
        raise RuleError("unknown rule keys: %s" % ", ".join(sorted(unknown)))
    if "path" not in rule:
        raise RuleError("a rule needs a path")
    if not isinstance(rule.get("status", 200), int):
        raise RuleError("status is an integer")
    if not isinstance(rule.get("delay_ms", 0), (int, float)) or rule.get("delay_ms", 0) < 0:
        raise RuleError("delay_ms is a number of milliseconds")
    if sum(k in rule for k in ("json", "body", "body_file")) > 1:
        raise RuleError("at most one of json, body and body_file")
    if "times" in rule and (not isinstance(rule["times"], int) or rule["times"] < 1):
        raise RuleError("times is a positive integer")
    return dict(rule)


def _subset(expected, actual):
    if isinstance(expected, dict):
        return isinstance(actual, dict) and all(k in actual and _subset(v, actual[k]) for k, v in expected.items())
    if isinstance(expected, list):
        return isinstance(actual, list) and len(expected) == len(actual) and all(
            _subset(e, a) for e, a in zip(expected, actual))
    return expected == actual


def _matches(rule, method, path, body_json):
    if rule.get("method", method).upper() != method:
        return False
    if rule["path"] != path:
        return False
    if "match_json" in rule and not _subset(rule["match_json"], body_json):
        return False
    return True


class Rules:
    def __init__(self):
        self._lock = threading.Lock()
        self._scripted = []
        with open(ROUTES, encoding="utf-8") as routes:
            self._builtin = [check(r) for r in json.load(routes)]

    def add(self, rules, replace=False):
        checked = [check(r) for r in rules]
        with self._lock:
            if replace:
                self._scripted = []
            self._scripted.extend(checked)

    def clear(self):
        with self._lock:
            self._scripted = []

    def scripted(self):
        with self._lock:
            return [dict(r) for r in self._scripted]

    def answer(self, method, path, body_json):
        """The rule that answers, or None (404). A rule with "times" is
        used up after that many answers."""
        with self._lock:
            for rule in self._scripted:
                if _matches(rule, method, path, body_json):
                    if "times" in rule:
                        rule["times"] -= 1
                        if rule["times"] == 0:
                            self._scripted.remove(rule)
                    return dict(rule)
            for rule in self._builtin:
                if _matches(rule, method, path, body_json):
                    return dict(rule)
        return None
