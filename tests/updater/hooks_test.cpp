#include <gmock/gmock.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "hooks.h"
#include "sandbox_test.h"
#include "seccomp_filter.h"
#include "test_util.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kRanFile[] = "/tmp/hooks.ran";
constexpr char kExitHandlerMark[] = "/tmp/exit-handler.ran";

std::vector<std::string> HookLog(const sim::Outcome &outcome) { return tarqtest::LogTexts(outcome, "updater_hook"); }

// What one action saw of its process, as it noted it in kRanFile.
struct Ran {
    int id;
    pid_t pid;
    pid_t parent;
    bool nullStdio;      // descriptors 0, 1 and 2 all on "/dev/null"
    bool previousGone;   // the action before it has been reaped (or there was none)
};

std::vector<Ran> ReadRan() {
    std::vector<Ran> ran;
    std::ifstream in(kRanFile);
    Ran r;
    while (in >> r.id >> r.pid >> r.parent >> r.nullStdio >> r.previousGone) ran.push_back(r);
    return ran;
}

std::vector<int> RanIds() {
    std::vector<int> ids;
    for (const Ran &r : ReadRan()) ids.push_back(r.id);
    return ids;
}

bool OnDevNull(int fd) {
    struct stat null, st;
    return stat("/dev/null", &null) == 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
}

void Note(int id) {
    std::vector<Ran> before = ReadRan();
    bool previousGone = before.empty() || (kill(before.back().pid, 0) != 0 && errno == ESRCH);
    std::ofstream out(kRanFile, std::ios::app);
    out << id << ' ' << getpid() << ' ' << getppid() << ' '
        << (OnDevNull(0) && OnDevNull(1) && OnDevNull(2)) << ' ' << previousGone << '\n';
}

template <int Id, int Result>
int Act() {
    Note(Id);
    return Result;
}

template <int Id>
int Killed() {
    Note(Id);
    kill(getpid(), SIGKILL);
    return 0;
}

constexpr UPDT_HOOK kEnd = {0, nullptr, 0};

std::string VersionFile(const std::string &build) { return "majorversion=\"6\"\nbuildnumber=\"" + build + "\"\n"; }

// A system whose "/etc.defaults/VERSION" holds versionFile; none: no file.
sim::Scenario System(const std::optional<std::string> &versionFile) {
    sim::Scenario s;
    if (versionFile) s.files.push_back({"/etc.defaults/VERSION", *versionFile});
    return s;
}

// Runs table (closed by its end row here) as hooks of kind inside the
// sandbox; check runs there afterwards with the run's result.
sim::Outcome RunTable(const sim::Scenario &s, int kind, std::vector<UPDT_HOOK> rows,
                      const std::function<void(int)> &check) {
    rows.push_back(kEnd);
    return tarqtest::RunSandboxed(s, [&] { check(UPDTHookRunTable(kind, rows.data())); });
}

struct BuildCase {
    const char *name;
    std::optional<std::string> versionFile;
    uint32_t version;
    bool runs;
    std::vector<std::string> log;
};

TEST(UpdaterHookTest, AppliesToBuildsUpToItsVersion) {
    const std::string noBuild = "Failed to get buildnum from /etc.defaults/VERSION";
    const BuildCase cases[] = {
        {"equal build", VersionFile("5644"), 5644, true, {"execute hook action for version: 5644"}},
        {"build one above", VersionFile("5644"), 5643, false, {}},
        {"version 0 on a build", VersionFile("5644"), 0, true, {}},
        {"version 0 on the highest build", VersionFile("4294967295"), 0, true, {}},
        {"versions compare unsigned", VersionFile("5644"), 0x80000000u, true,
         {"execute hook action for version: -2147483648"}},
        {"no file: build 0", std::nullopt, 1, true, {noBuild, "execute hook action for version: 1"}},
        {"no key: build 0, quietly", "majorversion=\"6\"\n", 1, true, {"execute hook action for version: 1"}},
        {"empty value: build 0, quietly", VersionFile(""), 1, true, {"execute hook action for version: 1"}},
        // The value is read into 16 bytes: 15 characters are the last that fit.
        {"15 characters are read", VersionFile("000000000005644"), 5643, false, {}},
        {"16 characters are not: build 0", VersionFile("0000000000005644"), 5643, true,
         {noBuild, "execute hook action for version: 5643"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto out = RunTable(System(c.versionFile), UPDT_HOOK_PRE, {{c.version, Act<1, 0>, UPDT_HOOK_HARD}},
                            [&](int result) {
                                EXPECT_EQ(result, 0);
                                EXPECT_EQ(RanIds(), c.runs ? std::vector<int>{1} : std::vector<int>{});
                            });
        EXPECT_EQ(HookLog(out), c.log) << out.Describe();
    }
}

struct TableCase {
    const char *name;
    int kind;
    std::vector<UPDT_HOOK> rows;
    int result;
    std::vector<int> ran;
    std::vector<std::string> log;
};

TEST(UpdaterHookTest, StopsAtAFailingHardPreHookOnly) {
    const std::string stopped = "upgrade flow is interruptted by hard type pre-hook, err=";
    const TableCase cases[] = {
        {"pre: a failing hard hook stops the rest", UPDT_HOOK_PRE,
         {{0, Act<1, 0>, 2}, {0, Act<2, 3>, 2}, {0, Act<3, 0>, 2}}, 3, {1, 2},
         {"failed to execute action: 0", stopped + "3"}},
        {"pre: a failing soft hook is passed over", UPDT_HOOK_PRE, {{0, Act<1, 1>, 1}, {0, Act<2, 0>, 2}}, 0, {1, 2},
         {"failed to execute action: 0"}},
        {"pre: only type 2 is hard", UPDT_HOOK_PRE,
         {{0, Act<1, 5>, 0}, {0, Act<2, 5>, 3}, {0, Act<3, 5>, -2}, {0, Act<4, 0>, 2}}, 0, {1, 2, 3, 4},
         {"failed to execute action: 0", "failed to execute action: 0", "failed to execute action: 0"}},
        {"pre: a hard hook for older builds is passed over", UPDT_HOOK_PRE,
         {{5643, Act<1, 9>, 2}, {6000, Act<2, 0>, 2}}, 0, {2}, {"execute hook action for version: 6000"}},
        {"pre: the failed hook is logged with its version", UPDT_HOOK_PRE, {{7000, Act<1, 4>, 2}}, 4, {1},
         {"execute hook action for version: 7000", "failed to execute action: 7000", stopped + "4"}},
        {"pre: -1 is seen as 255", UPDT_HOOK_PRE, {{0, Act<1, -1>, 2}, {0, Act<2, 0>, 2}}, 255, {1},
         {"failed to execute action: 0", stopped + "255"}},
        {"post: failures do not stop the rest", UPDT_HOOK_POST,
         {{0, Act<1, 4>, 2}, {6000, Act<2, 0>, 2}, {5000, Act<3, 9>, 2}, {7000, Act<4, 6>, 1}}, 0, {1, 2, 4},
         {"failed to execute action: 0", "post-hook of version 0 failed, err=4",
          "execute hook action for version: 6000", "execute hook action for version: 7000",
          "failed to execute action: 7000", "post-hook of version 7000 failed, err=6"}},
        {"any kind but 1 runs as post", 2, {{0, Act<1, 3>, 2}, {0, Act<2, 0>, 2}}, 0, {1, 2},
         {"failed to execute action: 0", "post-hook of version 0 failed, err=3"}},
        {"pre: an empty table", UPDT_HOOK_PRE, {}, 0, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto out = RunTable(System(VersionFile("5644")), c.kind, c.rows, [&](int result) {
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(RanIds(), c.ran);
        });
        EXPECT_EQ(HookLog(out), c.log) << out.Describe();
    }
}

// An action ended by a signal never finished its work: it fails, and a hard
// one stops the pre-hooks.
TEST(UpdaterHookTest, CountsAnActionKilledByASignalAsFailed) {
    auto direct = tarqtest::RunSandboxed(System(VersionFile("5644")), [] {
        EXPECT_EQ(UPDTHookActionRun(Killed<1>), -1);
        EXPECT_THAT(RanIds(), ElementsAre(1));
    });
    EXPECT_THAT(HookLog(direct), IsEmpty());

    auto hard = RunTable(System(VersionFile("5644")), UPDT_HOOK_PRE,
                         {{0, Act<1, 0>, 2}, {0, Killed<2>, 2}, {0, Act<3, 0>, 2}}, [](int result) {
                             EXPECT_EQ(result, -1);
                             EXPECT_THAT(RanIds(), ElementsAre(1, 2));
                         });
    EXPECT_THAT(HookLog(hard), ElementsAre("failed to execute action: 0",
                                           "upgrade flow is interruptted by hard type pre-hook, err=-1"))
        << hard.Describe();

    auto soft = RunTable(System(VersionFile("5644")), UPDT_HOOK_PRE, {{0, Killed<1>, 1}, {0, Act<2, 0>, 2}},
                         [](int result) {
                             EXPECT_EQ(result, 0);
                             EXPECT_THAT(RanIds(), ElementsAre(1, 2));
                         });
    EXPECT_THAT(HookLog(soft), ElementsAre("failed to execute action: 0")) << soft.Describe();
}

// A child that the kernel reaped on its own (SIGCHLD ignored) leaves nothing
// to tell how its action ended: the action counts as failed, and a hard one
// stops the pre-hooks.
TEST(UpdaterHookTest, CountsAnActionThatCannotBeWaitedForAsFailed) {
    const std::string waitFailed = "failed to wait for hook action, err=No child processes";
    auto out = tarqtest::RunSandboxed(System(VersionFile("5644")), [] {
        ASSERT_NE(signal(SIGCHLD, SIG_IGN), SIG_ERR);
        EXPECT_EQ(UPDTHookActionRun(Act<1, 0>), -1);
        EXPECT_THAT(RanIds(), ElementsAre(1));
    });
    EXPECT_THAT(HookLog(out), ElementsAre(waitFailed)) << out.Describe();

    out = tarqtest::RunSandboxed(System(VersionFile("5644")), [] {
        ASSERT_NE(signal(SIGCHLD, SIG_IGN), SIG_ERR);
        UPDT_HOOK rows[] = {{0, Act<1, 0>, 1}, {0, Act<2, 0>, 2}, {0, Act<3, 0>, 2}, kEnd};
        EXPECT_EQ(UPDTHookRunTable(UPDT_HOOK_PRE, rows), -1);
        EXPECT_THAT(RanIds(), ElementsAre(1, 2));
    });
    EXPECT_THAT(HookLog(out), ElementsAre(waitFailed, "failed to execute action: 0", waitFailed,
                                          "failed to execute action: 0",
                                          "upgrade flow is interruptted by hard type pre-hook, err=-1"))
        << out.Describe();
}

// Whether process pid sits in a call that waits for a child.
bool WaitingForAChild(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    in >> number;
#ifdef __NR_waitpid
    if (number == __NR_waitpid) return true;
#endif
    return number == __NR_wait4 || number == __NR_waitid;
}

int gInterruptedPipe[2] = {-1, -1};
volatile sig_atomic_t gInterrupts = 0;

void NoteInterrupt(int) {
    gInterrupts = gInterrupts + 1;
    char c = 'i';
    if (write(gInterruptedPipe[1], &c, 1) != 1) _exit(3);
}

// Interrupts its parent's wait with SIGUSR1 and ends with Result only once
// the parent's handler has run, so that the wait is cut short by the signal
// and not ended by the child.
template <int Result>
int InterruptWait() {
    const pid_t parent = getppid();
    for (int i = 0; i < 20000 && !WaitingForAChild(parent); ++i) usleep(1000);
    if (kill(parent, SIGUSR1) != 0) return 100;
    char c;
    if (read(gInterruptedPipe[0], &c, 1) != 1) return 101;
    return Result;
}

// A signal whose handler does not restart calls cuts the wait short with
// EINTR; the wait is made again and the action's result still counts.
TEST(UpdaterHookTest, WaitsAgainWhenASignalInterruptsTheWait) {
    auto out = tarqtest::RunSandboxed(System(VersionFile("5644")), [] {
        tarqtest::HangGuard guard;
        ASSERT_EQ(pipe2(gInterruptedPipe, O_CLOEXEC), 0);
        struct sigaction act = {};
        act.sa_handler = NoteInterrupt;
        act.sa_flags = 0;  // no SA_RESTART
        ASSERT_EQ(sigaction(SIGUSR1, &act, nullptr), 0);
        EXPECT_EQ(UPDTHookActionRun(InterruptWait<7>), 7);
        EXPECT_EQ(gInterrupts, 1);
        UPDT_HOOK rows[] = {{0, InterruptWait<0>, 2}, {0, Act<2, 0>, 2}, kEnd};
        EXPECT_EQ(UPDTHookRunTable(UPDT_HOOK_PRE, rows), 0);
        EXPECT_EQ(gInterrupts, 2);
        EXPECT_THAT(RanIds(), ElementsAre(2));
    });
    EXPECT_THAT(HookLog(out), IsEmpty()) << out.Describe();
}

// Set in the process that runs the hooks; an action's child that ran exit
// handlers would leave the mark.
bool gExitHandlerArmed = false;
void MarkExitHandler() {
    if (gExitHandlerArmed) close(open(kExitHandlerMark, O_WRONLY | O_CREAT, 0644));
}

TEST(UpdaterHookTest, RunsEachActionInAChildOfItsOwnOneAtATime) {
    tarqtest::RunSandboxed(System(VersionFile("5644")), [] {
        ASSERT_EQ(atexit(MarkExitHandler), 0);
        gExitHandlerArmed = true;
        UPDT_HOOK rows[] = {{0, Act<1, 0>, 1}, {0, Act<2, 1>, 1}, {0, Act<3, 0>, 1}, kEnd};
        EXPECT_EQ(UPDTHookRunTable(UPDT_HOOK_PRE, rows), 0);
        gExitHandlerArmed = false;
        std::vector<Ran> ran = ReadRan();
        ASSERT_EQ(ran.size(), 3u);
        std::set<pid_t> pids;
        for (const Ran &r : ran) {
            SCOPED_TRACE(r.id);
            EXPECT_NE(r.pid, getpid());
            EXPECT_EQ(r.parent, getpid());
            EXPECT_TRUE(r.nullStdio);
            EXPECT_TRUE(r.previousGone);
            pids.insert(r.pid);
        }
        EXPECT_EQ(pids.size(), 3u);
        EXPECT_NE(access(kExitHandlerMark, F_OK), 0);
    });
}

volatile sig_atomic_t gChildrenEnded = 0;
void CountChild(int) { gChildrenEnded = gChildrenEnded + 1; }

// As built: one hard pre-hook for every build whose action does nothing in a
// child; no post-hooks.
TEST(UpdaterHookTest, BuiltInTablesRunOneQuietPreHook) {
    auto out = tarqtest::RunSandboxed(System(VersionFile("5644")), [] {
        struct sigaction act = {};
        act.sa_handler = CountChild;
        act.sa_flags = SA_RESTART;
        ASSERT_EQ(sigaction(SIGCHLD, &act, nullptr), 0);
        EXPECT_EQ(UPDTHookRun(UPDT_HOOK_PRE), 0);
        EXPECT_EQ(gChildrenEnded, 1);
        EXPECT_EQ(UPDTHookRun(UPDT_HOOK_POST), 0);
        EXPECT_EQ(gChildrenEnded, 1);
        EXPECT_EQ(UPDTHookNoop(), 0);
    });
    EXPECT_THAT(HookLog(out), IsEmpty()) << out.Describe();
}

// The program with -k, through its command line.

constexpr char kProgram[] = "/volume1/upd@te/updater";

sim::Appliance WithProgram() {
    sim::Appliance a;
    a.updateDir = "/volume1/upd@te";
    a.program = UPDATER_PROGRAM;
    return a;
}

// Makes every later attempt of this process (and of what it executes) to
// create a process or thread fail with EAGAIN.
bool ForbidNewProcesses() {
    std::vector<long> calls = {__NR_clone, __NR_clone3};
#ifdef __NR_fork
    calls.push_back(__NR_fork);
#endif
#ifdef __NR_vfork
    calls.push_back(__NR_vfork);
#endif
    return tarqtest::InstallFilter(tarqtest::AnswerCalls(calls, SECCOMP_RET_ERRNO | EAGAIN)) == 0;
}

// Kills any process of this one's descendants that puts a descriptor onto
// another: a hook's action child does so to put "/dev/null" on its standard
// descriptors before the action runs, while the program itself never does.
// Its hard pre-hook thus ends by a signal without having run.
bool KillHookChildren() {
    std::vector<long> calls = {__NR_dup3};
#ifdef __NR_dup2
    calls.push_back(__NR_dup2);
#endif
    return tarqtest::InstallFilter(tarqtest::AnswerCalls(calls, SECCOMP_RET_KILL_PROCESS)) == 0;
}

// How the program is started: as it is, unable to create processes, or by a
// launcher that ignores SIGCHLD (which survives exec) and whose hook children
// die at once.
enum class Launch { Plain, NoFork, ChildrenIgnoredAndKilled };

// Runs the program with args inside the sandbox, started as launch says, and
// expects it to end with status.
sim::Outcome RunProgram(const sim::Scenario &s, const std::vector<std::string> &args, Launch launch, int status) {
    return tarqtest::RunSandboxed(s, [&] {
        pid_t child = fork();
        if (child == 0) {
            // The leak checker needs a thread of its own at exit.
            if (launch == Launch::NoFork &&
                (setenv("ASAN_OPTIONS", "detect_leaks=0", 1) != 0 || !ForbidNewProcesses())) {
                _exit(126);
            }
            if (launch == Launch::ChildrenIgnoredAndKilled &&
                (signal(SIGCHLD, SIG_IGN) == SIG_ERR || !KillHookChildren())) {
                _exit(126);
            }
            tarqtest::ExecInChild(kProgram, kProgram, args);
        }
        int raw = 0;
        ASSERT_EQ(waitpid(child, &raw, 0), child);
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), status);
        EXPECT_NE(access("/tmp/update.progress", F_OK), 0);
    });
}

struct ProgramCase {
    const char *name;
    std::vector<std::string> args;
    bool noFork;
    bool versionFile;
    int status;
    std::vector<std::string> log;
};

// The pre-hooks fork for their one action and the post-hooks do not: a
// program that cannot fork tells them apart, and ends with the low 8 bits
// of -1.
TEST(UpdaterHookTest, OptionKRunsTheChosenHooksAndEndsWithTheirResult) {
    const std::vector<std::string> forkFailed = {
        "fork failed", "failed to execute action: 0", "upgrade flow is interruptted by hard type pre-hook, err=-1"};
    const ProgramCase cases[] = {
        {"pre", {"-k", "pre"}, false, true, 0, {}},
        {"post", {"-k", "post"}, false, true, 0, {}},
        {"pre without a build", {"-k", "pre"}, false, false, 0, {"Failed to get buildnum from /etc.defaults/VERSION"}},
        {"pre that cannot fork", {"-k", "pre"}, true, true, 255, forkFailed},
        {"post that cannot fork", {"-k", "post"}, true, true, 0, {}},
        {"post then pre: pre only", {"-k", "post", "-k", "pre"}, true, true, 255, forkFailed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Appliance a = WithProgram();
        if (!c.versionFile) a.system.clear();
        auto out = RunProgram(a.ToScenario(), c.args, c.noFork ? Launch::NoFork : Launch::Plain, c.status);
        EXPECT_EQ(HookLog(out), c.log) << out.Describe();
    }
}

// SIGCHLD ignored by whoever started the program survives exec and would
// have the kernel reap the hook's child unseen; the program takes its
// children back at its start, so a hard pre-hook that dies still fails the
// run.
TEST(UpdaterHookTest, OptionKSeesAFailedHookAlsoWhenStartedWithSigchldIgnored) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"pre", {"-k", "pre"}, 255,
         {"failed to execute action: 0", "upgrade flow is interruptted by hard type pre-hook, err=-1"}},
        {"post", {"-k", "post"}, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto out = RunProgram(WithProgram().ToScenario(), c.args, Launch::ChildrenIgnoredAndKilled, c.status);
        EXPECT_EQ(HookLog(out), c.log) << out.Describe();
    }
}

}  // namespace
