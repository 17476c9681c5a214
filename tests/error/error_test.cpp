#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox_test.h"
#include "test_util.h"
#include "tarqsdk/error.h"

namespace {

std::string Formatted() {
    char text[128];
    snprintf(text, sizeof text, "[0x%04X %s:%d]", VORNErrorCodeGet(), VORNErrorFileGet(), VORNErrorLineGet());
    return text;
}

TEST(LastErrorTest, IsEmptyBeforeTheFirstFailure) {
    // A re-executed child starts with the process's record untouched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool empty = VORNErrorCodeGet() == 0 && VORNErrorFileGet() == nullptr && VORNErrorLineGet() == 0;
            _exit(empty ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LastErrorTest, HoldsTheLatestFailureWhole) {
    VORNErrorSet(VORN_ERR_OPEN_FAILED, "first_file", 10);
    VORNErrorSet(VORN_ERR_KEY_NOT_FOUND, "second_file", 20);
    EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_KEY_NOT_FOUND);
    EXPECT_STREQ(VORNErrorFileGet(), "second_file");
    EXPECT_EQ(VORNErrorLineGet(), 20);
}

TEST(LastErrorTest, SurvivesALaterSuccess) {
    tarqtest::RunSandboxed({}, [] {
        VORNErrorSet(VORN_ERR_BAD_PARAMETER, "earlier", 7);
        ASSERT_EQ(VORNErrorLogSet("/tmp/ok.log", "fine"), 0);
        EXPECT_EQ(Formatted(), "[0x0D00 earlier:7]");
    });
}

TEST(LastErrorTest, PrintsFourUpperCaseDigits) {
    VORNErrorSet(VORN_ERR_KEY_NOT_FOUND, "f", 1);
    EXPECT_EQ(Formatted(), "[0x2000 f:1]");
    VORNErrorSet(VORN_ERR_BUFFER_TOO_SMALL, "f", 1);
    EXPECT_EQ(Formatted(), "[0x0100 f:1]");
}

// The failures the threads below record, each its own code, file and line.
struct Failure {
    int code;
    const char *file;
    int line;
};
const Failure kFailures[] = {{VORN_ERR_OPEN_FAILED, "thread_one", 11},
                             {VORN_ERR_READ_FAILED, "thread_two", 22},
                             {VORN_ERR_WRITE_FAILED, "thread_three", 33},
                             {VORN_ERR_KEY_NOT_FOUND, "thread_four", 44}};

// Whether the record holds one of kFailures whole.
bool RecordIsOneFailure() {
    for (const Failure &f : kFailures) {
        if (VORNErrorCodeGet() == f.code && VORNErrorFileGet() == f.file && VORNErrorLineGet() == f.line) return true;
    }
    return false;
}

// Threads failing over and over at the same time, round after round, until
// told to stop: the last failures of a round overlap, and still the record
// then holds one of them, never the code of one with the file or line of
// another.
TEST(LastErrorTest, ThreadsFailingAtOnceLeaveOneWholeFailure) {
    constexpr int kRounds = 2000;
    constexpr size_t kThreads = std::size(kFailures);
    std::barrier start(kThreads + 1), done(kThreads + 1);
    std::atomic<bool> stop{false};
    std::atomic<size_t> running{0};
    std::vector<std::thread> threads;
    for (const Failure &f : kFailures) {
        threads.emplace_back([&, f] {
            for (int round = 0; round < kRounds; ++round) {
                start.arrive_and_wait();
                running.fetch_add(1);
                while (!stop.load(std::memory_order_relaxed)) VORNErrorSet(f.code, f.file, f.line);
                done.arrive_and_wait();
            }
        });
    }
    int mixed = 0;
    for (int round = 0; round < kRounds; ++round) {
        stop = false;
        running = 0;
        start.arrive_and_wait();
        while (running.load() < kThreads) {
        }
        stop = true;
        done.arrive_and_wait();
        if (!RecordIsOneFailure()) ++mixed;
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(mixed, 0) << "rounds that left a mixed record";
}

// A child forked while another thread records a failure, and so holds the
// record's lock, can still record and read its own. Each child gives up on
// an alarm, so a lock it inherited held fails the test instead of hanging it.
TEST(LastErrorTest, AChildForkedWhileAnotherThreadRecordsCanRecord) {
    constexpr int kForks = 300;
    std::atomic<bool> stop{false};
    std::thread recorder([&stop] {
        while (!stop.load(std::memory_order_relaxed)) VORNErrorSet(VORN_ERR_OPEN_FAILED, "recorder", 1);
    });
    int hung = 0, failed = 0;
    for (int i = 0; i < kForks && hung == 0 && failed == 0; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(10);
            VORNErrorSet(VORN_ERR_BAD_PARAMETER, "child", 7);
            const bool own = VORNErrorCodeGet() == VORN_ERR_BAD_PARAMETER &&
                             strcmp(VORNErrorFileGet(), "child") == 0 && VORNErrorLineGet() == 7;
            _exit(own ? 0 : 1);
        }
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << strerror(errno);
            break;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++hung;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    stop = true;
    recorder.join();
    EXPECT_EQ(hung, 0) << "a child waited for the record's lock";
    EXPECT_EQ(failed, 0) << "a child ended otherwise than with its own failure recorded";
}

TEST(ErrorLogSetTest, AppendsLinesAndCreatesTheFile) {
    tarqtest::RunSandboxed({}, [] {
        umask(022);
        ASSERT_EQ(VORNErrorLogSet("/var/log/new.log", "first line"), 0);
        ASSERT_EQ(VORNErrorLogSet("/var/log/new.log", ""), 0);
        // The text is written as it stands, never used as a format.
        ASSERT_EQ(VORNErrorLogSet("/var/log/new.log", "100% %s done"), 0);
        EXPECT_EQ(tarqtest::ReadFileText("/var/log/new.log"), "first line\n\n100% %s done\n");
        struct stat st;
        ASSERT_EQ(stat("/var/log/new.log", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    });
}

TEST(ErrorLogSetTest, KeepsWhatTheFileHeld) {
    sim::Scenario s;
    s.files.push_back({"/var/log/old.log", "kept\n"});
    tarqtest::RunSandboxed(s, [] {
        ASSERT_EQ(VORNErrorLogSet("/var/log/old.log", "added"), 0);
        EXPECT_EQ(tarqtest::ReadFileText("/var/log/old.log"), "kept\nadded\n");
    });
}

TEST(ErrorLogSetTest, RefusesAndReportsFailures) {
    tarqtest::RunSandboxed({}, [] {
        EXPECT_EQ(VORNErrorLogSet(nullptr, "x"), -1);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER);
        EXPECT_STREQ(VORNErrorFileGet(), "error_log_set");
        EXPECT_EQ(VORNErrorLogSet("/tmp/x.log", nullptr), -1);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_BAD_PARAMETER);

        EXPECT_EQ(VORNErrorLogSet("/tmp/missing/x.log", "x"), -1);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_OPEN_FAILED);
        EXPECT_NE(access("/tmp/missing", F_OK), 0);

        // A device that is always full: the line never reaches it, and the
        // caller must hear of it.
        EXPECT_EQ(VORNErrorLogSet("/dev/full", "lost"), -1);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_WRITE_FAILED);
    });
}

TEST(ErrorLogSetTest, ReportsAFullFileSystem) {
    sim::Scenario s;
    s.volumes.push_back({"/volume1", 64 * 1024});
    tarqtest::RunSandboxed(s, [] {
        ASSERT_EQ(VORNErrorLogSet("/volume1/u.log", "before"), 0);
        // Fill the volume to the last byte.
        int fd = open("/volume1/filler", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        char block[4096] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
        std::string big(8192, 'x');
        EXPECT_EQ(VORNErrorLogSet("/volume1/u.log", big.c_str()), -1);
        EXPECT_EQ(VORNErrorCodeGet(), VORN_ERR_WRITE_FAILED);
        EXPECT_EQ(tarqtest::ReadFileText("/volume1/u.log").rfind("before\n", 0), 0u);
    });
}

}  // namespace
