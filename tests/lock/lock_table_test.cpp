/*
 * Tests the per-thread file lock table, which VORNFileLockTableGet creates on first use and keeps
 * under the pthread key gFileLockTableKey. Each test runs its body in a fresh thread, so it starts
 * with no table. OpenRow fills rows by hand the way the lock operations would. The tests then
 * watch what VORNFileLockTableCloseAll, VORNFileLockTableFree, the thread's exit and a fork do to
 * the rows' streams and counters. Descriptors are checked with fcntl. Where a test runs in the
 * sandbox, the syslog lines it captures can be inspected afterwards.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sandbox_test.h"
#include "tarqsdk/error.h"
#include "tarqsdk/lock.h"

// Reading the key directly shows whether a thread has a table without making one, which calling
// VORNFileLockTableGet would do.
extern "C" pthread_key_t gFileLockTableKey;

namespace {

// fcntl fails with EBADF only for a descriptor that is not open; any other failure counts as open.
// For a stream closed by the table, fcntl returns -1 with EBADF, so the result is false.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Puts an open lock file into a row, as the lock operations would, and
// hands back its descriptor.
int OpenRow(FILE_LOCK_ENTRY &row) {
    // The return values are ignored, so directories left over from an earlier call (EEXIST) are
    // fine; they must exist for fopen to create the file.
    mkdir("/run/tarqsdk", 0755);
    mkdir("/run/tarqsdk/lock", 0755);
    // Mode "a+" creates a missing lock file and never truncates an existing one.
    row.stream = fopen(row.path, "a+");
    EXPECT_NE(row.stream, nullptr) << row.path;
    // Gives -1 when fopen failed, after the expectation above has already recorded the failure.
    return row.stream ? fileno(row.stream) : -1;
}

// Joining waits for the thread to terminate, and the key's destructor runs before that. A test can
// therefore check right after this call what the thread's end did to its table.
void RunInThread(const std::function<void()> &body) { std::thread(body).join(); }

// The fresh table's rows must match kRows in order, with no stream open and both counters at zero.
TEST(FileLockTableTest, FreshTableListsTheLockFilesInTableOrder) {
    struct Row {
        const char *name;
        uint32_t mask;
    };
    // One entry per regular row, in table order; the end row after them is checked separately.
    constexpr Row kRows[VORN_LOCK_TABLE_ROWS] = {
        {"lock_tarqinfo", 0x00000800},    {"lock_pw", 0x00000010},          {"lock_gr", 0x00000020},
        {"lock_rc", 0x00000080},          {"lock_host", 0x00000100},        {"lock_smb", 0x00000040},
        {"lock_exports", 0x00000200},     {"lock_nw", 0x00000400},          {"lock_apple", 0x00001000},
        {"lock_snmp", 0x00002000},        {"lock_win", 0x00004000},         {"lock_tapebkp", 0x00008000},
        {"lock_connect", 0x00010000},     {"lock_usbidmap", 0x00020000},    {"lock_duseruid", 0x00040000},
        {"lock_dusergid", 0x00080000},    {"lock_fstab", 0x00100000},       {"lock_hotswap", 0x00200000},
        {"lock_space", 0x00400000},       {"lock_ttys1", 0x00800000},       {"lock_srvmgr", 0x01000000},
        {"lock_tarqmount", 0x02000000},   {"lock_lunbkptask", 0x04000000},  {"lock_lunbkp_env", 0x08000000},
        {"lock_pkg", 0x10000000},         {"lock_ftp_currlog", 0x20000000}, {"lock_sshd_refernce", 0x40000000},
        {"lock_sftp_currlog", 0x80000000},
    };
    // Run in a new thread so the table checked is the one created by this first
    // VORNFileLockTableGet.
    RunInThread([&] {
        FILE_LOCK_TABLE *table = VORNFileLockTableGet();
        ASSERT_NE(table, nullptr);
        for (int i = 0; i < VORN_LOCK_TABLE_ROWS; ++i) {
            const FILE_LOCK_ENTRY &row = table->rows[i];
            EXPECT_EQ(std::string(row.path), std::string("/run/tarqsdk/lock/") + kRows[i].name) << "row " << i;
            EXPECT_EQ(row.mask, kRows[i].mask) << "row " << i;
            EXPECT_EQ(row.stream, nullptr);
            EXPECT_EQ(row.counter1, 0);
            EXPECT_EQ(row.counter2, 0);
        }
        // The table holds one row past VORN_LOCK_TABLE_ROWS as its end: mask 0, an empty path that
        // is still not null, and no stream.
        const FILE_LOCK_ENTRY &end = table->rows[VORN_LOCK_TABLE_ROWS];
        EXPECT_EQ(end.mask, 0u);
        ASSERT_NE(end.path, nullptr);
        EXPECT_STREQ(end.path, "");
        EXPECT_EQ(end.stream, nullptr);
    });
}

// Two threads alive at the same time get distinct tables, and a second call in one thread returns
// the same table.
TEST(FileLockTableTest, EachThreadKeepsATableOfItsOwn) {
    RunInThread([] {
        EXPECT_EQ(pthread_getspecific(gFileLockTableKey), nullptr);
        FILE_LOCK_TABLE *mine = VORNFileLockTableGet();
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(VORNFileLockTableGet(), mine);
        // A marker value; the inner thread reading 0 proves it is not looking at this table.
        mine->rows[0].counter1 = 7;
        // Started while this thread's table is alive, so an address cannot
        // simply be reused.
        FILE_LOCK_TABLE *other = nullptr;
        RunInThread([&] {
            other = VORNFileLockTableGet();
            ASSERT_NE(other, nullptr);
            EXPECT_EQ(other->rows[0].counter1, 0);
        });
        EXPECT_NE(other, mine);
        // The outer thread's own table kept the marker after the inner thread ended.
        EXPECT_EQ(VORNFileLockTableGet()->rows[0].counter1, 7);
    });
}

// Closing every row closes its stream, resets counter1 to 0 and leaves counter2 unchanged.
TEST(FileLockTableTest, CloseAllClosesEveryRowAndKeepsCounter2) {
    auto outcome = tarqtest::RunSandboxed({}, [] {
        RunInThread([] {
            // A thread without a table gets one.
            ASSERT_EQ(pthread_getspecific(gFileLockTableKey), nullptr);
            // On a thread without a table the call creates one and, with nothing open, reports
            // success.
            ASSERT_EQ(VORNFileLockTableCloseAll(), 0);
            auto *table = static_cast<FILE_LOCK_TABLE *>(pthread_getspecific(gFileLockTableKey));
            ASSERT_NE(table, nullptr);
            EXPECT_EQ(VORNFileLockTableGet(), table);

            // The first, a middle and the last row, so a loop that stops short or starts late
            // would leave one open.
            std::vector<int> fds = {OpenRow(table->rows[0]), OpenRow(table->rows[5]),
                                    OpenRow(table->rows[VORN_LOCK_TABLE_ROWS - 1])};
            // Every row gets nonzero counters, including rows without a stream, to show the reset
            // does not depend on an open stream.
            for (int i = 0; i < VORN_LOCK_TABLE_ROWS; ++i) {
                table->rows[i].counter1 = 3;
                table->rows[i].counter2 = 4;
            }
            EXPECT_EQ(VORNFileLockTableCloseAll(), 0);
            for (int fd : fds) EXPECT_FALSE(IsOpen(fd)) << fd;
            for (int i = 0; i < VORN_LOCK_TABLE_ROWS; ++i) {
                EXPECT_EQ(table->rows[i].stream, nullptr) << i;
                EXPECT_EQ(table->rows[i].counter1, 0) << i;
                EXPECT_EQ(table->rows[i].counter2, 4) << i;
            }
        });
    });
    // Successful closes write nothing to the log.
    EXPECT_TRUE(outcome.syslog.empty()) << outcome.Describe();
}

TEST(FileLockTableTest, CloseAllReportsAFailedCloseAndGoesOn) {
    tarqtest::RunSandboxed({}, [] {
        RunInThread([] {
            FILE_LOCK_TABLE *table = VORNFileLockTableGet();
            ASSERT_NE(table, nullptr);
            // Output still buffered for a full device makes its close fail.
            table->rows[1].stream = fopen("/dev/full", "w");
            ASSERT_NE(table->rows[1].stream, nullptr);
            // The text stays in the stream's buffer; flushing it to /dev/full on close fails, so
            // fclose reports an error.
            fputs("pending", table->rows[1].stream);
            int failing = fileno(table->rows[1].stream);
            int later = OpenRow(table->rows[2]);

            // The failure gives -1, yet row 2, after the failing row, is still closed and cleared:
            // the loop does not stop at the first error.
            EXPECT_EQ(VORNFileLockTableCloseAll(), -1);
            EXPECT_EQ(table->rows[1].stream, nullptr);
            EXPECT_EQ(table->rows[2].stream, nullptr);
            EXPECT_FALSE(IsOpen(failing));
            EXPECT_FALSE(IsOpen(later));
            // Nothing is left to fail a second time.
            EXPECT_EQ(VORNFileLockTableCloseAll(), 0);
        });
    });
}

// Rows with open streams are closed by the key's destructor when the thread ends, without any
// explicit call.
TEST(FileLockTableTest, ThreadEndClosesItsLockFiles) {
    tarqtest::RunSandboxed({}, [] {
        std::vector<int> fds;
        int kept = -1;
        RunInThread([&] {
            FILE_LOCK_TABLE *table = VORNFileLockTableGet();
            ASSERT_NE(table, nullptr);
            // Rows 0, 13 and the last, 27, of the 28 rows in kRows.
            fds = {OpenRow(table->rows[0]), OpenRow(table->rows[13]), OpenRow(table->rows[27])};
            // A stream outside the table is not the table's to close.
            kept = open("/tmp/outside", O_RDWR | O_CREAT, 0644);
        });
        // The descriptors were recorded inside the thread; by now it has ended and its destructor
        // has run.
        ASSERT_EQ(fds.size(), 3u);
        for (int fd : fds) EXPECT_FALSE(IsOpen(fd)) << fd;
        EXPECT_TRUE(IsOpen(kept));
        close(kept);
    });
}

// After VORNFileLockTableFree on the thread's own table, the key slot is empty, so the thread's
// end has nothing left to free.
TEST(FileLockTableTest, FreeingTheOwnTableLeavesNothingForTheThreadEnd) {
    tarqtest::RunSandboxed({}, [] {
        RunInThread([] {
            // A null table is passed first; the test then goes on as though nothing happened.
            VORNFileLockTableFree(nullptr);
            FILE_LOCK_TABLE *table = VORNFileLockTableGet();
            ASSERT_NE(table, nullptr);
            int fd = OpenRow(table->rows[4]);
            VORNFileLockTableFree(table);
            EXPECT_FALSE(IsOpen(fd));
            // The slot is cleared as well as the table freed; a stale pointer left here would be
            // freed again at the thread's end.
            EXPECT_EQ(pthread_getspecific(gFileLockTableKey), nullptr);
            // A new table is made on demand and freed once when the thread
            // ends (the sanitizer build catches a second free).
            FILE_LOCK_TABLE *again = VORNFileLockTableGet();
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(again->rows[4].stream, nullptr);
        });
    });
}

// Forks from the current thread; the child answers through its exit code
// whether every check held, the parent gets that code.
int ForkAndCheck(const std::function<bool()> &inChild) {
    // Flushes all stdio buffers so output still pending is not written once by the parent and
    // again by the child.
    fflush(nullptr);
    pid_t pid = fork();
    // _exit skips atexit handlers and stdio flushing, so the child does not run the test
    // framework's teardown or repeat buffered output.
    if (pid == 0) _exit(inChild() ? 0 : 1);
    int status = 0;
    // -1 covers a failed fork, a failed wait and a child that did not exit normally; otherwise the
    // result is the child's 0 or 1.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// In a child forked from a thread with a table, the table is at the same address, but its streams
// are closed and all counters are zero.
TEST(FileLockTableTest, ForkChildStartsWithItsLockFilesClosed) {
    tarqtest::RunSandboxed({}, [] {
        RunInThread([] {
            FILE_LOCK_TABLE *table = VORNFileLockTableGet();
            ASSERT_NE(table, nullptr);
            std::vector<int> rows = {1, 19};
            std::vector<int> fds;
            std::vector<FILE *> streams;
            for (int r : rows) {
                fds.push_back(OpenRow(table->rows[r]));
                streams.push_back(table->rows[r].stream);
            }
            for (int i = 0; i < VORN_LOCK_TABLE_ROWS; ++i) {
                // Distinct values per row make a reset visible in the child and a leak of that
                // reset into the parent equally visible.
                table->rows[i].counter1 = i + 1;
                table->rows[i].counter2 = 100 + i;
            }

            int code = ForkAndCheck([&] {
                // The child sees the forking thread's key value, so the table pointer is the same;
                // unlike CloseAll, counter2 is zeroed too.
                bool ok = pthread_getspecific(gFileLockTableKey) == table;
                for (int fd : fds) ok = ok && !IsOpen(fd);
                for (int i = 0; i < VORN_LOCK_TABLE_ROWS; ++i) {
                    const FILE_LOCK_ENTRY &row = table->rows[i];
                    ok = ok && row.stream == nullptr && row.counter1 == 0 && row.counter2 == 0;
                }
                return ok;
            });
            // 0 means every check in the child held; 1 means one failed; -1 means the fork or the
            // wait went wrong.
            EXPECT_EQ(code, 0);

            // The parent's rows are as they were.
            for (size_t k = 0; k < rows.size(); ++k) {
                EXPECT_EQ(table->rows[rows[k]].stream, streams[k]);
                EXPECT_TRUE(IsOpen(fds[k]));
            }
            for (int i = 0; i < VORN_LOCK_TABLE_ROWS; ++i) {
                EXPECT_EQ(table->rows[i].counter1, i + 1);
                EXPECT_EQ(table->rows[i].counter2, 100 + i);
            }
            // Closes the parent's streams explicitly before the thread ends.
            EXPECT_EQ(VORNFileLockTableCloseAll(), 0);
        });
    });
}

// Forking from a thread that never made a table leaves the child without one as well.
TEST(FileLockTableTest, ForkFromAThreadWithoutTableMakesNone) {
    tarqtest::RunSandboxed({}, [] {
        RunInThread([] {
            ASSERT_EQ(pthread_getspecific(gFileLockTableKey), nullptr);
            EXPECT_EQ(ForkAndCheck([] { return pthread_getspecific(gFileLockTableKey) == nullptr; }), 0);
        });
    });
}

}  // namespace
