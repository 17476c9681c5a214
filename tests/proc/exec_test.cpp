/*
 * Tests for VORNExec and VORNProcExecl, each run inside tarqtest::RunSandboxed. They check the
 * returned exit code and the last error code left afterwards, and how arguments are cut at the
 * first null. They also cover which working directory the child sees, that the caller's SIGCHLD
 * setting is back in place after the call, and that a detached program is not waited for. The
 * run-as-owner flag must give the program its file owner's ids, and the last test checks the same
 * switch through VORNProcPopen with a mode holding the letter p.
 */
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "proc_test_util.h"
#include "sandbox_test.h"
#include "tarqsdk/error.h"
#include "tarqsdk/proc.h"

namespace {

using proctest::ReadFile;
using proctest::WriteFile;

// Each case runs one program and checks both the returned value and the last error code; that code
// is cleared before every call so a value left by an earlier case cannot satisfy the check.
TEST(ProcExeclTest, ReturnsTheExitCodeOrFails) {
    struct Case {
        const char *path;
        const char *script;
        int result;
        int code;  // last error afterwards
    };
    // Exit codes from 0 to 255 come back unchanged with the same last error code; only the child
    // killed by SIGKILL turns into -1 with VORN_ERR_CHILD_FAILED.
    const std::vector<Case> cases = {
        {"/bin/sh", "exit 0", 0, 0x7700},
        {"/bin/sh", "exit 3", 3, 0x7700},
        {"/bin/sh", "exit 255", 255, 0x7700},
        {"/bin/sh", "kill -9 $$", -1, VORN_ERR_CHILD_FAILED},
        // The child cannot run what it was given and says so with 255.
        {"/tmp/not-executable", "", 255, 0x7700},
        {"/tmp/missing", "", 255, 0x7700},
    };
    tarqtest::RunSandboxed({}, [&] {
        // Mode 0644 gives a file that exists but cannot be executed, while /tmp/missing is never
        // created, so the two path cases differ only in why the child cannot run them.
        WriteFile("/tmp/not-executable", "#!/bin/sh\nexit 0\n", 0644);
        for (const auto &c : cases) {
            proctest::ClearLastError();
            // An empty script selects the call with no arguments at all, so the two path cases run
            // the file directly instead of through sh -c.
            int result = *c.script ? VORNExec(c.path, "-c", c.script, nullptr, nullptr)
                                   : VORNExec(c.path, nullptr, nullptr, nullptr, nullptr);
            EXPECT_EQ(result, c.result) << c.path << " " << c.script;
            EXPECT_EQ(VORNErrorCodeGet(), c.code) << c.path << " " << c.script;
            // Only the failure case is checked for the file name the error was recorded under.
            if (c.code == VORN_ERR_CHILD_FAILED) {
                EXPECT_STREQ(VORNErrorFileGet(), "proc_execl");
            }
        }
    });
}

TEST(ProcExeclTest, PassesTheArgumentsUpToTheFirstNull) {
    tarqtest::RunSandboxed({}, [] {
        WriteFile("/tmp/args.sh", "#!/bin/sh\nprintf '%s:%s|%s|%s|%s' \"$#\" \"$1\" \"$2\" \"$3\" \"$4\" > /tmp/args\n",
                  0755);
        // Empty strings are real arguments: the empty third one is counted, so $# is 4 and $3
        // prints as nothing.
        ASSERT_EQ(VORNExec("/tmp/args.sh", "a", "b c", "", "d"), 0);
        EXPECT_EQ(ReadFile("/tmp/args"), "4:a|b c||d");
        // Everything after the first nullptr is dropped even though "y" follows it, so the script
        // sees one argument.
        ASSERT_EQ(VORNExec("/tmp/args.sh", "x", nullptr, "y", nullptr), 0);
        EXPECT_EQ(ReadFile("/tmp/args"), "1:x|||");
        // VORNProcExecl takes the path, a flags word and a nullptr-terminated list; with only the
        // terminator the script gets no arguments at all.
        ASSERT_EQ(VORNProcExecl("/tmp/args.sh", 0, nullptr), 0);
        EXPECT_EQ(ReadFile("/tmp/args"), "0:|||");
        // Five arguments pass, more than VORNExec's four slots; the script prints only $1 to $4,
        // but $# shows all 5 arrived.
        ASSERT_EQ(VORNProcExecl("/tmp/args.sh", 0, "1", "2", "3", "4", "5", nullptr), 0);
        EXPECT_EQ(ReadFile("/tmp/args"), "5:1|2|3|4");
    });
}

TEST(ProcExeclTest, CopyFlagsKeepTheWorkingDirectory) {
    tarqtest::RunSandboxed({}, [] {
        // The caller moves to /tmp/work so that a child which keeps the directory and one moved to
        // the root print different paths.
        ASSERT_EQ(mkdir("/tmp/work", 0755), 0);
        ASSERT_EQ(chdir("/tmp/work"), 0);
        // With the flags 0xab the child prints the caller's directory.
        ASSERT_EQ(VORNProcExecl("/bin/sh", 0xab, "-c", "pwd -P > /tmp/cwd-ab", nullptr), 0);
        EXPECT_EQ(ReadFile("/tmp/cwd-ab"), "/tmp/work\n");
        // VORNExec's child prints /, so the flags this call uses move the child to the root
        // directory; pwd -P prints the physical path, not one through a symlink.
        ASSERT_EQ(VORNExec("/bin/sh", "-c", "pwd -P > /tmp/cwd-bb", nullptr, nullptr), 0);
        EXPECT_EQ(ReadFile("/tmp/cwd-bb"), "/\n");
    });
}

// Passing nullptr as the new action only reads the current SIGCHLD setting; its flags are
// returned.
int ChildSignalFlags() {
    struct sigaction act;
    sigaction(SIGCHLD, nullptr, &act);
    return act.sa_flags;
}

// SA_NOCLDWAIT lets the kernel discard a child's status, so the expected 7 shows the call still
// collects it; the flag must be in place again after both a normal and a failed run.
TEST(ProcExeclTest, CollectsTheStatusDespiteNoChildWait) {
    tarqtest::RunSandboxed({}, [] {
        struct sigaction act = {};
        act.sa_handler = SIG_DFL;
        act.sa_flags = SA_NOCLDWAIT;
        ASSERT_EQ(sigaction(SIGCHLD, &act, nullptr), 0);
        EXPECT_EQ(VORNExec("/bin/sh", "-c", "exit 7", nullptr, nullptr), 7);
        // The caller's own SA_NOCLDWAIT is present again once the call returns.
        EXPECT_TRUE(ChildSignalFlags() & SA_NOCLDWAIT);
        // Also put back after a failure.
        EXPECT_EQ(VORNExec("/bin/sh", "-c", "kill -9 $$", nullptr, nullptr), -1);
        EXPECT_TRUE(ChildSignalFlags() & SA_NOCLDWAIT);

        // Ignored SIGCHLD reaps the child before anyone can wait for it.
        act.sa_handler = SIG_IGN;
        act.sa_flags = 0;
        ASSERT_EQ(sigaction(SIGCHLD, &act, nullptr), 0);
        proctest::ClearLastError();
        // With SIGCHLD ignored the status is gone before any wait: the call returns 0 and leaves
        // the same last error code as the normal exits in the first test.
        EXPECT_EQ(VORNExec("/bin/sh", "-c", "exit 7", nullptr, nullptr), 0);
        EXPECT_EQ(VORNErrorCodeGet(), 0x7700);
        struct sigaction now;
        sigaction(SIGCHLD, nullptr, &now);
        // The ignored setting stays as the caller made it and gains no SA_NOCLDWAIT.
        EXPECT_EQ(now.sa_handler, SIG_IGN);
        EXPECT_FALSE(now.sa_flags & SA_NOCLDWAIT);
    });
}

TEST(ProcExeclTest, DetachedProgramIsNotWaitedFor) {
    tarqtest::RunSandboxed({}, [] {
        alarm(60);  // a call that waits for the program would block for ever
        // The FIFO holds the detached program in its read until the caller writes, so a call that
        // waited for the program would never return and this open would never be reached.
        ASSERT_EQ(mkfifo("/tmp/go", 0600), 0);
        EXPECT_EQ(VORNProcExecl("/bin/sh", VORN_FORK_DETACH | VORN_FORK_NULL_STDIO, "-c",
                                "read x < /tmp/go; echo \"$x\" > /tmp/done", nullptr),
                  0);
        // Opening a FIFO for writing blocks until the program has opened it for reading.
        int fd = open("/tmp/go", O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "went\n", 5), 5);
        close(fd);
        // The program's only trace is the file it writes after reading "went" from the FIFO.
        EXPECT_TRUE(proctest::WaitForContent("/tmp/done", "went\n"));
        alarm(0);
    });
}

// Reads the real, effective and saved uid from the Uid: line of /proc/self/status and prints them
// into the file named by $1, or to standard output when no argument is given.
constexpr char kIdsScript[] =
    "#!/bin/sh\n"
    "while read key real eff saved rest; do\n"
    "  [ \"$key\" = Uid: ] && ids=\"$real $eff $saved\"\n"
    "done < /proc/self/status\n"
    "if [ -n \"$1\" ]; then echo \"$ids\" > \"$1\"; else echo \"$ids\"; fi\n";

// One script is owned by a user the scenario lists, with uid and gid 1001; an identical one
// belongs to ids that no listed user has.
sim::Scenario OwnerScenario() {
    sim::Scenario s;
    s.users.push_back({"alice", 1001, 1001});
    s.files.push_back({"/tmp/ids.sh", kIdsScript, 0755, 1001, 1001});
    // An owner the password database does not know.
    s.files.push_back({"/tmp/stranger.sh", kIdsScript, 0755, 4242, 4242});
    return s;
}

TEST(ProcExeclTest, RunAsOwnerTakesTheProgramFilesOwner) {
    tarqtest::RunSandboxed(OwnerScenario(), [] {
        // The caller runs as uid 0, as the third case shows, yet the program reports all three ids
        // as its file's owner.
        ASSERT_EQ(VORNProcExecl("/tmp/ids.sh", VORN_FORK_RUN_AS_OWNER, "/tmp/ids-owner", nullptr), 0);
        EXPECT_EQ(ReadFile("/tmp/ids-owner"), "1001 1001 1001\n");
        // A link is followed to the program's own owner.
        ASSERT_EQ(symlink("/tmp/ids.sh", "/tmp/link.sh"), 0);
        ASSERT_EQ(VORNProcExecl("/tmp/link.sh", VORN_FORK_RUN_AS_OWNER, "/tmp/ids-link", nullptr), 0);
        EXPECT_EQ(ReadFile("/tmp/ids-link"), "1001 1001 1001\n");
        // Without the flag the program keeps the caller's identity.
        ASSERT_EQ(VORNProcExecl("/tmp/ids.sh", 0, "/tmp/ids-caller", nullptr), 0);
        EXPECT_EQ(ReadFile("/tmp/ids-caller"), "0 0 0\n");
        // A switch that is refused runs nothing.
        EXPECT_EQ(VORNProcExecl("/tmp/stranger.sh", VORN_FORK_RUN_AS_OWNER, "/tmp/ids-stranger", nullptr), 255);
        EXPECT_NE(access("/tmp/ids-stranger", F_OK), 0);
    });
}

TEST(ProcPopenTest, RunAsOwnerTakesTheProgramFilesOwner) {
    tarqtest::RunSandboxed(OwnerScenario(), [] {
        proctest::HangGuard guard;
        // The mode's p letter gives the program its file owner's ids, and the program's standard
        // output is the stream read here.
        FILE *stream = VORNProcPopen("/tmp/ids.sh", "rp", nullptr);
        ASSERT_NE(stream, nullptr);
        char line[64] = "";
        EXPECT_NE(VORNProcFgets(line, sizeof line, stream), nullptr);
        EXPECT_STREQ(line, "1001 1001 1001\n");
        EXPECT_EQ(VORNProcPclose(stream), 0);

        stream = VORNProcPopen("/tmp/stranger.sh", "pr", nullptr);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(VORNProcFgets(line, sizeof line, stream), nullptr);
        // For the unknown owner nothing is printed, and pclose returns the raw wait status of exit
        // code 127.
        EXPECT_EQ(VORNProcPclose(stream), 127 << 8);
    });
}

}  // namespace
