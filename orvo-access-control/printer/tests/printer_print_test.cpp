// Printing through the printer simulator on a pseudo-terminal, over the real
// database daemons: the ticket on paper reads back as its code, the passage
// opens only for a ticket taken, a second press while a job runs prints
// nothing, a faulty printer hands the job to its fallback, a veto stops it.
#include "db_test_support.hpp"

#include "printer/printer_db.h"
#include "printer/printer_device.h"
#include "printer/printers.h"
#include "ticket/ticket_core.h"
#include "ticket/ticket_db.h"
#include "ticket/ticket_hooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr const char *kModule = "0011223344556677";
constexpr std::int64_t kPassage = 41, kZone = 42;

// The simulator with its standard input and output.
class Sk1Sim {
  public:
    // Two pipes connect the child: it reads commands from in[0] as descriptor 0 and writes its
    // lines to outp[1] as descriptor 1. If a pipe can't be made, the members keep -1 and the
    // destructor has no process to stop.
    Sk1Sim(const std::string &link, const std::string &out, const std::vector<std::string> &options) {
        int in[2], outp[2];
        if (pipe(in) != 0 || pipe(outp) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, outp[1], 1);
        // The child must not keep the test's ends. Holding the write end of its own input, it
        // would never see end of file there.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, outp[0]);
        std::vector<std::string> args = {"/usr/bin/python3", ORVO_BINARY_DIR "/bin/sk1", "--link", link, "--out", out};
        args.insert(args.end(), options.begin(), options.end());
        // argv only points into the strings of args, so args must be complete before this loop and
        // stay alive until the spawn call returns.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The child has its own copies now. If the test kept outp[1] open, read in wait_for would
        // not report end of file after the simulator exits.
        close(in[0]);
        close(outp[1]);
        to_ = in[1];
        from_ = outp[0];
    }
    // Closing the input and sending SIGTERM come before waitpid, which blocks until the process
    // has ended and then reaps it, so no zombie is left between tests.
    ~Sk1Sim() {
        if (to_ >= 0)
            close(to_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (from_ >= 0)
            close(from_);
    }
    // The next line that starts with the word, within the deadline.
    std::string wait_for(const std::string &word, int deadline_ms = 5000) {
        // Fixed once on the steady clock, so a stream of other lines can't push the deadline back.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
        for (;;) {
            // Lines already buffered are looked at before the deadline is checked. A line that
            // doesn't match is taken out as well and kept only in lines_, so a test has to wait
            // for words in the order they are printed.
            const std::size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                lines_.push_back(line);
                if (line.rfind(word, 0) == 0)
                    return line;
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd p{from_, POLLIN, 0};
            // Timeout, poll error and, further down, end of file or a read error all give the
            // empty string. Callers compare with "" to notice it.
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                return "";
            char chunk[512];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Every line so far, also those not waited for.
    std::vector<std::string> lines() {
        // No line is expected to start with this byte, so the call just collects output until 200
        // ms have passed or the simulator has closed its end.
        wait_for("\x01", 200);
        return lines_;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
};

// What the hooks saw, and the answers they give. The lock covers the three vectors, which a
// running job may extend while the test reads them; veto and condition are changed by the tests
// only while no job is running.
struct Recorded {
    std::mutex lock;
    std::vector<int> events;
    std::vector<std::int64_t> event_tickets;
    std::vector<std::int64_t> opened;
    bool veto = false;
    bool condition = true;
};
// The hooks below are free functions without a context argument, so they reach the fixture's
// record through this pointer. It is set in SetUp before the hooks are installed and cleared in
// TearDown after they are removed.
Recorded *g_rec = nullptr;

void record_event(std::int64_t, std::int64_t ticket, int status) {
    std::lock_guard<std::mutex> hold(g_rec->lock);
    g_rec->events.push_back(status);
    g_rec->event_tickets.push_back(ticket);
}
bool record_open(std::int64_t passage) {
    std::lock_guard<std::mutex> hold(g_rec->lock);
    g_rec->opened.push_back(passage);
    return true;
}
bool condition(std::int64_t, bool &active) {
    active = g_rec->condition;
    return true;
}
bool allowed(std::int64_t) { return !g_rec->veto; }
std::string module_id() { return kModule; }

class Printing : public orvo_test::AccessDbTest {
  protected:
    // An ASSERT failing in the base SetUp only returns from that function, so the failure has to
    // be checked here before anything is built on the database.
    void SetUp() override {
        AccessDbTest::SetUp();
        if (HasFatalFailure())
            return;
        g_rec = &rec_;
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // has created.
        char pattern[] = "/tmp/orvo-printing-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(std::system(("mkdir -p " + dir_ + "/usb " + dir_ + "/out1 " + dir_ + "/out2").c_str()), 0);
        printer_set_device_dir(dir_ + "/usb");
        printers_hooks h{};
        h.open_passage = record_open;
        h.input_active = condition;
        h.local_module_id = module_id;
        h.event = record_event;
        printers_set_hooks(h);
        // The current hooks are read, changed in one entry and written back, so the other ticket
        // hooks stay as they were. TearDown does the same to take the entry out.
        ticket_hooks th = tickets_current_hooks();
        th.print_allowed = allowed;
        tickets_set_hooks(th);

        TicketTemplateRecord tpl;
        tpl.name = "Entry";
        tpl.type = TICKET_TYPE_ONLINE;
        tpl.title = "Car park";
        tpl.f.txts[TEMPLATE_SUBTITLE] = "Level 1";
        tpl.f.txts[TEMPLATE_MESSAGE] = "Keep the ticket";
        tpl.f.ints[ONLINE_FREE_TIME] = 600;
        ASSERT_TRUE(db_ticket_template_create(tpl));
        template_ = tpl.id;
    }
    // Waiting for idle comes first: a job still running could call the hooks, use the device
    // directory or touch the database that the following steps take away.
    void TearDown() override {
        EXPECT_TRUE(printers_wait_idle(15000));
        printers_set_hooks({});
        ticket_hooks th = tickets_current_hooks();
        th.print_allowed = nullptr;
        tickets_set_hooks(th);
        printer_set_device_dir("");
        // dir_ is still empty when SetUp stopped before the directory was made.
        if (!dir_.empty())
            std::system(("rm -rf " + dir_).c_str());
        g_rec = nullptr;
        AccessDbTest::TearDown();
    }

    // Returns the record after the create call, as the tests need the id it carries. A fallback of
    // 0 means none. Failures use EXPECT because ASSERT can't be used in a function that returns a
    // value.
    PrinterRecord printer(const std::string &address, int retract_time, std::int64_t fallback = 0) {
        PrinterRecord p;
        p.name = "Printer " + address;
        p.moduleid = kModule;
        p.address = address;
        p.template_id = template_;
        p.passage = kPassage;
        p.zone = kZone;
        p.retract_time = retract_time;
        p.fallback_device = fallback;
        EXPECT_TRUE(db_printer_create(p));
        return p;
    }
    // The number names both the device link and the output directory: sim(2) becomes usb/lp2 and
    // out2. Waiting for "ready" keeps a test from asking for a print before the simulator is up.
    std::unique_ptr<Sk1Sim> sim(int number, const std::vector<std::string> &options) {
        auto s = std::make_unique<Sk1Sim>(dir_ + "/usb/lp" + std::to_string(number),
                                          dir_ + "/out" + std::to_string(number), options);
        EXPECT_NE(s->wait_for("ready"), "");
        return s;
    }
    std::vector<int> events() {
        std::lock_guard<std::mutex> hold(rec_.lock);
        return rec_.events;
    }
    std::vector<std::int64_t> opened() {
        std::lock_guard<std::mutex> hold(rec_.lock);
        return rec_.opened;
    }
    // Enables QR codes only, after switching all other symbologies off. The result is empty when
    // the tool can't be started or finds no code, and the line end it adds is stripped so the text
    // compares directly with the ticket's code.
    static std::string zbar(const std::string &path) {
        std::string out;
        FILE *f = popen(("zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + path + "' 2>/dev/null").c_str(), "r");
        if (f == nullptr)
            return out;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, f) != nullptr)
            out += buffer;
        pclose(f);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    Recorded rec_;
    std::string dir_;
    std::int64_t template_ = 0;
};

TEST_F(Printing, ATakenTicketReadsBackAsItsCodeAndOpensThePassage) {
    auto s = sim(1, {"--take-after", "0.5"});
    const PrinterRecord p = printer("1", 90000);
    ASSERT_EQ(printers_print_request(p.id, false), PRINTERS_PRINTING);
    // 90000 ms would be 90 seconds, but the command is limited to 61. This line has to be awaited
    // before "ticket", or wait_for would have passed over it.
    EXPECT_EQ(s->wait_for("retract-time"), "retract-time 61");
    const std::string printed = s->wait_for("ticket");
    ASSERT_NE(printed, "");
    ASSERT_TRUE(printers_wait_idle(10000));
    // Event 1 is the ticket's arrival in the presenter and 2 its being taken. An untaken ticket
    // ends in 3 instead, and a faulty printer reports 4.
    EXPECT_EQ(events(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(opened(), (std::vector<std::int64_t>{kPassage}));

    const auto stored = rows("SELECT id, int_field_3, int_field_4, int_field_5 FROM ticket", 4);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][1], std::to_string(kZone));
    EXPECT_EQ(stored[0][2], std::to_string(kPassage));
    EXPECT_EQ(stored[0][3], std::to_string(p.id));
    TicketRecord ticket;
    ASSERT_TRUE(db_ticket_get(std::stoll(stored[0][0]), ticket));
    const std::string code = ticket_qr_text(ticket);
    ASSERT_EQ(code.size(), 36u);
    // The last word of the simulator's line is the path of the printed image, so everything after
    // the final space goes to the reader.
    EXPECT_EQ(zbar(printed.substr(printed.rfind(' ') + 1)), code);
    {
        std::lock_guard<std::mutex> hold(rec_.lock);
        EXPECT_EQ(rec_.event_tickets.front(), ticket.id);
    }
    // The job left the printer free, with the time of its print.
    EXPECT_EQ(number("SELECT busy FROM memdb.printer_state WHERE printer = " + std::to_string(p.id)), 0);
    EXPECT_GT(number("SELECT last_print_time FROM memdb.printer_state WHERE printer = " + std::to_string(p.id)), 0);
}

TEST_F(Printing, AnUntakenTicketIsRetractedAndThePassageStaysClosed) {
    auto s = sim(1, {"--take-after", "never"});
    const PrinterRecord p = printer("1", 1000);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(printers_print_request(p.id, false), PRINTERS_PRINTING);
    EXPECT_EQ(s->wait_for("retract-time"), "retract-time 1");
    EXPECT_NE(s->wait_for("retracted"), "");
    ASSERT_TRUE(printers_wait_idle(10000));
    // The clock was started before the request, so the measured time spans the whole job and can't
    // be shorter than the 1000 ms the ticket waits in the presenter.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(events(), (std::vector<int>{0, 1, 3}));
    EXPECT_TRUE(opened().empty());
    EXPECT_NE(log_text().find("Retracted ticket from the presenter\n"), std::string::npos);
}

TEST_F(Printing, TwoPressesWhileAJobRunsPrintOneTicket) {
    auto s = sim(1, {"--take-after", "1"});
    const PrinterRecord p = printer("1", 1000);
    ASSERT_EQ(printers_print_request(p.id, false), PRINTERS_PRINTING);
    // Nothing is awaited between the two calls: the printer has to count as busy as soon as the
    // first request returns.
    EXPECT_EQ(printers_print_request(p.id, false), PRINTERS_REFUSED);
    // A job that is presenting its ticket still holds the printer.
    EXPECT_NE(s->wait_for("presented"), "");
    EXPECT_EQ(printers_print_request(p.id, false), PRINTERS_REFUSED);
    ASSERT_TRUE(printers_wait_idle(10000));
    EXPECT_EQ(number("SELECT COUNT(*) FROM ticket"), 1);
    // Each comparison adds 0 or 1. lines() also holds what wait_for skipped, so a second ticket
    // printed at any point up to here would be counted.
    int printed = 0;
    for (const std::string &line : s->lines())
        printed += line.rfind("ticket ", 0) == 0;
    EXPECT_EQ(printed, 1);
    EXPECT_NE(log_text().find("Not printing because the printer is busy\n"), std::string::npos);
}

TEST_F(Printing, AFaultyPrinterHandsTheJobToItsFallback) {
    struct Case {
        const char *what;
        std::vector<std::string> primary;
        const char *logged;
    } cases[] = {
        {"reports a fault", {"--fault"}, "Printer 'Printer 1' became faulty\n"},
        {"does not answer", {"--mute"}, "Timed out while waiting for fault response\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases run in one test on the same database, so the rows of the case before must go,
        // or the ticket count of 1 below would fail.
        ASSERT_TRUE(run("DELETE FROM printer"));
        ASSERT_TRUE(run("DELETE FROM ticket"));
        {
            std::lock_guard<std::mutex> hold(rec_.lock);
            rec_.events.clear();
            rec_.opened.clear();
        }
        auto primary = sim(1, c.primary);
        auto second = sim(2, {"--take-after", "0.3"});
        // The fallback is created first because the primary's record needs its id.
        const PrinterRecord fallback = printer("2", 3000);
        const PrinterRecord p = printer("1", 3000, fallback.id);
        ASSERT_EQ(printers_print_request(p.id, false), PRINTERS_PRINTING);
        // Allows more than the usual 5 seconds, since a mute primary has to run into its own
        // timeout before the job moves to the second printer.
        const std::string printed = second->wait_for("ticket", 8000);
        ASSERT_NE(printed, "");
        ASSERT_TRUE(printers_wait_idle(10000));
        // The 4 comes from the primary; the fallback then goes through the full 0, 1, 2 of a
        // normal print, and the passage opens once.
        EXPECT_EQ(events(), (std::vector<int>{4, 0, 1, 2}));
        EXPECT_EQ(opened(), (std::vector<std::int64_t>{kPassage}));
        EXPECT_EQ(number("SELECT fault FROM printer WHERE id = " + std::to_string(p.id)), 1);
        EXPECT_EQ(number("SELECT fault FROM printer WHERE id = " + std::to_string(fallback.id)), 0);
        EXPECT_EQ(number("SELECT COUNT(*) FROM ticket"), 1);
        const std::string log = log_text();
        EXPECT_NE(log.find("Primary printer is faulty, trying fallback printer\n"), std::string::npos);
        EXPECT_NE(log.find(c.logged), std::string::npos);
        EXPECT_FALSE(zbar(printed.substr(printed.rfind(' ') + 1)).empty());
    }
    // Without a fallback the job ends there.
    ASSERT_TRUE(run("DELETE FROM printer"));
    // The simulators of the loop ended with their iteration, so number 1 can be started anew.
    auto lone = sim(1, {"--fault"});
    const PrinterRecord p = printer("1", 3000);
    ASSERT_EQ(printers_print_request(p.id, false), PRINTERS_PRINTING);
    ASSERT_TRUE(printers_wait_idle(10000));
    EXPECT_NE(log_text().find("The printer is faulty and no fallback device has been implemented\n"),
              std::string::npos);
}

TEST_F(Printing, AVetoStopsThePrintAndAConditionInputMustBeActive) {
    auto s = sim(1, {"--take-after", "0.3"});
    PrinterRecord p = printer("1", 3000);
    rec_.veto = true;
    // A veto doesn't refuse the request. It is only consulted once the job runs, so its effect
    // shows in the log, the missing ticket and the released printer.
    ASSERT_EQ(printers_print_request(p.id, false), PRINTERS_PRINTING);
    ASSERT_TRUE(printers_wait_idle(5000));
    EXPECT_NE(log_text().find("Veto scenario prevented the printer from printing a ticket\n"), std::string::npos);
    EXPECT_EQ(number("SELECT COUNT(*) FROM ticket"), 0);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(number("SELECT busy FROM memdb.printer_state WHERE printer = " + std::to_string(p.id)), 0);

    rec_.veto = false;
    // The condition hook ignores the input's number; 77 matters only because
    // printers_input_changed has to name the same input further down.
    p.condition_input = 77;
    p.one_ticket_per_condition = true;
    ASSERT_TRUE(db_printer_update(p));
    rec_.condition = false;
    // Unlike the veto, an inactive condition is answered by the request itself, so there is no job
    // to wait for.
    EXPECT_EQ(printers_print_request(p.id, false), PRINTERS_REFUSED);
    EXPECT_NE(log_text().find("Condition input is not activated\n"), std::string::npos);
    rec_.condition = true;
    ASSERT_EQ(printers_print_request(p.id, false), PRINTERS_PRINTING);
    ASSERT_TRUE(printers_wait_idle(10000));
    EXPECT_EQ(opened(), (std::vector<std::int64_t>{kPassage}));
    // One ticket per activation, until the input goes inactive.
    EXPECT_EQ(printers_print_request(p.id, false), PRINTERS_REFUSED);
    EXPECT_NE(log_text().find("Ticket already printed during this condition activated period\n"), std::string::npos);
    // rec_.condition stays true throughout. The reported change to inactive alone ends the period,
    // which is why the next request is accepted.
    printers_input_changed(77, false);
    EXPECT_EQ(printers_print_request(p.id, false), PRINTERS_PRINTING);
    ASSERT_TRUE(printers_wait_idle(10000));
    // One ticket from each of the two accepted requests since the veto; the vetoed job and the
    // refused ones added none.
    EXPECT_EQ(number("SELECT COUNT(*) FROM ticket"), 2);
}

} // namespace
