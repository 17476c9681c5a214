#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox_test.h"
#include "tarqsdk.h"
#include "test_util.h"

namespace {

using sim::ControllerRequestKind;
using tarqtest::RunSandboxed;

sim::Scenario DeviceModel() {
    sim::Scenario s;
    s.controller = sim::Controller{};
    return s;
}

sim::Scenario SerialModel() {
    sim::Scenario s;
    s.modelConf["supportuart2"] = "yes";
    s.controller = sim::Controller{};
    s.controller->serialLine = true;
    return s;
}

BIOS_COMMAND CommandOf(const sim::ControllerRequest &r) {
    BIOS_COMMAND c;
    EXPECT_EQ(r.kind, ControllerRequestKind::Command);
    EXPECT_EQ(r.record.size(), sizeof c);
    memcpy(&c, r.record.data(), sizeof c);
    return c;
}

AUTO_POWER_ON_SCHEDULE ScheduleOf(const sim::ControllerRequest &r) {
    AUTO_POWER_ON_SCHEDULE s;
    EXPECT_EQ(r.kind, ControllerRequestKind::AutoPowerOn);
    EXPECT_EQ(r.record.size(), sizeof s);
    memcpy(&s, r.record.data(), sizeof s);
    return s;
}

AUTO_POWER_ON_SCHEDULE Schedule(int32_t count, int32_t enabled, std::vector<AUTO_POWER_ON_ENTRY> entries) {
    AUTO_POWER_ON_SCHEDULE s;
    memset(&s, 0, sizeof s);
    s.count = count;
    s.enabled = enabled;
    for (size_t n = 0; n < entries.size(); ++n) s.entries[n] = entries[n];
    return s;
}

bool SameEntry(const AUTO_POWER_ON_ENTRY &a, const AUTO_POWER_ON_ENTRY &b) {
    return a.minute == b.minute && a.hour == b.hour && a.weekdays == b.weekdays;
}

std::string Show(const AUTO_POWER_ON_ENTRY &e) {
    char text[32];
    snprintf(text, sizeof text, "%02u:%02u 0x%02x", e.hour, e.minute, e.weekdays);
    return text;
}

// ---- The device route.

TEST(BiosCommandSend, DeviceRecordCarriesCodeLengthAndText) {
    const std::string longText(200, 'x');
    sim::Outcome outcome = RunSandboxed(DeviceModel(), [&] {
        EXPECT_EQ(TARQBiosCommandSend(0x5700, 0, nullptr), 0);
        EXPECT_EQ(TARQBiosCommandSend(0x1234, 5, "hello world"), 0);
        EXPECT_EQ(TARQBiosCommandSend(0x1235, 8, "abc"), 0);
        EXPECT_EQ(TARQBiosCommandSend(0x1236, 127, longText.c_str()), 0);
        EXPECT_EQ(TARQBiosCommandSend(0x1237, 200, longText.c_str()), 0);
        // Refused or empty: nothing reaches the controller.
        EXPECT_EQ(TARQBiosCommandSend(0x1238, 5, nullptr), -1);
        EXPECT_EQ(TARQBiosCommandSend(0x1239, -1, "text"), 0);
    });
    const auto &requests = outcome.controller.requests;
    ASSERT_EQ(requests.size(), 5u);

    BIOS_COMMAND c = CommandOf(requests[0]);
    EXPECT_EQ(c.code, 0x5700);
    EXPECT_EQ(c.len, 0);
    EXPECT_EQ(c.data[127], 0);

    c = CommandOf(requests[1]);
    EXPECT_EQ(c.code, 0x1234);
    EXPECT_EQ(c.len, 5);
    EXPECT_EQ(std::string(c.data, 6), std::string("hello\0", 6));

    // A shorter text is padded with zero bytes up to the length.
    c = CommandOf(requests[2]);
    EXPECT_EQ(std::string(c.data, 8), std::string("abc\0\0\0\0\0", 8));

    // 127 bytes is the most that fits before the closing zero byte.
    for (int n : {3, 4}) {
        c = CommandOf(requests[n]);
        EXPECT_EQ(std::string(c.data, 127), std::string(127, 'x')) << n;
        EXPECT_EQ(c.data[127], 0) << n;
    }
    EXPECT_EQ(CommandOf(requests[4]).len, 200);
}

TEST(BiosCommandSend, FailedRequestGivesItsResultAndErrno) {
    sim::Scenario s = DeviceModel();
    s.controller->faults.push_back({ControllerRequestKind::Command, 2, 2, EPERM});
    sim::Outcome outcome = RunSandboxed(s, [] {
        EXPECT_EQ(TARQBiosCommandSend(0x5400, 0, nullptr), 0);
        errno = 0;
        EXPECT_EQ(TARQBiosCommandSend(0x5400, 0, nullptr), -1);
        EXPECT_EQ(errno, EPERM);
    });
    ASSERT_EQ(outcome.controller.requests.size(), 2u);
    EXPECT_EQ(outcome.controller.requests[1].result, -EPERM);
}

TEST(BiosDevice, OpenFailureFailsEveryRequest) {
    struct Case {
        const char *name;
        std::optional<sim::Controller> controller;
        int error;
    };
    sim::Controller refusing;
    refusing.openError = EACCES;
    const Case cases[] = {{"refused", refusing, EACCES}, {"absent", std::nullopt, ENOENT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario s;
        s.controller = c.controller;
        sim::Outcome outcome = RunSandboxed(s, [&] {
            errno = 0;
            EXPECT_EQ(TARQBiosOpen(), -1);
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(TARQBiosCommandSend(0x5700, 0, nullptr), -1);
            AUTO_POWER_ON_SCHEDULE on = Schedule(1, 1, {{0, 12, 0x7f}});
            EXPECT_EQ(TARQExternalAutoPowerOnHwSet(&on), -1);
        });
        EXPECT_TRUE(outcome.controller.requests.empty());
        EXPECT_TRUE(outcome.syslog.empty()) << outcome.Describe();
    }
}

// ---- The power-on schedule.

TEST(AutoPowerOnHwSet, NullScheduleIsRefusedWithItsSourceName) {
    EXPECT_EQ(TARQExternalAutoPowerOnHwSet(nullptr), -1);
    EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VORNErrorFileGet(), "external/external_auto_power_on_hw_set");
}

TEST(AutoPowerOnHwSet, DisabledScheduleGoesUnconvertedThenSwitchesOff) {
    // Values no conversion would leave alone: a zone far from UTC and
    // entries that only a copy of the caller's record keeps.
    AUTO_POWER_ON_SCHEDULE off = Schedule(2, 0, {{30, 7, 0x42}, {59, 23, 0xff}});
    off.entries[99] = {1, 2, 3};
    sim::Outcome outcome = RunSandboxed(DeviceModel(), [&] {
        setenv("TZ", "UTC-8", 1);
        EXPECT_EQ(TARQExternalAutoPowerOnHwSet(&off), 0);
    });
    const auto &requests = outcome.controller.requests;
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].record, std::string(reinterpret_cast<const char *>(&off), sizeof off));
    EXPECT_EQ(CommandOf(requests[1]).code, 0x5701);
}

TEST(AutoPowerOnHwSet, FailedScheduleRequestSendsNoSwitch) {
    sim::Scenario s = DeviceModel();
    s.controller->faults.push_back({ControllerRequestKind::AutoPowerOn, 1, 1, EIO});
    s.controller->faults.push_back({ControllerRequestKind::Command, 1, 1, EIO});
    sim::Outcome outcome = RunSandboxed(s, [] {
        AUTO_POWER_ON_SCHEDULE on = Schedule(1, 1, {{0, 12, 0x7f}});
        EXPECT_EQ(TARQExternalAutoPowerOnHwSet(&on), -1);
        // The switch command failing afterwards does not undo the schedule.
        EXPECT_EQ(TARQExternalAutoPowerOnHwSet(&on), 0);
    });
    const auto &requests = outcome.controller.requests;
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].kind, ControllerRequestKind::AutoPowerOn);
    EXPECT_EQ(requests[1].kind, ControllerRequestKind::AutoPowerOn);
    EXPECT_EQ(CommandOf(requests[2]).code, 0x5700);
    EXPECT_EQ(requests[2].result, -EIO);
}

// Local time to UTC, each case under its own zone, all in one process: the
// zone is read again on every call.
struct Conversion {
    const char *zone;
    AUTO_POWER_ON_ENTRY local;
    AUTO_POWER_ON_ENTRY utc;
};

const Conversion kConversions[] = {
    // UTC+8: back across midnight, and onto it.
    {"UTC-8", {30, 7, 0x42}, {30, 23, 0x21}},
    {"UTC-8", {0, 8, 0x42}, {0, 0, 0x42}},
    // East of UTC, the first day of the week moves to the last.
    {"UTC-1", {10, 0, 0x01}, {10, 23, 0x40}},
    // West of UTC past midnight, the last day moves to the first.
    {"UTC+5", {0, 20, 0x40}, {0, 1, 0x01}},
    // Half hours: a borrowed and a carried hour.
    {"UTC-5:30", {10, 0, 0x01}, {40, 18, 0x40}},
    {"UTC+3:30", {45, 23, 0x40}, {15, 3, 0x01}},
    // Same day: every day stays; bit 7 names no day.
    {"UTC", {59, 23, 0x82}, {59, 23, 0x02}},
    {"UTC", {0, 0, 0x7f}, {0, 0, 0x7f}},
    // Daylight-saving time all year: one hour less than the zone's standard
    // five hours west (which would give 03:30).
    {"EST5EDT,0/0,J365/25", {30, 22, 0x01}, {30, 2, 0x02}},
};

TEST(AutoPowerOnHwSet, ConvertsLocalTimeToUtc) {
    sim::Outcome outcome = RunSandboxed(DeviceModel(), [] {
        for (const auto &c : kConversions) {
            setenv("TZ", c.zone, 1);
            // An entry past the count stays out of the controller's copy.
            AUTO_POWER_ON_SCHEDULE on = Schedule(1, 1, {c.local, {5, 5, 0x7f}});
            EXPECT_EQ(TARQExternalAutoPowerOnHwSet(&on), 0) << c.zone;
        }
    });
    const auto &requests = outcome.controller.requests;
    ASSERT_EQ(requests.size(), 2 * std::size(kConversions));
    for (size_t n = 0; n < std::size(kConversions); ++n) {
        const auto &c = kConversions[n];
        AUTO_POWER_ON_SCHEDULE sent = ScheduleOf(requests[2 * n]);
        EXPECT_EQ(sent.count, 1) << c.zone;
        EXPECT_EQ(sent.enabled, 1) << c.zone;
        EXPECT_TRUE(SameEntry(sent.entries[0], c.utc))
            << c.zone << ": " << Show(c.local) << " became " << Show(sent.entries[0]) << ", not " << Show(c.utc);
        EXPECT_TRUE(SameEntry(sent.entries[1], {0, 0, 0})) << c.zone;
        EXPECT_EQ(CommandOf(requests[2 * n + 1]).code, 0x5700) << c.zone;
    }
}

TEST(AutoPowerOnHwSet, OutOfRangeScheduleStaysInsideTheRecord) {
    sim::Outcome outcome = RunSandboxed(DeviceModel(), [] {
        setenv("TZ", "UTC-1", 1);
        // Exactly the record's size on the heap, so a read past its last
        // entry shows under the address sanitizer.
        for (int32_t count : {100, 101, 1000}) {
            auto big = std::make_unique<AUTO_POWER_ON_SCHEDULE>(Schedule(count, 1, {}));
            for (auto &e : big->entries) e = {10, 0, 0x01};
            EXPECT_EQ(TARQExternalAutoPowerOnHwSet(big.get()), 0) << count;
        }
        setenv("TZ", "UTC", 1);
        // Hours and minutes past the day count on into the following days.
        auto wild = std::make_unique<AUTO_POWER_ON_SCHEDULE>(
            Schedule(3, 1, {{0, 200, 0x41}, {255, 255, 0x80}, {0, 24, 0x40}}));
        EXPECT_EQ(TARQExternalAutoPowerOnHwSet(wild.get()), 0);
        auto negative = std::make_unique<AUTO_POWER_ON_SCHEDULE>(Schedule(-3, 1, {{1, 1, 1}}));
        EXPECT_EQ(TARQExternalAutoPowerOnHwSet(negative.get()), 0);
    });
    const auto &requests = outcome.controller.requests;
    ASSERT_EQ(requests.size(), 10u);
    int n = 0;
    for (int32_t count : {100, 101, 1000}) {
        AUTO_POWER_ON_SCHEDULE sent = ScheduleOf(requests[2 * n++]);
        EXPECT_EQ(sent.count, count);
        for (const auto &e : sent.entries) ASSERT_TRUE(SameEntry(e, {10, 23, 0x40})) << count << ": " << Show(e);
    }
    AUTO_POWER_ON_SCHEDULE wild = ScheduleOf(requests[6]);
    // 200 hours: 8 days and 8 hours, one weekday on.
    EXPECT_TRUE(SameEntry(wild.entries[0], {0, 8, 0x03})) << Show(wild.entries[0]);
    // 255 minutes carry one hour, as the minute field always does: 256
    // hours are 10 days and 16 hours; no day is named.
    EXPECT_TRUE(SameEntry(wild.entries[1], {15, 16, 0x00})) << Show(wild.entries[1]);
    EXPECT_TRUE(SameEntry(wild.entries[2], {0, 0, 0x01})) << Show(wild.entries[2]);
    AUTO_POWER_ON_SCHEDULE negative = ScheduleOf(requests[8]);
    EXPECT_EQ(negative.count, -3);
    EXPECT_TRUE(SameEntry(negative.entries[0], {0, 0, 0}));
}

// ---- The serial route.

int64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// When the byte at `offset` of everything sent arrived.
int64_t ArrivalOf(const sim::ControllerState &state, size_t offset) {
    size_t at = 0;
    for (const auto &chunk : state.serial) {
        if (offset < at + chunk.bytes.size()) return chunk.monotonicNs;
        at += chunk.bytes.size();
    }
    ADD_FAILURE() << "no byte " << offset;
    return 0;
}

TEST(BiosCommandSend, SerialLineSendsTheCommandsCharacters) {
    sim::Outcome outcome = RunSandboxed(SerialModel(), [] {
        // A line left in a cooked, slow, parity-checking state.
        int line = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
        ASSERT_GE(line, 0);
        termios before;
        ASSERT_EQ(tcgetattr(line, &before), 0);
        cfsetispeed(&before, B38400);
        cfsetospeed(&before, B38400);
        before.c_cflag |= PARENB | CSTOPB | CRTSCTS;
        before.c_cflag = (before.c_cflag & ~CSIZE) | CS7;
        before.c_lflag |= ICANON | ECHO | ISIG;
        before.c_iflag |= IXON | ICRNL;
        ASSERT_EQ(tcsetattr(line, TCSANOW, &before), 0);

        EXPECT_EQ(TARQBiosCommandSend(0x5400, 0, nullptr), 0);
        EXPECT_EQ(TARQBiosCommandSend(0x5205, 0, nullptr), 0);
        int64_t start = NowNs();
        EXPECT_EQ(TARQBiosCommandSend(0x5301, 0, nullptr), 0);
        EXPECT_GE(NowNs() - start, 1200000000);
        start = NowNs();
        EXPECT_EQ(TARQBiosCommandSend(0x5302, 0, nullptr), 0);
        EXPECT_GE(NowNs() - start, 600000000);
        // Codes outside the table go by their group.
        for (int code : {0x0800, 0x1000, 0x0912, 0x1100, 0x7777, 0x5208}) {
            EXPECT_EQ(TARQBiosCommandSend(code, 0, nullptr), 0) << std::hex << code;
        }
        // The text stays behind; a refused or empty command sends nothing.
        EXPECT_EQ(TARQBiosCommandSend(0x5700, 5, "hello"), 0);
        EXPECT_EQ(TARQBiosCommandSend(0x5700, 5, nullptr), -1);
        EXPECT_EQ(TARQBiosCommandSend(0x5701, -1, "hello"), 0);

        termios after;
        ASSERT_EQ(tcgetattr(line, &after), 0);
        EXPECT_EQ(cfgetispeed(&after), speed_t(B9600));
        EXPECT_EQ(cfgetospeed(&after), speed_t(B9600));
        EXPECT_EQ(after.c_cflag & CSIZE, tcflag_t(CS8));
        EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
        EXPECT_EQ(after.c_lflag, 0u);
        // Input handling is the line's own.
        EXPECT_EQ(after.c_iflag & (IXON | ICRNL), tcflag_t(IXON | ICRNL));
        close(line);
    });
    const std::string sent = outcome.controller.SerialBytes();
    // 0x5208 is matched whole: its group 0x52 names no character.
    EXPECT_EQ(sent, std::string("1LA132" "88;;" "\0\0" "s", 13));
    EXPECT_TRUE(outcome.controller.requests.empty());
    // Coarsely: the pauses lie between the bytes, whatever the load.
    if (sent.size() == 13) {
        EXPECT_GT(ArrivalOf(outcome.controller, 4) - ArrivalOf(outcome.controller, 3), 500000000);
        EXPECT_GT(ArrivalOf(outcome.controller, 5) - ArrivalOf(outcome.controller, 4), 250000000);
    }
}

// Every command the controller's serial side knows, with the bytes it takes.
TEST(BiosCommandSend, SerialLineSendsEachKnownCommandsBytes) {
    struct Row {
        int code;
        std::string bytes;
    };
    const std::vector<Row> rows = {
        {0x4002, "4"},   {0x4003, "5"},   {0x5100, "B"},   {0x5101, "@"}, {0x5102, "A"}, {0x5200, "8"},
        {0x5201, ":"},   {0x5202, ";"},   {0x5203, "7"},   {0x5204, "9"}, {0x5205, "LA1"}, {0x5206, "LA2"},
        {0x5207, "LA3"}, {0x5301, "3"},   {0x5302, "2"},   {0x5400, "1"}, {0x5500, "q"}, {0x5600, "p"},
        {0x5700, "s"},   {0x5701, "r"},   {0x5800, "u"},   {0x5801, "t"},
    };
    ASSERT_EQ(rows.size(), 22u);
    // Each command is sent alone, between two markers of its own: 0x7777
    // sends a zero byte, which no row does.
    sim::Outcome outcome = RunSandboxed(SerialModel(), [&] {
        for (const Row &row : rows) {
            EXPECT_EQ(TARQBiosCommandSend(row.code, 0, nullptr), 0) << std::hex << row.code;
            EXPECT_EQ(TARQBiosCommandSend(0x7777, 0, nullptr), 0);
        }
    });
    const std::string sent = outcome.controller.SerialBytes();
    size_t at = 0;
    for (const Row &row : rows) {
        size_t end = sent.find('\0', at);
        ASSERT_NE(end, std::string::npos) << std::hex << row.code;
        EXPECT_EQ(sent.substr(at, end - at), row.bytes) << std::hex << row.code;
        at = end + 1;
    }
    EXPECT_EQ(at, sent.size());
}

// The numbers of the controlling terminal of the calling process (0: none),
// as the kernel shows it in the seventh field of "/proc/self/stat".
std::string ControllingTerminal() {
    std::string stat = tarqtest::ReadFileText("/proc/self/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state, parent, group, session, terminal;
    fields >> state >> parent >> group >> session >> terminal;
    return terminal;
}

// A session leader without a terminal that opened the line as it is would
// take it as its controlling terminal, and with it the line's hang-ups and
// signals.
TEST(BiosCommandSend, SerialLineNeverBecomesTheControllingTerminal) {
    RunSandboxed(SerialModel(), [] {
        std::string seen = tarqtest::InChild([] {
            if (setsid() < 0) return std::string("setsid failed");
            std::string before = ControllingTerminal();
            int result = TARQBiosCommandSend(0x5400, 0, nullptr);
            return before + " " + std::to_string(result) + " " + ControllingTerminal();
        });
        EXPECT_EQ(seen, "0 0 0");
    });
}

// Whether the thread tid sits in a sleep call.
bool Sleeping(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;
    return number == __NR_clock_nanosleep || number == __NR_nanosleep;
}

// The controller settles during the pause before the line is opened at all.
TEST(BiosCommandSend, SerialLinePausesBeforeOpeningTheLine) {
    for (int code : {0x5301, 0x5302}) {
        SCOPED_TRACE(code);
        RunSandboxed(SerialModel(), [code] {
            int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, "/dev/ttyS1", IN_OPEN), 0);
            auto opens = [watch] {
                int count = 0;
                alignas(inotify_event) char buf[4096];
                ssize_t n;
                while ((n = read(watch, buf, sizeof buf)) > 0) {
                    for (ssize_t at = 0; at < n;) {
                        const auto *event = reinterpret_cast<const inotify_event *>(buf + at);
                        count += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                        at += ssize_t(sizeof(inotify_event) + event->len);
                    }
                }
                return count;
            };
            const auto caller = static_cast<pid_t>(syscall(SYS_gettid));
            bool paused = false;
            int opensDuringPause = -1;
            std::thread observer([&] {
                for (int i = 0; i < 20000 && !paused; ++i) {
                    paused = Sleeping(caller);
                    if (!paused) usleep(1000);
                }
                opensDuringPause = opens();
            });
            EXPECT_EQ(TARQBiosCommandSend(code, 0, nullptr), 0);
            observer.join();
            EXPECT_TRUE(paused);
            EXPECT_EQ(opensDuringPause, 0);
            EXPECT_EQ(opens(), 1);
            close(watch);
        });
    }
}

TEST(BiosCommandSend, SerialLineFailuresNameTheirErrno) {
    sim::Scenario missing;
    missing.modelConf["supportuart2"] = "yes";
    sim::Outcome opened = RunSandboxed(missing, [] {
        errno = 0;
        EXPECT_EQ(TARQBiosCommandSend(0x5400, 0, nullptr), -1);
    });
    EXPECT_TRUE(opened.HasLog(tarqtest::kLogErr, "open uart2 error, error=(2)No such file or directory"))
        << opened.Describe();

    // A line that takes no byte.
    sim::Scenario full;
    full.modelConf["supportuart2"] = "yes";
    full.binds.push_back({"/dev/full", "/dev/ttyS1", false});
    sim::Outcome written = RunSandboxed(full, [] {
        errno = EPERM;
        EXPECT_EQ(TARQBiosCommandSend(0x5205, 0, nullptr), -1);
    });
    EXPECT_TRUE(written.HasLog(tarqtest::kLogErr, "write to uart2 error, error=(28)No space left on device"))
        << written.Describe();
}

TEST(Uart2LineSetup, RefusesANegativeDescriptor) { EXPECT_EQ(TARQUart2LineSetup(-1), -1); }

}  // namespace
