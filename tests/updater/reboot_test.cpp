#include <gmock/gmock.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "reboot.h"
#include "sandbox_test.h"
#include "seccomp_filter.h"
#include "tarqsdk/external.h"
#include "test_util.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using sim::ControllerRequestKind;

constexpr char kRanFile[] = "/tmp/programs.ran";
constexpr char kWorkDir[] = "/tmp/work";
constexpr char kBackup[] = "/sbin/reboot.bak";

std::vector<std::string> RebootLog(const sim::Outcome &outcome) {
    return tarqtest::LogTexts(outcome, "updater_reboot");
}

// Whatever the code under test runs, the host must never go down: reboot(2)
// fails with EPERM for this process and everything it starts.
void BlockReboot() {
    ASSERT_EQ(tarqtest::InstallFilter(tarqtest::AnswerCalls({__NR_reboot}, SECCOMP_RET_ERRNO | EPERM)), 0);
    ASSERT_EQ(syscall(__NR_reboot, 0, 0, 0, nullptr), -1);
    ASSERT_EQ(errno, EPERM);
}

// A stand-in program that notes its name in kRanFile when run and ends with
// exitStatus. The sandbox's "/sbin" entries are links into the host's: they
// are removed, never written through.
void PutProgram(const std::string &path, const std::string &name, int exitStatus = 0) {
    ASSERT_TRUE(unlink(path.c_str()) == 0 || errno == ENOENT) << path;
    std::ofstream program(path);
    program << "#!/bin/sh\necho " << name << " >> " << kRanFile << "\n";
    if (exitStatus != 0) program << "exit " << exitStatus << "\n";
    program.close();
    ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
}

std::string Ran() { return tarqtest::ReadFileText(kRanFile); }

std::string Content(const std::string &path) { return tarqtest::ReadFileText(path); }

std::string LinkTarget(const std::string &path) {
    char target[256];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The system's programs as stand-ins, the update program in the working
// directory, reboot(2) blocked.
void PrepareSystem() {
    BlockReboot();
    PutProgram("/sbin/reboot", "system-reboot");
    PutProgram("/sbin/poweroff", "system-poweroff");
    PutProgram("/sbin/halt", "system-halt");
    ASSERT_EQ(mkdir(kWorkDir, 0755), 0);
    PutProgram(std::string(kWorkDir) + "/updater", "updater");
    ASSERT_EQ(chdir(kWorkDir), 0);
}

sim::Scenario Appliance(bool installed, std::array<unsigned char, 7> clock = {0, 0, 12}) {
    sim::Scenario scenario;
    scenario.installed = installed;
    sim::Controller controller;
    controller.clock = clock;
    scenario.controller = controller;
    return scenario;
}

std::string SystemReboot() { return "#!/bin/sh\necho system-reboot >> " + std::string(kRanFile) + "\n"; }
std::string Updater() { return "#!/bin/sh\necho updater >> " + std::string(kRanFile) + "\n"; }

class RebootReplaceTest : public ::testing::TestWithParam<bool> {};

TEST_P(RebootReplaceTest, ReplaceInstallsTheUpdaterAndRestoreBringsTheSystemBack) {
    const bool installed = GetParam();
    sim::Outcome outcome = tarqtest::RunSandboxed(Appliance(installed), [installed] {
        PrepareSystem();
        const std::string poweroffBefore = Content("/sbin/poweroff");

        ASSERT_EQ(UPDTRebootReplace(), 0);
        EXPECT_EQ(Content("/sbin/reboot"), Updater());
        EXPECT_EQ(Content(kBackup), SystemReboot());
        if (installed) {
            // Power-off and halt act as the system's reboot program would.
            EXPECT_EQ(Content("/sbin/poweroff"), SystemReboot());
            EXPECT_EQ(Content("/sbin/halt"), SystemReboot());
        } else {
            EXPECT_EQ(Content("/sbin/poweroff"), poweroffBefore);
            EXPECT_EQ(LinkTarget("/sbin/halt"), "");
        }
        // NOLINTNEXTLINE(cert-env33-c): a fixed command, run as the system runs it
        ASSERT_EQ(system("/sbin/reboot"), 0);
        EXPECT_EQ(Ran(), "updater\n");

        ASSERT_EQ(UPDTRebootRestore(), 0);
        EXPECT_EQ(Content("/sbin/reboot"), SystemReboot());
        EXPECT_FALSE(Exists(kBackup));
        if (installed) {
            EXPECT_EQ(LinkTarget("/sbin/poweroff"), "/sbin/reboot");
            EXPECT_EQ(LinkTarget("/sbin/halt"), "/sbin/reboot");
        } else {
            EXPECT_EQ(Content("/sbin/poweroff"), poweroffBefore);
        }
        // NOLINTNEXTLINE(cert-env33-c): a fixed command, run as the system runs it
        ASSERT_EQ(system("/sbin/reboot && /sbin/poweroff && /sbin/halt"), 0);
        EXPECT_EQ(Ran(), installed ? "updater\nsystem-reboot\nsystem-reboot\nsystem-reboot\n"
                                   : "updater\nsystem-reboot\nsystem-poweroff\nsystem-halt\n");
    });
    EXPECT_THAT(RebootLog(outcome), IsEmpty());
}

TEST_P(RebootReplaceTest, SecondReplaceLeavesTheSavedSystemProgramAlone) {
    sim::Outcome outcome = tarqtest::RunSandboxed(Appliance(GetParam()), [] {
        PrepareSystem();
        ASSERT_EQ(UPDTRebootReplace(), 0);
        const std::string poweroff = Content("/sbin/poweroff");
        EXPECT_EQ(UPDTRebootReplace(), -1);
        EXPECT_EQ(Content(kBackup), SystemReboot());
        EXPECT_EQ(Content("/sbin/reboot"), Updater());
        EXPECT_EQ(Content("/sbin/poweroff"), poweroff);
        // The way back still leads to the system's program.
        ASSERT_EQ(UPDTRebootRestore(), 0);
        EXPECT_EQ(Content("/sbin/reboot"), SystemReboot());
    });
    EXPECT_THAT(RebootLog(outcome), ElementsAre("backup file already exists."));
}

TEST_P(RebootReplaceTest, RestoreWithoutBackupChangesNothing) {
    sim::Outcome outcome = tarqtest::RunSandboxed(Appliance(GetParam()), [] {
        PrepareSystem();
        ASSERT_EQ(unlink("/sbin/halt"), 0);
        EXPECT_EQ(UPDTRebootRestore(), -1);
        EXPECT_EQ(Content("/sbin/reboot"), SystemReboot());
        EXPECT_FALSE(Exists("/sbin/halt"));
        EXPECT_FALSE(Exists(kBackup));
    });
    EXPECT_THAT(RebootLog(outcome), ElementsAre("backup file does not exist."));
}

// A copy ended by a signal (here the file-size limit's SIGXFSZ) leaves an
// empty file where a program should be: the replace fails there, with 128
// plus the signal as its status, and goes no further. With bash as "/bin/sh"
// the shell hands a lone command over to it by exec, so that the copy's own
// end reaches system() and no shell turns it into an exit status.
TEST_P(RebootReplaceTest, CopyEndedBySignalFailsTheReplace) {
    const bool installed = GetParam();
    sim::Scenario scenario = Appliance(installed);
    scenario.binds.push_back({"/bin/bash", "/bin/sh", true});
    sim::Outcome outcome = tarqtest::RunSandboxed(scenario, [installed] {
        PrepareSystem();
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit none = old;
        none.rlim_cur = 0;
        // Nothing of this process may write a file while the limit holds.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
        const int result = UPDTRebootReplace();
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        EXPECT_EQ(result, 128 + SIGXFSZ);
        EXPECT_EQ(Content(kBackup), SystemReboot());
        if (installed) {
            EXPECT_EQ(Content("/sbin/poweroff"), "");
            EXPECT_FALSE(Exists("/sbin/halt"));
            EXPECT_FALSE(Exists("/sbin/reboot"));
        } else {
            EXPECT_EQ(Content("/sbin/reboot"), "");
        }
    });
    EXPECT_THAT(RebootLog(outcome),
                ElementsAre(installed ? "failed to create new poweroff." : "failed to create new reboot."));
}

INSTANTIATE_TEST_SUITE_P(InstalledAndNetworkInstall, RebootReplaceTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Installed" : "NetworkInstall"; });

// A replace that stopped half way leaves some of the programs missing; the
// restore still ends with the system's programs in place.
TEST(RebootRestore, FinishesAfterReplaceStoppedHalfWay) {
    struct Case {
        const char *name;
        std::function<void()> halfDone;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"update program missing: the new reboot never came",
         [] {
             ASSERT_EQ(unlink("updater"), 0);
             EXPECT_NE(UPDTRebootReplace(), 0);
             EXPECT_FALSE(Exists("/sbin/reboot"));
         },
         {"failed to create new reboot."}},
        {"stopped after removing power-off and halt",
         [] {
             ASSERT_EQ(rename("/sbin/reboot", kBackup), 0);
             ASSERT_EQ(unlink("/sbin/poweroff"), 0);
             ASSERT_EQ(unlink("/sbin/halt"), 0);
         },
         {}},
        {"stopped after removing power-off",
         [] {
             ASSERT_EQ(rename("/sbin/reboot", kBackup), 0);
             ASSERT_EQ(unlink("/sbin/poweroff"), 0);
         },
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Outcome outcome = tarqtest::RunSandboxed(Appliance(true), [&c] {
            PrepareSystem();
            c.halfDone();
            ASSERT_EQ(UPDTRebootRestore(), 0);
            EXPECT_EQ(Content("/sbin/reboot"), SystemReboot());
            EXPECT_FALSE(Exists(kBackup));
            EXPECT_EQ(LinkTarget("/sbin/poweroff"), "/sbin/reboot");
            EXPECT_EQ(LinkTarget("/sbin/halt"), "/sbin/reboot");
        });
        EXPECT_EQ(RebootLog(outcome), c.log);
    }
}

// The schedule the controller received, as its 308 bytes.
std::string ScheduleBytes(uint8_t minute, uint8_t hour) {
    AUTO_POWER_ON_SCHEDULE schedule;
    memset(&schedule, 0, sizeof schedule);
    schedule.count = 1;
    schedule.enabled = 1;
    schedule.entries[0] = {minute, hour, 0x7f};
    return std::string(reinterpret_cast<const char *>(&schedule), sizeof schedule);
}

std::vector<ControllerRequestKind> Kinds(const sim::Outcome &outcome) {
    std::vector<ControllerRequestKind> kinds;
    for (const auto &r : outcome.controller.requests) kinds.push_back(r.kind);
    return kinds;
}

// The controller's clock (seconds, minutes, hours) gives a power-on one
// minute ahead, one more from the half minute on, in local time, which the
// zone UTC0 passes on unchanged.
TEST(RebootWakeup, NetworkInstallSchedulesFromTheControllerClock) {
    struct Case {
        std::array<unsigned char, 7> clock;
        uint8_t minute, hour;
    };
    const Case cases[] = {
        {{29, 58, 10, 1, 2, 3, 4}, 59, 10},  // last second before the extra minute
        {{30, 58, 10}, 0, 11},               // first second with it, into the next hour
        {{59, 57, 10}, 59, 10},              // last minute without a carry
        {{0, 58, 10}, 59, 10},               // the lead alone reaches 59
        {{0, 59, 10}, 0, 11},                // the lead alone reaches 60: never minute 60
        {{0, 59, 22}, 0, 23},                // the carry into the day's last hour
        {{10, 59, 23}, 0, 0},                // past midnight
        {{30, 59, 23}, 1, 0},
        {{0, 0, 0}, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.clock[2]) << ":" << int(c.clock[1]) << ":" << int(c.clock[0]));
        sim::Outcome outcome = tarqtest::RunSandboxed(Appliance(false, c.clock), [] {
            BlockReboot();
            setenv("TZ", "UTC0", 1);
            tzset();
            EXPECT_EQ(UPDTRebootWakeupSet(), 0);
        });
        EXPECT_THAT(RebootLog(outcome), IsEmpty());
        ASSERT_THAT(Kinds(outcome), ElementsAre(ControllerRequestKind::ClockGet, ControllerRequestKind::AutoPowerOn,
                                                ControllerRequestKind::Command));
        EXPECT_EQ(outcome.controller.requests[0].record.size(), sizeof(BIOS_CLOCK_TIME));
        EXPECT_EQ(outcome.controller.requests[1].record, ScheduleBytes(c.minute, c.hour));
        BIOS_COMMAND command;
        ASSERT_EQ(outcome.controller.requests[2].record.size(), sizeof command);
        memcpy(&command, outcome.controller.requests[2].record.data(), sizeof command);
        EXPECT_EQ(command.code, BIOS_CMD_AUTO_POWER_ON_ENABLE);
    }
}

// On an installed system the local clock counts, two minutes ahead.
TEST(RebootWakeup, InstalledSystemSchedulesTwoMinutesAheadOfTheLocalClock) {
    // The controller's clock says 10:58:30; the system's clock is what counts.
    sim::Outcome outcome = tarqtest::RunSandboxed(Appliance(true, {30, 58, 10}), [] {
        BlockReboot();
        setenv("TZ", "UTC0", 1);
        tzset();
        time_t before = time(nullptr);
        EXPECT_EQ(UPDTRebootWakeupSet(), 0);
        time_t after = time(nullptr);
        syslog(LOG_INFO, "clock %lld %lld", static_cast<long long>(before), static_cast<long long>(after));
    });
    long long times[2] = {-1, -1};
    for (const auto &line : outcome.syslog) {
        // NOLINTNEXTLINE(cert-err34-c): the figures the test logged itself; -1 left behind fails the checks below
        if (sscanf(line.message.c_str(), "clock %lld %lld", &times[0], &times[1]) == 2) break;
    }
    ASSERT_GE(times[0], 0);
    ASSERT_THAT(Kinds(outcome), ElementsAre(ControllerRequestKind::AutoPowerOn, ControllerRequestKind::Command));
    // The minute may turn during the call: either end of it is right.
    std::vector<std::string> expected;
    for (long long t : times) {
        time_t at = static_cast<time_t>(t);
        struct tm utc;
        gmtime_r(&at, &utc);
        int minute = utc.tm_min + 2 + (utc.tm_sec >= 30 ? 1 : 0);
        int hour = utc.tm_hour;
        if (minute > 59) {
            minute -= 60;
            hour = (hour + 1) % 24;
        }
        expected.push_back(ScheduleBytes(static_cast<uint8_t>(minute), static_cast<uint8_t>(hour)));
    }
    EXPECT_THAT(outcome.controller.requests[0].record, ::testing::AnyOfArray(expected));
}

// On an installed system, the local clock put by the zone at the minute
// where two minutes ahead (three from the half minute on) reach 59 or
// exactly 60: 60 moves the hour on, past 23 to the day's first. The zone's
// offset is whole minutes, so the controller gets the wake-up time less the
// offset, to the minute. The seconds are the clock's own; a call that ran
// across a half minute is made again.
TEST(RebootWakeup, InstalledSystemCarriesTheHourAtMinute60) {
    struct Case {
        int hour;   // of the local time at the call
        int reach;  // minutes + lead, the half minute included
        int wakeHour, wakeMinute;
    };
    const Case cases[] = {
        {22, 59, 22, 59},
        {22, 60, 23, 0},
        {23, 59, 23, 59},
        {23, 60, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.hour << " h, reaching minute " << c.reach);
        long long times[3] = {-1, -1, -1};  // minutes east of UTC, the call's start and end
        sim::Outcome outcome;
        for (int attempt = 0; attempt < 3 && (times[1] < 0 || times[1] / 30 != times[2] / 30); ++attempt) {
            outcome = tarqtest::RunSandboxed(Appliance(true, {30, 58, 10}), [&c] {
                BlockReboot();
                const time_t start = time(nullptr);
                const int localMinute = c.reach - 2 - (start % 60 >= 30 ? 1 : 0);
                const long east = ((c.hour * 60L + localMinute - start % 86400 / 60) % 1440 + 1440) % 1440;
                char zone[32];
                snprintf(zone, sizeof zone, "TST-%02ld:%02ld", east / 60, east % 60);
                setenv("TZ", zone, 1);
                tzset();
                EXPECT_EQ(UPDTRebootWakeupSet(), 0);
                const time_t end = time(nullptr);
                syslog(LOG_INFO, "zone %ld %lld %lld", east, static_cast<long long>(start),
                       static_cast<long long>(end));
            });
            for (const auto &line : outcome.syslog) {
                // NOLINTNEXTLINE(cert-err34-c): the figures the test logged itself; -1 left behind fails below
                if (sscanf(line.message.c_str(), "zone %lld %lld %lld", &times[0], &times[1], &times[2]) == 3) break;
            }
            ASSERT_GE(times[1], 0);
        }
        ASSERT_EQ(times[1] / 30, times[2] / 30) << "every call ran across a half minute";
        ASSERT_THAT(Kinds(outcome), ElementsAre(ControllerRequestKind::AutoPowerOn, ControllerRequestKind::Command));
        const long long utc = ((c.wakeHour * 60LL + c.wakeMinute - times[0]) % 1440 + 1440) % 1440;
        EXPECT_EQ(outcome.controller.requests[0].record,
                  ScheduleBytes(static_cast<uint8_t>(utc % 60), static_cast<uint8_t>(utc / 60)));
    }
}

TEST(RebootWakeup, FailuresOfTheControllerAreReported) {
    struct Case {
        const char *name;
        int openError;
        std::vector<sim::ControllerFault> faults;
        std::vector<ControllerRequestKind> kinds;
        const char *log;
    };
    const Case cases[] = {
        {"device missing", ENOENT, {}, {}, "Failed to get device."},
        {"clock unreadable", 0, {{ControllerRequestKind::ClockGet, 1, 1, EIO}}, {ControllerRequestKind::ClockGet},
         "Failed to get current time."},
        {"schedule refused", 0, {{ControllerRequestKind::AutoPowerOn, 1, 1, EIO}},
         {ControllerRequestKind::ClockGet, ControllerRequestKind::AutoPowerOn},
         "Failed to set next power-on. please do it manually."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario scenario = Appliance(false);
        scenario.controller->openError = c.openError;
        scenario.controller->faults = c.faults;
        sim::Outcome outcome = tarqtest::RunSandboxed(scenario, [] {
            BlockReboot();
            EXPECT_EQ(UPDTRebootWakeupSet(), -1);
        });
        EXPECT_EQ(Kinds(outcome), c.kinds);
        EXPECT_THAT(RebootLog(outcome), ElementsAre(c.log));
    }
}

// A stand-in for the hardware daemon: waits until it is signalled.
pid_t StartDaemon() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

void WritePidFile(const std::string &text) { std::ofstream(UPDT_EHMD_PID_FILE) << text; }

// The daemon's end as the test reaps it; a daemon still running (the code
// left it alone) is ended here so that nothing outlives the body.
int ReapDaemon(pid_t pid, bool expectEnded) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    EXPECT_EQ(done == pid, expectEnded);
    if (done != pid) {
        kill(pid, SIGKILL);
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return -1;
    }
    return status;
}

int64_t NowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A moment of the body, handed to the test through the system log.
void LogMoment(const char *name, int64_t ns) { syslog(LOG_INFO, "moment %s %lld", name, static_cast<long long>(ns)); }

int64_t LoggedMoment(const sim::Outcome &outcome, const std::string &name) {
    const std::string prefix = "moment " + name + " ";
    for (const auto &line : outcome.syslog) {
        if (line.message.rfind(prefix, 0) == 0) return std::stoll(line.message.substr(prefix.size()));
    }
    ADD_FAILURE() << "no moment " << name;
    return -1;
}

// The controller is asked for nothing, its clock included, before `moment`.
void ExpectNoRequestBefore(const sim::Outcome &outcome, int64_t moment) {
    ASSERT_GE(moment, 0);
    for (const auto &request : outcome.controller.requests) {
        EXPECT_GE(request.monotonicNs, moment) << int(request.kind);
    }
}

TEST(RebootDaemon, KilledWhenStillAliveAfterItsPolls) {
    sim::Outcome outcome = tarqtest::RunSandboxed(Appliance(false), [] {
        BlockReboot();
        pid_t daemon = StartDaemon();
        ASSERT_GT(daemon, 0);
        WritePidFile(std::to_string(daemon) + "\n");
        // Notes when the daemon ends, leaving it to be reaped below.
        std::atomic<int64_t> ended{-1};
        std::thread watcher([&] {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(daemon), &info, WEXITED | WNOWAIT) == 0) ended = NowNs();
        });
        const int64_t start = NowNs();
        EXPECT_EQ(UPDTRebootWakeupSet(), 0);
        if (ended < 0) kill(daemon, SIGKILL);  // so that the watcher ends
        watcher.join();
        int status = ReapDaemon(daemon, true);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        LogMoment("start", start);
        LogMoment("ended", ended);
    });
    EXPECT_THAT(RebootLog(outcome),
                ElementsAre("Waiting for ehmd terminatation --- 5", "Waiting for ehmd terminatation --- 4",
                            "Waiting for ehmd terminatation --- 3", "Waiting for ehmd terminatation --- 2",
                            "Waiting for ehmd terminatation --- 1", "Send SIGKILL to Ehmd"));
    EXPECT_THAT(Kinds(outcome), ElementsAre(ControllerRequestKind::ClockGet, ControllerRequestKind::AutoPowerOn,
                                            ControllerRequestKind::Command));
    // The clock is read once the daemon has gone, and no sooner than its five
    // polls a second apart and the three seconds after the kill.
    ExpectNoRequestBefore(outcome, LoggedMoment(outcome, "ended"));
    ExpectNoRequestBefore(outcome, LoggedMoment(outcome, "start") + (5 + 3) * int64_t(1000000000));
}

// Whether the thread tid sits in a sleep call.
bool Sleeping(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;
    return number == __NR_clock_nanosleep || number == __NR_nanosleep;
}

TEST(RebootDaemon, NotKilledWhenItEndsWhileWaitedFor) {
    sim::Outcome outcome = tarqtest::RunSandboxed(Appliance(false), [] {
        BlockReboot();
        pid_t daemon = StartDaemon();
        ASSERT_GT(daemon, 0);
        WritePidFile(std::to_string(daemon) + "\n");
        // Ends the daemon once the caller sleeps between its polls, and
        // reaps it at once so that it is gone, not a zombie, at the next poll.
        const pid_t caller = static_cast<pid_t>(syscall(SYS_gettid));
        int status = 0;
        std::atomic<bool> ended{false};
        int64_t endedAt = -1;
        std::thread ender([&] {
            for (int i = 0; i < 20000 && !Sleeping(caller); ++i) usleep(1000);
            kill(daemon, SIGTERM);
            ended = waitpid(daemon, &status, 0) == daemon;
            endedAt = NowNs();
        });
        EXPECT_EQ(UPDTRebootWakeupSet(), 0);
        ender.join();
        ASSERT_TRUE(ended);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        LogMoment("ended", endedAt);
    });
    std::vector<std::string> log = RebootLog(outcome);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "Waiting for ehmd terminatation --- 5");
    EXPECT_THAT(log, ::testing::Not(::testing::Contains("Send SIGKILL to Ehmd")));
    EXPECT_THAT(log, ::testing::Not(::testing::Contains("Waiting for ehmd terminatation --- 1")));
    EXPECT_THAT(Kinds(outcome), ElementsAre(ControllerRequestKind::ClockGet, ControllerRequestKind::AutoPowerOn,
                                            ControllerRequestKind::Command));
    // The clock is read only after the poll that found the daemon gone.
    ExpectNoRequestBefore(outcome, LoggedMoment(outcome, "ended"));
}

// Pid files naming no process of their own: 0 and -1 would reach every
// process of the group or of the system through kill().
TEST(RebootDaemon, PidFileWithoutAPositivePidKillsNothing) {
    for (const char *text : std::vector<const char *>{"0\n", "-1\n", "", "ehmd\n", nullptr}) {
        SCOPED_TRACE(text == nullptr ? "no pid file" : text);
        sim::Outcome outcome = tarqtest::RunSandboxed(Appliance(false), [text] {
            BlockReboot();
            // A group of its own, so that a kill of "group 0" reaches no
            // process outside the body.
            ASSERT_EQ(setpgid(0, 0), 0);
            pid_t bystander = StartDaemon();
            ASSERT_GT(bystander, 0);
            if (text != nullptr) WritePidFile(text);
            EXPECT_EQ(UPDTRebootWakeupSet(), 0);
            ReapDaemon(bystander, false);
        });
        EXPECT_THAT(RebootLog(outcome), IsEmpty());
        EXPECT_THAT(Kinds(outcome), ElementsAre(ControllerRequestKind::ClockGet, ControllerRequestKind::AutoPowerOn,
                                                ControllerRequestKind::Command));
    }
}

// A power-off that fails changes nothing of the result: the reboot was
// asked for, and the power-on is set.
TEST(RebootMain, PowersOffOnlyAsRebootAndOnlyWithAPowerOnAhead) {
    struct Case {
        const char *name;
        int fault;     // the schedule request fails with it; 0: it succeeds
        int poweroff;  // the exit status of the system's power-off
        int result;
        const char *ran;
        std::vector<ControllerRequestKind> kinds;
        std::vector<std::string> log;
    };
    const std::vector<ControllerRequestKind> scheduled = {
        ControllerRequestKind::ClockGet, ControllerRequestKind::AutoPowerOn, ControllerRequestKind::Command};
    const Case cases[] = {
        {"reboot", 0, 0, 0, "system-poweroff\n", scheduled, {}},
        {"/sbin/reboot", 0, 0, 0, "system-poweroff\n", scheduled, {}},
        {"/sbin/reboot", 0, 1, 0, "system-poweroff\n", scheduled, {"failed to power off."}},
        {"/sbin/reboot",
         EIO,
         0,
         0,
         "",
         {ControllerRequestKind::ClockGet, ControllerRequestKind::AutoPowerOn},
         {"Failed to set next power-on. please do it manually."}},
        {"/sbin/reboot.new", 0, 0, 1, "", {}, {}},
        {"/sbin/Reboot", 0, 0, 1, "", {}, {}},
        {"reboot/", 0, 0, 1, "", {}, {}},
        {"updater", 0, 0, 1, "", {}, {}},
        {nullptr, 0, 0, -1, "", {}, {"Invalid parameter."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name == nullptr ? "(null)" : c.name);
        SCOPED_TRACE(c.poweroff);
        sim::Scenario scenario = Appliance(false);
        if (c.fault != 0) scenario.controller->faults = {{ControllerRequestKind::AutoPowerOn, 1, 1, c.fault}};
        sim::Outcome outcome = tarqtest::RunSandboxed(scenario, [&c] {
            PrepareSystem();
            PutProgram("/sbin/poweroff", "system-poweroff", c.poweroff);
            EXPECT_EQ(UPDTRebootMain(c.name), c.result);
            EXPECT_EQ(Ran(), c.ran);
        });
        EXPECT_EQ(Kinds(outcome), c.kinds);
        EXPECT_EQ(RebootLog(outcome), c.log);
    }
}

}  // namespace
