/*
 * Tests for VORNProcPidFileRead, which reads a process number from a pid file, and VORNProcAlive,
 * which says whether a process id names a running process. The alive test covers the caller
 * itself, a reaped child, the ids 0 and -1, and another user's process queried by a third user
 * whose kill with signal 0 is refused.
 */
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "proc_test_util.h"
#include "sandbox_test.h"
#include "tarqsdk/proc.h"

namespace {

// Leading spaces are skipped and reading stops at the first non-digit, as "  42\nrest" gives 42;
// content with no number gives 0, while a missing file or a null path gives -1.
TEST(ProcPidFileReadTest, ReadsTheNumberOrSaysWhy) {
    struct Case {
        const char *content;
        int result;
    };
    const std::vector<Case> cases = {
        {"123\n", 123}, {"123", 123}, {"  42\nrest\n", 42}, {"", 0}, {"abc\n", 0}, {"\n", 0},
    };
    tarqtest::RunSandboxed({}, [&] {
        for (const auto &c : cases) {
            proctest::WriteFile("/var/run/test.pid", c.content);
            EXPECT_EQ(VORNProcPidFileRead("/var/run/test.pid"), c.result) << "\"" << c.content << "\"";
        }
        EXPECT_EQ(VORNProcPidFileRead("/var/run/missing.pid"), -1);
        EXPECT_EQ(VORNProcPidFileRead(nullptr), -1);
    });
}

TEST(ProcAliveTest, TellsLivingProcessesFromGoneOnes) {
    // A uid derived from the pid keeps parallel runs apart; the asking user takes the next uid.
    uid_t owner = 300000 + uid_t(getpid() % 100000);
    tarqtest::RunSandboxed({}, [owner] {
        EXPECT_EQ(VORNProcAlive(getpid()), 1);

        pid_t gone = fork();
        if (gone == 0) _exit(0);
        ASSERT_GT(gone, 0);
        ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
        // Once reaped, the pid names no process.
        EXPECT_EQ(VORNProcAlive(gone), 0);
        // Process groups and "every process" are not processes.
        EXPECT_EQ(VORNProcAlive(0), 0);
        EXPECT_EQ(VORNProcAlive(-1), 0);

        // A process of another user, asked about by a third user.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t other = fork();
        if (other == 0) {
            close(ready[0]);
            if (setresgid(owner, owner, owner) != 0 || setresuid(owner, owner, owner) != 0) _exit(1);
            (void)!write(ready[1], "x", 1);
            // pause keeps the process alive until the SIGKILL sent at the end.
            pause();
            _exit(0);
        }
        ASSERT_GT(other, 0);
        close(ready[1]);
        char c;
        // The single byte arrives only after the child has taken its new ids, so the query that
        // follows sees another user's process.
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        std::string got = proctest::InChild([&] {
            uid_t asker = owner + 1;
            if (setresgid(asker, asker, asker) != 0 || setresuid(asker, asker, asker) != 0) {
                return std::string("no uid");
            }
            // Shows that kill with signal 0 gets EPERM here, while VORNProcAlive still reports 1
            // for the living process and 0 for the reaped one.
            bool denied = kill(other, 0) != 0 && errno == EPERM;
            return std::string(denied ? "denied " : "allowed ") + std::to_string(VORNProcAlive(other)) + " " +
                   std::to_string(VORNProcAlive(gone));
        });
        EXPECT_EQ(got, "denied 1 0");
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    });
}

}  // namespace
