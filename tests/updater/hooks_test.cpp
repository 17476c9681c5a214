#include <gmock/gmock.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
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
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs the program with args inside the sandbox and expects it to end with
// status; with noFork it cannot create processes.
sim::Outcome RunProgram(const sim::Scenario &s, const std::vector<std::string> &args, bool noFork, int status) {
    return tarqtest::RunSandboxed(s, [&] {
        pid_t child = fork();
        if (child == 0) {
            // The leak checker needs a thread of its own at exit.
            if (noFork && (setenv("ASAN_OPTIONS", "detect_leaks=0", 1) != 0 || !ForbidNewProcesses())) _exit(126);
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
        auto out = RunProgram(a.ToScenario(), c.args, c.noFork, c.status);
        EXPECT_EQ(HookLog(out), c.log) << out.Describe();
    }
}

}  // namespace
