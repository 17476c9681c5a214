/*
 * Tests for VORNProcFork and VORNProcForkCloseIO. In the flag tests, the child writes a report of
 * its directory, environment, nice value, session, descriptors, lock file, standard descriptors
 * and uid, then exits. The caller parses that report and compares it with a prepared caller state,
 * changed only where the flags say. PrepareCaller builds that state, and ForkAndObserve forks
 * once, waits and parses. ReportAndExit renames the report into place only after writing it, so a
 * reader polling for it never sees half a file. Further tests cover detaching, buffered output,
 * leftover descriptors and forks refused under a process limit.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "proc_test_util.h"
#include "sandbox_test.h"
#include "tarqsdk/error.h"
#include "tarqsdk/lock.h"
#include "tarqsdk/proc.h"

namespace {

using tarqtest::HasLogMatching;

using proctest::Hex;
using proctest::InChild;
using proctest::IsOpen;
using proctest::ReadFile;
using Report = std::map<std::string, std::string>;

// A descriptor far above the low numbers, duplicated from the extra file, so closing descriptors
// is checked beyond the first few.
constexpr int kHighFd = 900;

// The buffer keeps one byte spare and the string is built from the returned length, since readlink
// writes no terminator; a failed readlink reads as "closed".
std::string Link(const std::string &path) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n < 0 ? "closed" : std::string(target, size_t(n));
}

bool HoldsFile(const std::string &path) {
    DIR *dir = opendir("/proc/self/fd");
    // An unreadable descriptor directory counts as holding the file, so a check that expects the
    // lock closed fails instead of passing.
    if (dir == nullptr) return true;
    bool held = false;
    while (dirent *e = readdir(dir)) {
        // The . and .. entries are skipped, and every open descriptor's target is compared with
        // the path.
        if (e->d_name[0] != '.' && Link(std::string("/proc/self/fd/") + e->d_name) == path) held = true;
    }
    closedir(dir);
    return held;
}

std::string Environment() {
    std::string env;
    // Joins the entries with commas; environ can be null after clearenv, which gives an empty
    // string.
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) env += std::string(env.empty() ? "" : ",") + *e;
    return env;
}

// What a prepared child finds about itself, written where the caller can
// read it even when the child shed every descriptor or was detached.
[[noreturn]] void ReportAndExit(const std::string &path, int extraFd, pid_t callerSid, const char *lockPath) {
    std::string r;
    char cwd[4096];
    r += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    r += "env=" + Environment() + "\n";
    errno = 0;
    r += "nice=" + std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n";
    pid_t sid = getsid(0);
    // "own" means the child leads a new session, "caller's" that it stayed in the caller's; any
    // other session is recorded by its number.
    std::string session = sid == getpid() ? "own" : sid == callerSid ? "caller's" : std::to_string(sid);
    r += "session=" + session + "\n";
    r += std::string("extra=") + (IsOpen(extraFd) ? "open" : "closed") + "\n";
    r += std::string("extraHigh=") + (IsOpen(kHighFd) ? "open" : "closed") + "\n";
    r += std::string("lock=") + (HoldsFile(lockPath) ? "held" : "closed") + "\n";
    // What descriptors 0, 1 and 2 lead to, so a /dev/null put there by a flag shows up.
    for (int fd = 0; fd < 3; ++fd) {
        r += "stdio" + std::to_string(fd) + "=" + Link("/proc/self/fd/" + std::to_string(fd)) + "\n";
    }
    r += "uid=" + std::to_string(getuid()) + "\n";
    r += "pid=" + std::to_string(getpid()) + "\n";
    // The report goes to a side file that is renamed only when complete, because the detached test
    // polls for the final path.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the atexit handlers and stdio flushing inherited from the caller; exit code 3
    // marks a report that could not be written.
    if (fd < 0 || write(fd, r.data(), r.size()) != ssize_t(r.size())) _exit(3);
    close(fd);
    _exit(rename(tmp.c_str(), path.c_str()) == 0 ? 0 : 3);
}

// Splits key=value lines, skipping lines without =; a last line without a newline still counts,
// because find returns npos and substr then takes the rest.
Report Parse(const std::string &text) {
    Report report;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return report;
}

// The caller's side of the flag tests: a working directory, an environment,
// a nice value, an extra descriptor, a held lock file and a standard input
// that all differ from what the flags give a child.
struct CallerState {
    // Opened at 3 or above, so it is never one of the standard descriptors that the null-stdio
    // flag replaces.
    int extraFd = -1;
    // The caller's session id, so a child can tell whether it stayed in it.
    pid_t sid = -1;
    // Row 0 of the lock table; the caller opens its stream so each child can be checked for no
    // longer holding the file.
    FILE_LOCK_ENTRY *lockRow = nullptr;
    // The report a child gives when no flag changes anything; each case overrides only its own
    // keys.
    Report unchanged;
};

// Uses ASSERT, which only returns from this function, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void PrepareCaller(CallerState &caller) {
    ASSERT_EQ(mkdir("/tmp/work", 0755), 0);
    ASSERT_EQ(chdir("/tmp/work"), 0);
    // The environment shrinks to PATH and FOO, so a child left with PATH alone is easy to tell
    // apart.
    clearenv();
    setenv("PATH", "/x:/y", 1);
    setenv("FOO", "bar", 1);
    // Nice 5, so a reset to 0 shows.
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
    caller.extraFd = open("/tmp/extra", O_RDONLY | O_CREAT, 0644);
    ASSERT_GE(caller.extraFd, 3);
    ASSERT_EQ(dup2(caller.extraFd, kHighFd), kHighFd);
    proctest::WriteFile("/tmp/in", "");
    int in = open("/tmp/in", O_RDONLY);
    ASSERT_GE(in, 0);
    // Standard input on a regular file, so /dev/null on descriptor 0 can only come from a flag.
    ASSERT_EQ(dup2(in, 0), 0);
    close(in);

    FILE_LOCK_TABLE *table = VORNFileLockTableGet();
    ASSERT_NE(table, nullptr);
    caller.lockRow = &table->rows[0];
    // The mkdir results are ignored; the directories may already exist.
    mkdir("/run/tarqsdk", 0755);
    mkdir("/run/tarqsdk/lock", 0755);
    // Append mode creates the file when it is missing and leaves any content in place.
    caller.lockRow->stream = fopen(caller.lockRow->path, "a+");
    ASSERT_NE(caller.lockRow->stream, nullptr);
    ASSERT_TRUE(HoldsFile(caller.lockRow->path));
    // Taken after the setup, so a child that stays in the session reports "caller's".
    caller.sid = getsid(0);

    caller.unchanged = {
        {"cwd", "/tmp/work"},  {"env", Environment()},   {"nice", "5"},
        {"session", "caller's"}, {"extra", "open"},      {"extraHigh", "open"},
        // Every child closes the inherited lock files through the lock
        // table's fork handler, whatever the flags.
        {"lock", "closed"},    {"stdio0", "/tmp/in"},    {"stdio1", Link("/proc/self/fd/1")},
        {"stdio2", Link("/proc/self/fd/2")},             {"uid", "0"},
    };
}

// The child never returns from ReportAndExit; the parent waits for it, requires exit status 0 and
// parses the report written to path. The pid must be above 1, because a detaching fork hands back
// 1.
Report ForkAndObserve(const CallerState &caller, int flags, const std::string &path) {
    pid_t pid = VORNProcFork(flags);
    if (pid == 0) ReportAndExit(path, caller.extraFd, caller.sid, caller.lockRow->path);
    EXPECT_GT(pid, 1);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "flags " << flags;
    return Parse(ReadFile(path));
}

// Each case starts from caller.unchanged and overrides the keys its flags change, so every other
// key is checked to stay as it was.
TEST(ProcForkTest, ChildIsPreparedAsTheFlagsSay) {
    struct Case {
        int flags;
        std::vector<std::pair<std::string, std::string>> changes;
    };
    // 0xbb and 0xab are checked by their listed effects alone; the only listed difference is that
    // 0xbb also moves the child to /.
    const std::vector<Case> cases = {
        {0, {}},
        {VORN_FORK_RESET_PRIORITY, {{"nice", "0"}}},
        {VORN_FORK_PATH_ENV, {{"env", "PATH=/x:/y"}}},
        {VORN_FORK_CLOSE_LOCKS, {}},
        {VORN_FORK_CLOSE_FDS, {{"extra", "closed"}, {"extraHigh", "closed"}}},
        {VORN_FORK_NULL_STDIO, {{"stdio0", "/dev/null"}, {"stdio1", "/dev/null"}, {"stdio2", "/dev/null"}}},
        {VORN_FORK_NULL_STDIO | VORN_FORK_CLOSE_FDS,
         {{"stdio0", "/dev/null"}, {"stdio1", "/dev/null"}, {"stdio2", "/dev/null"},
          {"extra", "closed"}, {"extraHigh", "closed"}}},
        {VORN_FORK_CHDIR_ROOT, {{"cwd", "/"}}},
        {VORN_FORK_SETSID, {{"session", "own"}}},
        // Only the program-running call switches credentials.
        {VORN_FORK_RUN_AS_OWNER, {}},
        // Bits outside the table are ignored.
        {0x1000, {}},
        {0xbb,
         {{"nice", "0"}, {"env", "PATH=/x:/y"}, {"stdio0", "/dev/null"}, {"stdio1", "/dev/null"},
          {"stdio2", "/dev/null"}, {"session", "own"}, {"cwd", "/"}}},
        {0xab,
         {{"nice", "0"}, {"env", "PATH=/x:/y"}, {"stdio0", "/dev/null"}, {"stdio1", "/dev/null"},
          {"stdio2", "/dev/null"}, {"session", "own"}}},
    };
    tarqtest::RunSandboxed({}, [&] {
        CallerState caller;
        ASSERT_NO_FATAL_FAILURE(PrepareCaller(caller));
        // Each case writes its own report file, so a file left by an earlier case cannot be read
        // by mistake.
        for (size_t i = 0; i < cases.size(); ++i) {
            Report expected = caller.unchanged;
            for (const auto &[key, value] : cases[i].changes) expected[key] = value;
            Report got = ForkAndObserve(caller, cases[i].flags, "/tmp/report" + std::to_string(i));
            for (const auto &[key, value] : expected) {
                EXPECT_EQ(got[key], value) << key << " with flags 0x" << std::hex << cases[i].flags;
            }
        }
        // The caller itself is untouched.
        EXPECT_TRUE(HoldsFile(caller.lockRow->path));
        EXPECT_STREQ(getenv("FOO"), "bar");
        // The stream is closed and the row cleared, so the table keeps no pointer to a closed
        // stream.
        fclose(caller.lockRow->stream);
        caller.lockRow->stream = nullptr;
        close(caller.extraFd);
        close(kHighFd);
    });
}

// With only FOO set, keeping PATH alone leaves no entries; the child accepts either a null environ
// or an empty list.
TEST(ProcForkTest, PathEnvWithoutPathLeavesAnEmptyEnvironment) {
    tarqtest::RunSandboxed({}, [] {
        clearenv();
        setenv("FOO", "bar", 1);
        pid_t pid = VORNProcFork(VORN_FORK_PATH_ENV);
        if (pid == 0) _exit(environ == nullptr || environ[0] == nullptr ? 0 : 1);
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    });
}

TEST(ProcForkTest, DetachedChildIsNotTheCallersAndGetsSessionAndDirectory) {
    tarqtest::RunSandboxed({}, [] {
        CallerState caller;
        ASSERT_NO_FATAL_FAILURE(PrepareCaller(caller));
        pid_t pid = VORNProcFork(VORN_FORK_DETACH | VORN_FORK_SETSID | VORN_FORK_CHDIR_ROOT);
        if (pid == 0) ReportAndExit("/tmp/detached", caller.extraFd, caller.sid, caller.lockRow->path);
        // A detaching fork returns 1 in the caller, not a pid.
        EXPECT_EQ(pid, 1);
        // The intermediate child is gone and the grandchild was never ours.
        int status;
        EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        // Polls every 10 ms for at most 6000 rounds, 60 s in all; the rename in ReportAndExit
        // means the file appears only once complete.
        for (int i = 0; i < 6000 && access("/tmp/detached", F_OK) != 0; ++i) usleep(10000);
        Report got = Parse(ReadFile("/tmp/detached"));
        EXPECT_EQ(got["session"], "own");
        EXPECT_EQ(got["cwd"], "/");
        // The detach, session and directory flags leave the environment as the caller had it.
        EXPECT_EQ(got["env"], caller.unchanged["env"]);
        EXPECT_NE(got["pid"], "");
        fclose(caller.lockRow->stream);
        caller.lockRow->stream = nullptr;
    });
}

// Both the child's fflush and the parent's fclose write whatever f still buffers, so a single
// "once" in the file shows the buffer was emptied before the fork.
TEST(ProcForkTest, FlushesBufferedOutputOnlyOnce) {
    tarqtest::RunSandboxed({}, [] {
        FILE *f = fopen("/tmp/flushed", "w");
        ASSERT_NE(f, nullptr);
        fputs("once", f);
        pid_t pid = VORNProcFork(0);
        if (pid == 0) {
            fflush(f);
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        waitpid(pid, nullptr, 0);
        fclose(f);
        EXPECT_EQ(ReadFile("/tmp/flushed"), "once");
    });
}

// A pipe carries the child's answer, because its standard descriptors no longer reach the caller.
TEST(ProcForkCloseIOTest, ChildGetsNullStdio) {
    tarqtest::RunSandboxed({}, [] {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = VORNProcForkCloseIO();
        if (pid == 0) {
            std::string r;
            for (int fd = 0; fd < 3; ++fd) r += Link("/proc/self/fd/" + std::to_string(fd)) + ";";
            _exit(write(p[1], r.data(), r.size()) == ssize_t(r.size()) ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        // The parent closes its write end so the pipe ends once the child's copy is gone.
        close(p[1]);
        char buf[256];
        ssize_t n = read(p[0], buf, sizeof buf);
        close(p[0]);
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A failed or empty read gives an empty string instead of a negative length.
        EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "/dev/null;/dev/null;/dev/null;");
    });
}

// The "/dev/null" a child opens for its standard descriptors must not stay
// open beside them: the child holds exactly what its caller held, with 0, 1
// and 2 on "/dev/null". A caller with some of those closed makes the open
// land on one of them, where it has to stay.
TEST(ProcForkTest, NullStdioLeavesNoOtherDescriptorBehind) {
    struct Spawn {
        const char *name;
        pid_t (*fork)();
    };
    const Spawn spawns[] = {
        {"VORN_FORK_NULL_STDIO", [] { return VORNProcFork(VORN_FORK_NULL_STDIO); }},
        {"0xbb", [] { return VORNProcFork(0xbb); }},
        {"VORNProcForkCloseIO", [] { return VORNProcForkCloseIO(); }},
    };
    // The empty set closes nothing, and {0, 1, 2} leaves all three standard slots to the child's
    // own opens.
    const std::vector<std::vector<int>> closedSets = {{}, {2}, {1}, {0, 1, 2}};
    tarqtest::RunSandboxed({}, [&] {
        for (const auto &spawn : spawns) {
            for (const auto &closed : closedSets) {
                std::string got = InChild([&] {
                    // The caller's own descriptors, "/dev/null" among them,
                    // inheritable or not: the child keeps every one.
                    int own = open("/dev/null", O_RDONLY);
                    if (own < 0 || dup2(own, 20) != 20) return std::string("no /dev/null");
                    close(own);
                    // Close-on-exec descriptors stay open across a fork with no exec, so the child
                    // must keep them too.
                    int file = open("/tmp/file", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                    int p[2];
                    if (file < 0 || pipe2(p, O_CLOEXEC) != 0) return std::string("no pipe");
                    for (int fd : closed) close(fd);
                    // The expected map is taken after the closes, and then 0 to 2 are set to
                    // /dev/null, so closed slots count as filled by the child.
                    auto expected = proctest::OpenFds();
                    for (int fd = 0; fd < 3; ++fd) expected[fd] = "/dev/null";

                    pid_t pid = spawn.fork();
                    if (pid == 0) {
                        std::string r = proctest::FdText(proctest::OpenFds());
                        _exit(write(p[1], r.data(), r.size()) == ssize_t(r.size()) ? 0 : 1);
                    }
                    // Closing the caller's write end lets the read loop end when the child's copy
                    // closes.
                    close(p[1]);
                    std::string r;
                    char buf[512];
                    ssize_t n;
                    while ((n = read(p[0], buf, sizeof buf)) > 0) r.append(buf, size_t(n));
                    waitpid(pid, nullptr, 0);
                    std::string want = proctest::FdText(expected);
                    // A mismatch returns both listings so the failure message shows what differs.
                    return r == want ? std::string("same") : "expected\n" + want + "got\n" + r;
                });
                std::string which = std::string(spawn.name) + " with closed:";
                for (int fd : closed) which += " " + std::to_string(fd);
                EXPECT_EQ(got, "same") << which;
            }
        }
    });
}

// Counts every entry, including . and .. and the descriptor opendir uses; only the difference
// between two counts is used.
int CountOpenFds() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) ++count;
    if (dir != nullptr) closedir(dir);
    return count;
}

// A user who may not start another process makes every fork fail, and one
// allowed a single further process makes the detaching second fork fail.
TEST(ProcForkTest, ReportsFailedForks) {
    uid_t uid = 200000 + uid_t(getpid() % 100000);  // apart from parallel runs
    sim::Outcome outcome = tarqtest::RunSandboxed({}, [uid] {
        std::string got = InChild([uid] {
            // The group is set first, since once the uid is dropped the process could no longer
            // change its group.
            if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return std::string("no uid");
            struct rlimit lim;
            getrlimit(RLIMIT_NPROC, &lim);
            // The fresh uid owns only this process, so a limit of 1 refuses every further process.
            lim.rlim_cur = 1;
            if (setrlimit(RLIMIT_NPROC, &lim) != 0) return std::string("no limit");
            std::string r;
            // Each result is taken before the code it left behind.
            auto note = [&r](const char *name, long result) {
                r += std::string(r.empty() ? "" : " ") + name + "=" + std::to_string(result) + "/" +
                     Hex(VORNErrorCodeGet());
            };
            proctest::ClearLastError();
            note("fork", VORNProcFork(0));
            proctest::ClearLastError();
            note("closeio", VORNProcForkCloseIO());
            proctest::ClearLastError();
            note("execl", VORNProcExecl("/bin/true", 0, nullptr));
            int before = CountOpenFds();
            proctest::ClearLastError();
            FILE *stream = VORNProcPopen("/bin/true", "r", nullptr);
            r += std::string(" popen=") + (stream ? "stream" : "null") + "/" + Hex(VORNErrorCodeGet()) +
                 (CountOpenFds() == before ? "/no-leak" : "/leak");

            // With 2 the intermediate child starts, but its own fork is refused.
            lim.rlim_cur = 2;
            if (setrlimit(RLIMIT_NPROC, &lim) != 0) return std::string("no limit");
            proctest::ClearLastError();
            note("detach", VORNProcFork(VORN_FORK_DETACH));
            proctest::ClearLastError();
            note("execl-detach", VORNProcExecl("/bin/sh", VORN_FORK_DETACH, "-c", "exit 0", nullptr));
            return r;
        });
        // execl and execl-detach report a code of their own rather than the one from the refused
        // fork.
        EXPECT_EQ(got,
                  "fork=-1/0x9700 closeio=-1/0x9700 execl=-1/0x2a00 popen=null/0x9700/no-leak "
                  "detach=-1/0x7700 execl-detach=-1/0x2a00");
    });
    // The log lines are read from the outcome after RunSandboxed returns; the two functions word
    // their messages differently, so each gets its own pattern.
    EXPECT_TRUE(HasLogMatching(outcome, "proc_fork_close_io:[0-9]+ fork error, errno=Resource temporarily unavailable"))
        << outcome.Describe();
    EXPECT_TRUE(HasLogMatching(outcome, "proc_fork:[0-9]+ Failed to fork\\(\\)\\. errno=\\[" + std::to_string(EAGAIN) +
                                            "/Resource temporarily unavailable\\]"))
        << outcome.Describe();
}

}  // namespace
