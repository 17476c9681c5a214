#include <stdio.h>
#include <unistd.h>

#include <string>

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
