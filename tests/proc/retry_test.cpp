#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "proc_test_util.h"
#include "tarqsdk/error.h"
#include "tarqsdk/proc.h"

namespace {

// errno the caller had before each call; the calls must leave it so.
constexpr int kCallerErrno = EDOM;

std::atomic<int> gSignals{0};
void CountSignal(int) { gSignals.fetch_add(1); }

TEST(ProcRetryTest, RefusesBadArguments) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    FILE *stream = fdopen(p[0], "r");
    ASSERT_NE(stream, nullptr);
    char buf[8];
    struct Case {
        const char *what;
        std::function<bool()> call;  // true when it failed
        const char *file;
    };
    const Case cases[] = {
        {"read fd -1", [&] { return VORNProcRead(-1, buf, 1) == -1; }, "proc_read"},
        {"read NULL", [&] { return VORNProcRead(p[0], nullptr, 1) == -1; }, "proc_read"},
        {"read 0", [&] { return VORNProcRead(p[0], buf, 0) == -1; }, "proc_read"},
        {"write fd -1", [&] { return VORNProcWrite(-1, "x", 1) == -1; }, "proc_write"},
        {"write NULL", [&] { return VORNProcWrite(p[1], nullptr, 1) == -1; }, "proc_write"},
        {"write 0", [&] { return VORNProcWrite(p[1], "x", 0) == -1; }, "proc_write"},
        {"fgets NULL", [&] { return VORNProcFgets(nullptr, 8, stream) == nullptr; }, "proc_fgets"},
        {"fgets 0", [&] { return VORNProcFgets(buf, 0, stream) == nullptr; }, "proc_fgets"},
        {"fgets -1", [&] { return VORNProcFgets(buf, -1, stream) == nullptr; }, "proc_fgets"},
        {"fgets no stream", [&] { return VORNProcFgets(buf, 8, nullptr) == nullptr; }, "proc_fgets"},
    };
    for (const auto &c : cases) {
        proctest::ClearLastError();
        errno = kCallerErrno;
        EXPECT_TRUE(c.call()) << c.what;
        EXPECT_EQ(errno, kCallerErrno) << c.what;
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER) << c.what;
        EXPECT_STREQ(VORNErrorFileGet(), c.file) << c.what;
    }
    fclose(stream);
    close(p[1]);
}

TEST(ProcRetryTest, KeepsTheCallersErrnoOnSuccessAndFailure) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    char buf[16] = "";
    proctest::ClearLastError();

    errno = kCallerErrno;
    EXPECT_EQ(VORNProcWrite(p[1], "line\n", 5), 5);
    EXPECT_EQ(errno, kCallerErrno);
    errno = kCallerErrno;
    EXPECT_EQ(VORNProcRead(p[0], buf, 2), 2);  // short reads come back as they are
    EXPECT_EQ(std::string(buf, 2), "li");
    EXPECT_EQ(errno, kCallerErrno);

    // Failures of the calls themselves: wrong direction, closed descriptor.
    errno = kCallerErrno;
    EXPECT_EQ(VORNProcWrite(p[0], "x", 1), -1);
    EXPECT_EQ(errno, kCallerErrno);
    errno = kCallerErrno;
    EXPECT_EQ(VORNProcRead(p[1], buf, 1), -1);
    EXPECT_EQ(errno, kCallerErrno);
    int closed = dup(p[0]);
    close(closed);
    errno = kCallerErrno;
    EXPECT_EQ(VORNProcRead(closed, buf, 1), -1);
    EXPECT_EQ(errno, kCallerErrno);
    EXPECT_EQ(VORNErrorCodeGet(), 0x7700);  // only bad arguments are recorded

    FILE *stream = fdopen(p[0], "r");
    ASSERT_NE(stream, nullptr);
    close(p[1]);
    errno = kCallerErrno;
    EXPECT_EQ(VORNProcFgets(buf, sizeof buf, stream), buf);
    EXPECT_STREQ(buf, "ne\n");
    EXPECT_EQ(errno, kCallerErrno);
    errno = kCallerErrno;
    EXPECT_EQ(VORNProcFgets(buf, sizeof buf, stream), nullptr);  // end of file
    EXPECT_EQ(errno, kCallerErrno);
    fclose(stream);
}

// Interrupts the calling thread while it blocks in a system call, watching
// /proc to know when it does, so the test needs no timing.
class ProcInterruptTest : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction act = {};
        act.sa_handler = CountSignal;
        act.sa_flags = 0;  // no SA_RESTART: the call must see EINTR
        sigemptyset(&act.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &act, &saved_), 0);
    }
    void TearDown() override { sigaction(SIGUSR1, &saved_, nullptr); }

    static bool BlockedIn(pid_t tid, long nr) {
        std::string text = proctest::ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
        return !text.empty() && text != "running\n" && std::stol(text) == nr;
    }

    // Sends `interrupts` signals, each while the caller blocks in system
    // call nr; then, when the call blocks once more, unblock() lets it
    // finish. A call that returned first needs no unblocking.
    void Run(long nr, int interrupts, const std::function<void()> &unblock, const std::function<void()> &call) {
        gSignals = 0;
        pid_t tid = gettid();
        std::atomic<bool> returned{false};
        std::thread helper([&] {
            for (int i = 0; i < interrupts; ++i) {
                while (!(BlockedIn(tid, nr) && gSignals == i)) {
                    if (returned) return;  // gave up too early
                    usleep(1000);
                }
                tgkill(getpid(), tid, SIGUSR1);
            }
            while (gSignals != interrupts) {
                if (returned) return;  // a call that gave up must fail the test, not hang it
                usleep(1000);
            }
            for (;;) {
                if (returned) return;
                if (BlockedIn(tid, nr)) {
                    unblock();
                    return;
                }
                usleep(1000);
            }
        });
        call();
        returned = true;
        helper.join();
        EXPECT_EQ(gSignals, interrupts);
    }

private:
    struct sigaction saved_;
};

TEST_F(ProcInterruptTest, ReadRetriesTwiceAfterAnInterruption) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    char buf[16];
    ssize_t got = 0;
    int err = 0;
    Run(SYS_read, 1, [&] { (void)!write(p[1], "data", 4); },
        [&] {
            errno = kCallerErrno;
            got = VORNProcRead(p[0], buf, sizeof buf);
            err = errno;
        });
    EXPECT_EQ(got, 4);
    EXPECT_EQ(err, kCallerErrno);

    // The third interruption ends the call.
    Run(SYS_read, 3, [&] { (void)!write(p[1], "late", 4); },
        [&] {
            errno = kCallerErrno;
            got = VORNProcRead(p[0], buf, sizeof buf);
            err = errno;
        });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, kCallerErrno);
    close(p[0]);
    close(p[1]);
}

TEST_F(ProcInterruptTest, WriteRetriesAfterAnInterruption) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // Fill the pipe to the last byte so the next write blocks.
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    char block[4096] = {};
    while (write(p[1], block, sizeof block) > 0) {
    }
    while (write(p[1], block, 1) > 0) {
    }
    fcntl(p[1], F_SETFL, 0);
    auto drain = [&] {
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        while (read(p[0], block, sizeof block) > 0) {
        }
    };
    ssize_t got = 0;
    int err = 0;
    Run(SYS_write, 1, drain,
        [&] {
            errno = kCallerErrno;
            got = VORNProcWrite(p[1], "x", 1);
            err = errno;
        });
    EXPECT_EQ(got, 1);
    EXPECT_EQ(err, kCallerErrno);
    close(p[0]);
    close(p[1]);
}

TEST_F(ProcInterruptTest, FgetsRetriesAfterAnInterruption) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    FILE *stream = fdopen(p[0], "r");
    ASSERT_NE(stream, nullptr);
    char buf[16] = "";
    char *got = nullptr;
    int err = 0;
    Run(SYS_read, 2, [&] { (void)!write(p[1], "line\n", 5); },
        [&] {
            errno = kCallerErrno;
            got = VORNProcFgets(buf, sizeof buf, stream);
            err = errno;
        });
    EXPECT_EQ(got, buf);
    EXPECT_STREQ(buf, "line\n");
    EXPECT_EQ(err, kCallerErrno);

    Run(SYS_read, 3, [&] { (void)!write(p[1], "late\n", 5); },
        [&] {
            errno = kCallerErrno;
            got = VORNProcFgets(buf, sizeof buf, stream);
            err = errno;
        });
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(err, kCallerErrno);
    fclose(stream);
    close(p[1]);
}

}  // namespace
