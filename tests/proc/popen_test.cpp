#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "proc_test_util.h"
#include "sandbox_test.h"
#include "tarqsdk/error.h"
#include "tarqsdk/proc.h"

namespace {

using proctest::HangGuard;
using proctest::ReadFile;

std::string ReadAll(FILE *stream) {
    std::string text;
    char line[256];
    while (VORNProcFgets(line, sizeof line, stream) != nullptr) text += line;
    return text;
}

TEST(ProcPopenTest, RefusesBadArgumentsAndModes) {
    tarqtest::RunSandboxed({}, [] {
        HangGuard guard;  // a list lock left held would spin for ever
        char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
        for (const char *mode : {"rw", "wr", "", "rx", "R", "B", "e", "pe", "r w"}) {
            proctest::ClearLastError();
            EXPECT_EQ(VORNProcPopen("/bin/true", mode, nullptr), nullptr) << "\"" << mode << "\"";
            EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER) << "\"" << mode << "\"";
            EXPECT_STREQ(VORNErrorFileGet(), "proc_popen");
        }
        proctest::ClearLastError();
        EXPECT_EQ(VORNProcPopen(nullptr, "r", nullptr), nullptr);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER);
        proctest::ClearLastError();
        EXPECT_EQ(VORNProcPopen("/bin/true", nullptr, nullptr), nullptr);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER);
        proctest::ClearLastError();
        EXPECT_EQ(VORNProcPopenV(nullptr, "r", argv), nullptr);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER);
        proctest::ClearLastError();
        EXPECT_EQ(VORNProcPopenV("/bin/true", nullptr, argv), nullptr);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER);
        proctest::ClearLastError();
        EXPECT_EQ(VORNProcPopenV("/bin/true", "r", nullptr), nullptr);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER);
        // Repeated letters are fine.
        FILE *stream = VORNProcPopen("/bin/true", "rrepp", nullptr);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(VORNProcPclose(stream), 0);
    });
}

TEST(ProcPopenTest, RoutesStandardErrorAsTheModeSays) {
    struct Case {
        const char *mode;
        const char *output;
    };
    const std::vector<Case> cases = {
        {"r", "out\n"},     {"rB", "out\nerr\n"},  {"rE", "err\n"},   {"Er", "err\n"},
        // The later of "B" and "E" wins.
        {"rBE", "err\n"},   {"rEB", "out\nerr\n"},
    };
    tarqtest::RunSandboxed({}, [&] {
        HangGuard guard;
        for (const auto &c : cases) {
            FILE *stream = VORNProcPopen("/bin/sh", c.mode, "-c", "echo out; echo err >&2", nullptr);
            ASSERT_NE(stream, nullptr) << c.mode;
            EXPECT_EQ(ReadAll(stream), c.output) << c.mode;
            EXPECT_EQ(VORNProcPclose(stream), 0) << c.mode;
        }
        // The list form makes the path argv[0], which "sh -c" shows as $0
        // when no further argument follows the command.
        FILE *listed = VORNProcPopen("/bin/sh", "r", "-c", "echo \"$0|$#\"", nullptr);
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ(ReadAll(listed), "/bin/sh|0\n");
        EXPECT_EQ(VORNProcPclose(listed), 0);
        // The vector form hands the vector over as it is.
        char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                              const_cast<char *>("echo \"$0-$1\""), const_cast<char *>("zero"),
                              const_cast<char *>("one"), nullptr};
        FILE *stream = VORNProcPopenV("/bin/sh", "r", argv);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(ReadAll(stream), "zero-one\n");
        EXPECT_EQ(VORNProcPclose(stream), 0);
    });
}

std::string Kind(const std::string &target) {
    if (target == "/dev/null") return "null";
    if (target.rfind("pipe:", 0) == 0) return "pipe";
    return target;
}

// The shell's own descriptors, looked at from a subshell so that the
// redirection to the file does not show.
constexpr char kShowStdio[] =
    "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$fds\" > /tmp/fds";

TEST(ProcPopenTest, ChildStandardDescriptorsFollowTheMode) {
    struct Case {
        const char *mode;
        const char *fds;  // what the program finds on 0, 1 and 2
    };
    const std::vector<Case> cases = {
        {"r", "null pipe null"},
        {"rB", "null pipe pipe"},
        {"rE", "null null pipe"},
        {"w", "pipe null null"},
        // "B" and "E" do nothing for a writer.
        {"wB", "pipe null null"},
        {"wE", "pipe null null"},
    };
    tarqtest::RunSandboxed({}, [&] {
        HangGuard guard;
        for (const auto &c : cases) {
            unlink("/tmp/fds");
            FILE *stream = VORNProcPopen("/bin/sh", c.mode, "-c", kShowStdio, nullptr);
            ASSERT_NE(stream, nullptr) << c.mode;
            if (c.mode[0] == 'r') ReadAll(stream);
            EXPECT_EQ(VORNProcPclose(stream), 0) << c.mode;
            std::string text = ReadFile("/tmp/fds"), kinds;
            for (size_t start = 0; start < text.size();) {
                size_t end = text.find('\n', start);
                kinds += (kinds.empty() ? "" : " ") + Kind(text.substr(start, end - start));
                start = end == std::string::npos ? text.size() : end + 1;
            }
            EXPECT_EQ(kinds, c.fds) << c.mode;
        }
    });
}

// Every descriptor of the shell, listed from a subshell whose redirection
// to the file does not show in the shell itself.
constexpr char kListFds[] =
    "( for f in /proc/$$/fd/*; do echo \"${f##*/}=$(readlink \"$f\")\"; done ) > /tmp/fds";

// The program holds its standard descriptors as the mode says and, besides
// them, exactly what the caller left inheritable: no "/dev/null" of its own
// and no pipe end beyond its own.
TEST(ProcPopenTest, ChildHoldsNothingBesidesItsStdioAndWhatItInherits) {
    struct Case {
        const char *mode;
        const char *stdio[3];
    };
    const std::vector<Case> cases = {
        {"r", {"null", "pipe", "null"}},
        {"rB", {"null", "pipe", "pipe"}},
        {"rE", {"null", "null", "pipe"}},
        {"w", {"pipe", "null", "null"}},
    };
    tarqtest::RunSandboxed({}, [&] {
        HangGuard guard;
        // The caller's own "/dev/null" and a file, inheritable, are the
        // program's too; a close-on-exec one is not.
        int own = open("/dev/null", O_RDONLY);
        ASSERT_EQ(dup2(own, 20), 20);
        close(own);
        int file = open("/tmp/file", O_RDWR | O_CREAT, 0644);
        ASSERT_EQ(dup2(file, 21), 21);
        close(file);
        int hidden = open("/tmp/hidden", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(hidden, 0);
        for (const auto &c : cases) {
            std::map<int, std::string> expected = proctest::OpenFds(true);
            ASSERT_EQ(expected.count(hidden), 0u);
            for (int fd = 0; fd < 3; ++fd) expected[fd] = c.stdio[fd];
            unlink("/tmp/fds");
            FILE *stream = VORNProcPopen("/bin/sh", c.mode, "-c", kListFds, nullptr);
            ASSERT_NE(stream, nullptr) << c.mode;
            if (c.mode[0] == 'r') ReadAll(stream);
            EXPECT_EQ(VORNProcPclose(stream), 0) << c.mode;

            std::map<int, std::string> got;
            std::string text = ReadFile("/tmp/fds");
            for (size_t start = 0; start < text.size();) {
                size_t end = text.find('\n', start);
                std::string line = text.substr(start, end - start);
                size_t eq = line.find('=');
                // NOLINTNEXTLINE(cert-err34-c): a descriptor number the child printed itself
                int fd = atoi(line.substr(0, eq).c_str());
                got[fd] = fd < 3 ? Kind(line.substr(eq + 1)) : line.substr(eq + 1);
                start = end == std::string::npos ? text.size() : end + 1;
            }
            EXPECT_EQ(proctest::FdText(got), proctest::FdText(expected)) << c.mode;
        }
        close(20);
        close(21);
        close(hidden);
    });
}

// How many of the caller's descriptors lead to the same file as fd.
int Holders(int fd) {
    auto target = [](const std::string &path) {
        char link[256];
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        return n < 0 ? std::string() : std::string(link, size_t(n));
    };
    std::string mine = target("/proc/self/fd/" + std::to_string(fd));
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *e = dir ? readdir(dir) : nullptr) {
        if (e->d_name[0] != '.' && target(std::string("/proc/self/fd/") + e->d_name) == mine) ++count;
    }
    if (dir != nullptr) closedir(dir);
    return count;
}

TEST(ProcPopenTest, StreamIsInheritableUnlessAskedOtherwise) {
    tarqtest::RunSandboxed({}, [] {
        HangGuard guard;
        for (const char *mode : {"r", "re", "w", "we", "er"}) {
            FILE *stream = VORNProcPopen("/bin/cat", mode, nullptr);
            ASSERT_NE(stream, nullptr) << mode;
            // The caller keeps its own end only: the child's end left open
            // here would keep a reader from ever seeing end of file.
            EXPECT_EQ(Holders(fileno(stream)), 1) << mode;
            bool cloexec = fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC;
            EXPECT_EQ(cloexec, std::string(mode).find('e') != std::string::npos) << mode;
            EXPECT_EQ(VORNProcPclose(stream), 0) << mode;
        }
    });
}

TEST(ProcPopenTest, LaterChildrenDoNotHoldEarlierPipes) {
    tarqtest::RunSandboxed({}, [] {
        alarm(60);  // a pipe held by the second child would block the first close for ever
        FILE *first = VORNProcPopen("/bin/sh", "w", "-c", "cat > /tmp/first", nullptr);
        ASSERT_NE(first, nullptr);
        FILE *second = VORNProcPopen("/bin/sh", "w", "-c", "cat > /tmp/second", nullptr);
        ASSERT_NE(second, nullptr);
        fputs("one", first);
        fputs("two", second);
        EXPECT_EQ(VORNProcPclose(first), 0);
        EXPECT_EQ(ReadFile("/tmp/first"), "one");
        EXPECT_EQ(VORNProcPclose(second), 0);
        EXPECT_EQ(ReadFile("/tmp/second"), "two");
        alarm(0);
    });
}

TEST(ProcPopenTest, PcloseReturnsTheRawStatus) {
    struct Case {
        const char *path;
        const char *script;
        int status;
    };
    const std::vector<Case> cases = {
        {"/bin/sh", "exit 0", 0},
        {"/bin/sh", "exit 1", 256},
        {"/bin/sh", "exit 42", 42 << 8},
        {"/bin/sh", "kill -9 $$", SIGKILL},
        {"/tmp/not-executable", nullptr, 127 << 8},
        {"/tmp/missing", nullptr, 127 << 8},
    };
    tarqtest::RunSandboxed({}, [&] {
        HangGuard guard;
        proctest::WriteFile("/tmp/not-executable", "#!/bin/sh\nexit 0\n", 0644);
        for (const auto &c : cases) {
            FILE *stream = c.script ? VORNProcPopen(c.path, "r", "-c", c.script, nullptr)
                                    : VORNProcPopen(c.path, "r", nullptr);
            ASSERT_NE(stream, nullptr) << c.path;
            EXPECT_EQ(ReadAll(stream), "");
            EXPECT_EQ(VORNProcPclose(stream), c.status) << c.path << " " << (c.script ? c.script : "");
        }

        // A writer's program reads what the caller wrote.
        FILE *stream = VORNProcPopen("/bin/sh", "w", "-c", "cat > /tmp/written", nullptr);
        ASSERT_NE(stream, nullptr);
        fputs("payload\n", stream);
        EXPECT_EQ(VORNProcPclose(stream), 0);
        EXPECT_EQ(ReadFile("/tmp/written"), "payload\n");

        // With SIGCHLD ignored the child is gone before the wait.
        signal(SIGCHLD, SIG_IGN);
        stream = VORNProcPopen("/bin/sh", "r", "-c", "exit 1", nullptr);
        ASSERT_NE(stream, nullptr);
        ReadAll(stream);
        EXPECT_EQ(VORNProcPclose(stream), 0);
        signal(SIGCHLD, SIG_DFL);
    });
}

TEST(ProcPopenTest, PcloseRefusesStreamsItDidNotOpen) {
    tarqtest::RunSandboxed({}, [] {
        HangGuard guard;  // a list lock left held would spin for ever
        proctest::ClearLastError();
        EXPECT_EQ(VORNProcPclose(nullptr), -1);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER);

        FILE *plain = fopen("/tmp/plain", "w");
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(VORNProcPclose(plain), -1);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_PCLOSE_FAILED);
        EXPECT_STREQ(VORNErrorFileGet(), "proc_popen");
        // Still the caller's, still open.
        EXPECT_GE(fputs("kept", plain), 0);
        EXPECT_EQ(fclose(plain), 0);
        EXPECT_EQ(ReadFile("/tmp/plain"), "kept");

        // An open popen stream is not confused with it.
        FILE *stream = VORNProcPopen("/bin/true", "r", nullptr);
        ASSERT_NE(stream, nullptr);
        FILE *other = fopen("/tmp/plain", "r");
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(VORNProcPclose(other), -1);
        fclose(other);
        EXPECT_EQ(VORNProcPclose(stream), 0);
    });
}

TEST(ProcPopenTest, ReportsAPipeThatCannotBeMade) {
    tarqtest::RunSandboxed({}, [] {
        struct rlimit saved, none;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        none = saved;
        none.rlim_cur = 0;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        proctest::ClearLastError();
        FILE *stream = VORNProcPopen("/bin/true", "r", nullptr);
        int code = VORNErrorCodeGet();
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(code, VORN_ERR_SYSTEM);
    });
}

// Threads that each open and close streams, reading their own child's
// output and status; what went wrong is a failure of the test.
void OpenAndCloseInThreads() {
    constexpr int kThreads = 8;
    constexpr int kRounds = 16;
    std::vector<std::string> problems(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &problems] {
            for (int round = 0; round < kRounds && problems[t].empty(); ++round) {
                const std::string word = std::to_string(t) + "-" + std::to_string(round);
                const std::string exitCode = std::to_string(t);
                FILE *stream = VORNProcPopen("/bin/sh", "re", "-c", "echo $0; exit $1", word.c_str(),
                                             exitCode.c_str(), nullptr);
                if (stream == nullptr) {
                    problems[t] = "no stream";
                    break;
                }
                const std::string text = ReadAll(stream);
                const int status = VORNProcPclose(stream);
                if (text != word + "\n") problems[t] = "read '" + text + "' for " + word;
                if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != t) {
                    problems[t] += " status " + std::to_string(status) + " for " + word;
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
}

// Threads that open and close streams at the same time each read their own
// child's output and get their own child's status: the list of open streams
// loses and mixes none of them.
TEST(ProcPopenThreadsTest, EachThreadClosesItsOwnStreams) {
    tarqtest::RunSandboxed({}, [] {
        HangGuard guard;  // a list broken by a race may be walked for ever
        OpenAndCloseInThreads();
    });
}

// The list's lock is copied into every child as it was at the fork; the
// fork handler frees it there, so a child can still open streams.
TEST(ProcPopenListLockTest, ChildStartsWithTheLockFree) {
    tarqtest::RunSandboxed({}, [] {
        HangGuard guard;  // a lock that cannot be taken would spin for ever
        VORNProcPopenListLock();
        pid_t pid = fork();
        if (pid == 0) {
            alarm(10);  // a lock still held would spin until then
            VORNProcPopenListLock();
            VORNProcPopenListUnlock();
            _exit(0);
        }
        VORNProcPopenListUnlock();
        ASSERT_GT(pid, 0);
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    });
}

}  // namespace
