#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox_test.h"
#include "test_util.h"
#include "updater.h"

namespace {

std::string Format(const char *format, const char *arg) {
    char line[256];
    int length = UPDTCommandFormat(line, sizeof line, format, arg);
    return length < 0 ? "<refused>" : std::string(line, size_t(length));
}

TEST(CommandFormatTest, LeavesPlainPathsAsTheyStand) {
    EXPECT_EQ(Format("/bin/umount -R %s", "/tmpRoot"), "/bin/umount -R /tmpRoot");
    EXPECT_EQ(Format("/bin/mkdir -p %s > /dev/null 2>&1", "/volume1/upd@te"),
              "/bin/mkdir -p /volume1/upd@te > /dev/null 2>&1");
    EXPECT_EQ(Format("100%% of %s", "x"), "100% of x");
}

TEST(CommandFormatTest, QuotesEverythingElse) {
    const std::pair<const char *, const char *> cases[] = {
        {"/volume1/my dir", "'/volume1/my dir'"},
        {"it's", "'it'\\''s'"},
        {"$(reboot)", "'$(reboot)'"},
        {"a;b", "'a;b'"},
        {"", "''"},
        {"-rf", "./-rf"},
        {"-x y", "'./-x y'"},
        {"PATH=/tmp", "'PATH=/tmp'"},
    };
    for (auto [arg, word] : cases) EXPECT_EQ(Format("cmd %s", arg), std::string("cmd ") + word) << arg;
}

TEST(CommandFormatTest, RefusesWhatItCannotFormWhole) {
    char line[16];
    EXPECT_EQ(UPDTCommandFormat(line, sizeof line, "/bin/mount %s %s", "/dev/md0", "/tmpRoot"), -1);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(UPDTCommandFormat(line, sizeof line, "%d", 1), -1);
    EXPECT_EQ(UPDTCommandFormat(line, sizeof line, "%s", nullptr), -1);
}

// The buffer holds the line and its terminating NUL: a line one shorter than
// the buffer fits, one as long as the buffer does not. The lengths count the
// quotes and the "./" the formatter adds, which the bare arguments would not
// reach. The buffers are exactly as large as said, so a write past them shows.
TEST(CommandFormatTest, TheLineAndItsNulFillTheBufferAtMost) {
    constexpr size_t kSize = 16;
    struct Case {
        const char *arg;
        const char *line;  // as the shell gets it: kSize - 1 long fits, kSize long is refused
    } cases[] = {
        {"aaaa bbb", "echo 'aaaa bbb'"},  {"aaaa bbbb", "echo 'aaaa bbbb'"},
        {"it's!", "echo 'it'\\''s!'"},    {"it's!!", "echo 'it'\\''s!!'"},
        {"-abcdefg", "echo ./-abcdefg"},  {"-abcdefgh", "echo ./-abcdefgh"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const size_t length = strlen(c.line);
        ASSERT_TRUE(length == kSize - 1 || length == kSize);
        std::vector<char> buf(kSize, 'x');
        if (length < kSize) {
            EXPECT_EQ(UPDTCommandFormat(buf.data(), int(kSize), "echo %s", c.arg), int(length));
            EXPECT_STREQ(buf.data(), c.line);
        } else {
            EXPECT_EQ(UPDTCommandFormat(buf.data(), int(kSize), "echo %s", c.arg), -1);
            EXPECT_STREQ(buf.data(), "");
        }
    }
}

// Whatever a path holds, the shell hands the program that one path: no
// command, option or redirection can come out of it.
TEST(CommandFormatTest, TheShellGivesBackEachArgumentWhole) {
    tarqtest::RunSandboxed({}, [] {
        const char *hostile[] = {"; touch /tmp/ran", "A=1", "$(touch /tmp/ran)", "`touch /tmp/ran`", "a'b\"c",
                                 "x > /tmp/ran", "line\nbreak", "-n", "*", "~root"};
        for (const char *arg : hostile) {
            char command[512];
            ASSERT_GE(UPDTCommandFormat(command, sizeof command, "printf '%%s' %s > /tmp/word", arg), 0);
            // NOLINTNEXTLINE(cert-env33-c): the shell is what the quoting is tested against
            ASSERT_EQ(system(command), 0) << command;
            std::string expected = arg[0] == '-' ? std::string("./") + arg : arg;
            EXPECT_EQ(tarqtest::ReadFileText("/tmp/word"), expected) << command;
        }
        EXPECT_NE(access("/tmp/ran", F_OK), 0);
    });
}

}  // namespace

// The patch and the volumes may hold anything under a name the program reads:
// only a regular file of its own passes, and nothing blocks on a FIFO.
TEST(PatchFileTest, AdmitsOnlyARegularFileItself) {
    char dir[] = "/tmp/patch_file_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = dir;
    {
        FILE *file = fopen((base + "/regular").c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs("image", file);
        fclose(file);
    }
    ASSERT_EQ(symlink("regular", (base + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((base + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((base + "/dir").c_str(), 0700), 0);
    const std::pair<const char *, bool> cases[] = {
        {"regular", true}, {"link", false}, {"fifo", false}, {"dir", false}, {"missing", false},
    };
    for (auto [name, admitted] : cases) {
        const std::string path = base + "/" + name;
        EXPECT_EQ(UPDTIsRegularFile(path.c_str()), admitted ? 1 : 0) << name;
        int fd = UPDTOpenRegularFile(path.c_str(), O_RDONLY);
        EXPECT_EQ(fd >= 0, admitted) << name;
        if (fd >= 0) {
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads must wait for data as usual";
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            char buf[8] = "";
            EXPECT_EQ(read(fd, buf, sizeof buf), 5);
            close(fd);
        }
    }
    EXPECT_EQ(UPDTIsRegularFile(nullptr), 0);
    for (const char *name : {"regular", "link", "fifo"}) unlink((base + "/" + name).c_str());
    rmdir((base + "/dir").c_str());
    rmdir(dir);
}
