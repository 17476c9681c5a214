#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proc_test_util.h"
#include "tarqsdk/error.h"
#include "tarqsdk/proc.h"

namespace {

// errno the caller had before each call; the calls must leave it so.
constexpr int kCallerErrno = EDOM;

std::atomic<int> gSignals{0};
void CountSignal(int) { gSignals.fetch_add(1); }

TEST(ProcRetryTest, RefusesBadArguments) {
    // A call that should have been refused must not block instead: the
    // reader's pipe is at end of file, the writer's is empty.
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    close(in[1]);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    FILE *stream = fdopen(in[0], "r");
    ASSERT_NE(stream, nullptr);
    char buf[8];
    struct Case {
        const char *what;
        std::function<bool()> call;  // true when it failed
        const char *file;
    };
    const Case cases[] = {
        {"read fd -1", [&] { return VORNProcRead(-1, buf, 1) == -1; }, "proc_read"},
        {"read NULL", [&] { return VORNProcRead(in[0], nullptr, 1) == -1; }, "proc_read"},
        {"read 0", [&] { return VORNProcRead(in[0], buf, 0) == -1; }, "proc_read"},
        {"write fd -1", [&] { return VORNProcWrite(-1, "x", 1) == -1; }, "proc_write"},
        {"write NULL", [&] { return VORNProcWrite(out[1], nullptr, 1) == -1; }, "proc_write"},
        {"write 0", [&] { return VORNProcWrite(out[1], "x", 0) == -1; }, "proc_write"},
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
    close(out[0]);
    close(out[1]);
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
    EXPECT_EQ(VORNProcRead(p[0], buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "li");
    EXPECT_EQ(errno, kCallerErrno);

    // A short read comes back as it is, not completed from what follows:
    // each read of a packet socket ends at its packet, and the end of file
    // after the second one keeps a completing read from blocking.
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s), 0);
    ASSERT_EQ(VORNProcWrite(s[1], "abc", 3), 3);
    ASSERT_EQ(VORNProcWrite(s[1], "de", 2), 2);
    shutdown(s[1], SHUT_WR);
    EXPECT_EQ(VORNProcRead(s[0], buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    close(s[0]);
    close(s[1]);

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

    // The system call the thread is in while it is off the processor; -1
    // while it runs or outside a system call.
    static long BlockedIn(pid_t tid) {
        std::string text = proctest::ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
        return text.empty() || text == "running\n" ? -1 : std::stol(text);
    }

    // Sends `interrupts` signals, each while the caller blocks in system
    // call nr; then, when the call blocks once more, release() lets it
    // finish. release() must unblock for good (data followed by end of
    // file), so that a call that wrongly blocks again cannot hang the test.
    // A call that returned first needs no release.
    void Run(long nr, int interrupts, const std::function<void()> &release, const std::function<void()> &call) {
        gSignals = 0;
        pid_t tid = gettid();
        std::atomic<bool> returned{false};
        std::thread helper([&] {
            // True once the call sleeps in nr with `signals` handled, false
            // when it returned. The count is read before the sample: a
            // handler that already ran is then behind the call sampled, while
            // a sample taken first may still show the interrupted call.
            auto sleepsInCall = [&](int signals) {
                for (;;) {
                    if (returned) return false;
                    int handled = gSignals;
                    if (handled == signals && BlockedIn(tid) == nr) return true;
                    usleep(1000);
                }
            };
            for (int i = 0; i < interrupts; ++i) {
                if (!sleepsInCall(i)) return;
                tgkill(getpid(), tid, SIGUSR1);
            }
            if (sleepsInCall(interrupts)) release();
        });
        call();
        returned = true;
        helper.join();
        EXPECT_EQ(gSignals, interrupts);
    }

private:
    struct sigaction saved_;
};

// A pipe whose writer can say its last word: the data, then end of file.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    void Finish(const char *text) {
        (void)!write(fds[1], text, strlen(text));
        close(fds[1]);
        fds[1] = -1;
    }
};

TEST_F(ProcInterruptTest, ReadRetriesTwiceAfterAnInterruption) {
    char buf[16];
    ssize_t got = 0;
    int err = 0;
    Pipe once;
    Run(SYS_read, 1, [&] { once.Finish("data"); },
        [&] {
            errno = kCallerErrno;
            got = VORNProcRead(once.fds[0], buf, sizeof buf);
            err = errno;
        });
    EXPECT_EQ(got, 4);
    EXPECT_EQ(err, kCallerErrno);

    // The third interruption ends the call.
    Pipe thrice;
    Run(SYS_read, 3, [&] { thrice.Finish("late"); },
        [&] {
            errno = kCallerErrno;
            got = VORNProcRead(thrice.fds[0], buf, sizeof buf);
            err = errno;
        });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, kCallerErrno);
}

TEST_F(ProcInterruptTest, WriteRetriesAfterAnInterruption) {
    Pipe p;
    // Fill the pipe to the last byte so the next write blocks.
    fcntl(p.fds[1], F_SETFL, O_NONBLOCK);
    char block[4096] = {};
    while (write(p.fds[1], block, sizeof block) > 0) {
    }
    while (write(p.fds[1], block, 1) > 0) {
    }
    fcntl(p.fds[1], F_SETFL, 0);
    // Room for far more than the call writes.
    auto drain = [&] {
        fcntl(p.fds[0], F_SETFL, O_NONBLOCK);
        while (read(p.fds[0], block, sizeof block) > 0) {
        }
    };
    ssize_t got = 0;
    int err = 0;
    Run(SYS_write, 1, drain,
        [&] {
            errno = kCallerErrno;
            got = VORNProcWrite(p.fds[1], "x", 1);
            err = errno;
        });
    EXPECT_EQ(got, 1);
    EXPECT_EQ(err, kCallerErrno);
}

TEST_F(ProcInterruptTest, FgetsRetriesAfterAnInterruption) {
    struct Case {
        int interrupts;
        bool line;  // whether the line is read
    };
    for (const Case c : {Case{2, true}, Case{3, false}}) {
        Pipe p;
        FILE *stream = fdopen(p.fds[0], "r");
        ASSERT_NE(stream, nullptr);
        p.fds[0] = -1;  // the stream's now
        char buf[16] = "";
        char *got = nullptr;
        int err = 0;
        Run(SYS_read, c.interrupts, [&] { p.Finish("line\n"); },
            [&] {
                errno = kCallerErrno;
                got = VORNProcFgets(buf, sizeof buf, stream);
                err = errno;
            });
        EXPECT_EQ(got, c.line ? buf : nullptr) << c.interrupts;
        if (c.line) {
            EXPECT_STREQ(buf, "line\n");
        }
        EXPECT_EQ(err, kCallerErrno) << c.interrupts;
        fclose(stream);
    }
}

// What a line-reading call leaves in the whole buffer, call after call, until
// it says end of file: "NULL" for a NULL result, else the buffer's bytes.
template <typename Read>
std::vector<std::string> Calls(const std::string &content, int size, Read read) {
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    fwrite(content.data(), 1, content.size(), f);
    rewind(f);
    std::vector<std::string> calls;
    std::vector<char> buf(size_t(size), '#');
    // A buffer of one byte never reads, so the calls are bounded.
    for (size_t i = 0; i < content.size() + 3; ++i) {
        char *got = read(buf.data(), size, f);
        calls.push_back(got == nullptr ? "NULL" : got == buf.data() ? std::string(buf.data(), buf.size()) : "other");
        if (got == nullptr) break;
    }
    fclose(f);
    return calls;
}

TEST(ProcFgetsTest, ReadsLinesAsFgetsDoes) {
    struct Case {
        std::string content;
        int size;
        std::vector<std::string> lines;  // the texts returned, then NULL
    };
    const std::vector<Case> cases = {
        {"", 8, {}},
        {"one\ntwo", 64, {"one\n", "two"}},
        {"abcdefg\n", 5, {"abcd", "efg\n"}},
        // size - 1 bytes at most: the last size that takes the line whole
        // and the first that splits it.
        {"12\n", 4, {"12\n"}},
        {"12\n", 3, {"12", "\n"}},
        {"\n\n", 2, {"\n", "\n"}},
        {std::string("a\0b\nc", 5), 16, {std::string("a\0b\n", 4), "c"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content) + " size " + std::to_string(c.size));
        errno = kCallerErrno;
        auto ours = Calls(c.content, c.size, VORNProcFgets);
        EXPECT_EQ(errno, kCallerErrno);
        ASSERT_EQ(ours.size(), c.lines.size() + 1);
        for (size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(ours[i].substr(0, c.lines[i].size() + 1), c.lines[i] + '\0') << i;
        }
        EXPECT_EQ(ours.back(), "NULL");
        // The bytes behind the terminating NUL, and the buffer at the end of
        // file, are as fgets leaves them.
        EXPECT_EQ(ours, Calls(c.content, c.size, fgets));
    }
    // Room for the NUL only: an empty text, and nothing taken.
    EXPECT_EQ(Calls("x\n", 1, VORNProcFgets), (std::vector<std::string>{std::string(1, '\0'), std::string(1, '\0'),
                                                                          std::string(1, '\0'), std::string(1, '\0'),
                                                                          std::string(1, '\0')}));
}

// A stream with no more input for now (a non-blocking pipe whose writer is
// still there) hands out the part of a line that came, as fgets does.
TEST(ProcFgetsTest, HandsOutAPartLineWhenNoMoreInputIsReady) {
    using Read = char *(*)(char *, int, FILE *);
    for (Read read : {Read(VORNProcFgets), Read(fgets)}) {
        SCOPED_TRACE(read == fgets ? "fgets" : "VORNProcFgets");
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        FILE *stream = fdopen(p[0], "r");
        ASSERT_NE(stream, nullptr);
        char buf[16];
        ASSERT_EQ(write(p[1], "part", 4), 4);
        errno = kCallerErrno;
        EXPECT_EQ(read(buf, sizeof buf, stream), buf);
        EXPECT_STREQ(buf, "part");
        strcpy(buf, "kept");
        EXPECT_EQ(read(buf, sizeof buf, stream), nullptr);
        EXPECT_STREQ(buf, "kept");
        ASSERT_EQ(write(p[1], "rest\n", 5), 5);
        EXPECT_EQ(read(buf, sizeof buf, stream), buf);
        EXPECT_STREQ(buf, "rest\n");
        if (read == VORNProcFgets) {
            EXPECT_EQ(errno, kCallerErrno);
        }
        fclose(stream);
        close(p[1]);
    }
}

// Shared with the writer child: how many signals the reader has handled and
// whether its call has returned.
struct ReaderState {
    std::atomic<int> handled;
    std::atomic<bool> returned;
};
ReaderState *gReader = nullptr;
void CountReaderSignal(int) { gReader->handled.fetch_add(1); }

// A line that reaches the reader in two parts, with signals in between: the
// writer child writes the first part, then each time the reader sleeps in
// read with the pipe drained and all earlier signals handled, signals it;
// when the reader sleeps once more (or has returned), it writes the rest.
class ProcFgetsSplitLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1 for its descriptor
        void *shared = mmap(nullptr, sizeof(ReaderState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        // cppcheck-suppress memleak ; the assertion returns only when there is no mapping
        ASSERT_NE(shared, MAP_FAILED);
        gReader = new (shared) ReaderState{};
        struct sigaction act = {};
        act.sa_handler = CountReaderSignal;
        act.sa_flags = 0;  // no SA_RESTART: the read must see EINTR
        sigemptyset(&act.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &act, &saved_), 0);
    }
    void TearDown() override {
        sigaction(SIGUSR1, &saved_, nullptr);
        munmap(gReader, sizeof(ReaderState));
        gReader = nullptr;
    }

    // Reads one line with VORNProcFgets while the writer delivers first,
    // `interrupts` signals, then rest. Hands back the result ("NULL" or the
    // text), and the stream for further reads.
    std::string ReadSplitLine(const char *first, int interrupts, const char *rest, int size, FILE **streamOut,
                              int *errOut) {
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        const pid_t reader = getpid();
        const pid_t tid = gettid();
        fflush(nullptr);
        pid_t writer = fork();
        if (writer == 0) {
            auto sleepsInRead = [&](int handled) {
                for (;;) {
                    if (gReader->returned) return false;
                    // Handled count first, then a drained pipe, then the
                    // reader asleep: that sleep is a read after both.
                    int seen = gReader->handled;
                    int queued = -1;
                    if (seen == handled && ioctl(p[0], FIONREAD, &queued) == 0 && queued == 0) {
                        std::string text = proctest::ReadFile("/proc/" + std::to_string(reader) + "/task/" +
                                                              std::to_string(tid) + "/syscall");
                        if (!text.empty() && text != "running\n" && std::stol(text) == SYS_read) return true;
                    }
                    usleep(1000);
                }
            };
            if (write(p[1], first, strlen(first)) != ssize_t(strlen(first))) _exit(2);
            for (int i = 0; i < interrupts; ++i) {
                if (!sleepsInRead(i)) break;
                tgkill(reader, tid, SIGUSR1);
            }
            sleepsInRead(interrupts);
            if (write(p[1], rest, strlen(rest)) != ssize_t(strlen(rest))) _exit(2);
            _exit(0);
        }
        EXPECT_GT(writer, 0);
        close(p[1]);
        FILE *stream = fdopen(p[0], "r");
        EXPECT_NE(stream, nullptr);
        std::vector<char> buf(size_t(size), '#');
        errno = kCallerErrno;
        char *got = VORNProcFgets(buf.data(), size, stream);
        *errOut = errno;
        gReader->returned = true;
        int status = -1;
        EXPECT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(gReader->handled, interrupts);
        *streamOut = stream;
        if (got == nullptr) return "NULL";
        return got == buf.data() ? std::string(buf.data()) : "other";
    }

private:
    struct sigaction saved_;
};

TEST_F(ProcFgetsSplitLineTest, KeepsWhatCameBeforeAnInterruption) {
    struct Case {
        int interrupts;
        int size;
        std::string line;  // what the call returns
        std::string next;  // what a further call returns
    };
    const Case cases[] = {
        {1, 64, "first-half-second-half\n", "NULL"},
        {2, 64, "first-half-second-half\n", "NULL"},
        // The limit counts what came before the interruptions.
        {1, 16, "first-half-seco", "nd-half\n"},
        // The third interruption ends the call; what follows is read on.
        {3, 64, "NULL", "second-half\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.interrupts) + " interruptions, size " + std::to_string(c.size));
        gReader->handled = 0;
        gReader->returned = false;
        FILE *stream = nullptr;
        int err = 0;
        EXPECT_EQ(ReadSplitLine("first-half-", c.interrupts, "second-half\n", c.size, &stream, &err), c.line);
        EXPECT_EQ(err, kCallerErrno);
        ASSERT_NE(stream, nullptr);
        // An interruption got past is no failure of the stream.
        EXPECT_EQ(ferror(stream) != 0, c.line == "NULL");
        char buf[64];
        errno = kCallerErrno;
        char *got = VORNProcFgets(buf, sizeof buf, stream);
        EXPECT_EQ(errno, kCallerErrno);
        EXPECT_EQ(got == nullptr ? std::string("NULL") : std::string(got), c.next);
        fclose(stream);
    }
}

}  // namespace
