#include <dirent.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox_test.h"
#include "seccomp_filter.h"
#include "test_util.h"
#include "tarqsdk/error.h"
#include "tarqsdk/file.h"

namespace {

using tarqtest::HasLogMatching;

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void ExpectRecorded(int code, const char *file) {
    EXPECT_EQ(VORNErrorCodeGet(), code);
    EXPECT_STREQ(VORNErrorFileGet(), file);
}

// Fills the file system that holds dir to its last byte.
void Fill(const std::string &dir) {
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    while (write(fd, block, 1) > 0) {
    }
    close(fd);
}

constexpr char kSentinel[] = "untouched";

struct GetCase {
    const char *name;
    std::string content;
    const char *key;
    int flags;
    int size;
    int result;
    std::string value;  // what buf holds afterwards
    int code;           // recorded code when the result is 0 or -1
};

TEST(FileGetKeyValueTest, ReadsValuesAsTheFormatSays) {
    const std::vector<GetCase> cases = {
        {"first match wins", "a=1\na=22\n", "a", 0, 64, 2, "1", 0},
        {"last match wins", "a=1\na=22\n", "a", VORN_KV_LAST_MATCH, 64, 3, "22", 0},
        {"equals and nothing", "k=\nk=5\n", "k", 0, 64, 0, kSentinel, VORN_ERR_KEY_NOT_FOUND},
        {"bare key", "k\nk=5\n", "k", 0, 64, 0, kSentinel, VORN_ERR_KEY_NOT_FOUND},
        {"equals at the end of the file", "k=", "k", 0, 64, 0, kSentinel, VORN_ERR_KEY_NOT_FOUND},
        {"absent key", "a=1\n", "k", 0, 64, 0, kSentinel, VORN_ERR_KEY_NOT_FOUND},
        {"empty file", "", "k", 0, 64, 0, kSentinel, VORN_ERR_KEY_NOT_FOUND},
        {"blanks only", "k=   \n", "k", 0, 64, 1, "", 0},
        {"two quotes", "k=\"\"\n", "k", 0, 64, 1, "", 0},
        {"quoted with blanks", "k=\" a b \"\n", "k", 0, 64, 6, " a b ", 0},
        {"blanks everywhere", "  model \t=  ds412 \t\r\n", "model", 0, 64, 6, "ds412", 0},
        {"no newline at the end", "x=1\nk=last", "k", 0, 64, 5, "last", 0},
        {"equals inside the value", "k==v=w\n", "k", 0, 64, 5, "=v=w", 0},
        {"leading equals", "==k=v\n", "k", 0, 64, 2, "v", 0},
        {"case counts", "Key=1\n", "key", 0, 64, 0, kSentinel, VORN_ERR_KEY_NOT_FOUND},
        // Only the comment rule keeps these lines from matching: their key
        // texts are the keys asked for.
        {"hash comment", "#k=1\n", "#k", 0, 64, 0, kSentinel, VORN_ERR_KEY_NOT_FOUND},
        {"semicolon comment", ";k=2\n", ";k", 0, 64, 0, kSentinel, VORN_ERR_KEY_NOT_FOUND},
        {"comment before the key", ";k=2\n ;k=3\n", ";k", 0, 64, 2, "3", 0},
        {"indented hash is a key", " #k=2\n", "#k", 0, 64, 2, "2", 0},
        {"exact fit", "k=123456789\n", "k", 0, 10, 10, "123456789", 0},
        {"one byte short", "k=123456789\n", "k", 0, 9, -1, kSentinel, VORN_ERR_BUFFER_TOO_SMALL},
        // A later matching line without a value makes the key absent, and
        // a value that does not fit is refused whatever came before it.
        {"last match without value", "k=1\nk=\n", "k", VORN_KV_LAST_MATCH, 64, 0, kSentinel,
         VORN_ERR_KEY_NOT_FOUND},
        {"last match bare key", "k=1\nk\n", "k", VORN_KV_LAST_MATCH, 64, 0, kSentinel, VORN_ERR_KEY_NOT_FOUND},
        {"last match after no value", "k=\nk=5\n", "k", VORN_KV_LAST_MATCH, 64, 2, "5", 0},
        {"last match too long", "k=1\nk=22\n", "k", VORN_KV_LAST_MATCH, 2, -1, kSentinel,
         VORN_ERR_BUFFER_TOO_SMALL},
    };
    sim::Scenario s;
    for (size_t i = 0; i < cases.size(); ++i) {
        s.files.push_back({"/tmp/case" + std::to_string(i), cases[i].content});
    }
    tarqtest::RunSandboxed(s, [&] {
        for (size_t i = 0; i < cases.size(); ++i) {
            const GetCase &c = cases[i];
            std::string path = "/tmp/case" + std::to_string(i);
            char buf[64];
            memcpy(buf, kSentinel, sizeof kSentinel);
            VORNErrorSet(0, nullptr, 0);
            EXPECT_EQ(VORNFileGetKeyValue(path.c_str(), c.key, buf, c.size, c.flags), c.result) << c.name;
            EXPECT_EQ(std::string(buf), c.value) << c.name;
            if (c.result <= 0) ExpectRecorded(c.code, "file_get_key_value");
        }
    });
}

TEST(FileGetKeyValueTest, AnswersLengthQueriesAndRefusesBadCalls) {
    std::string longValue(10000, 'v');
    sim::Scenario s;
    s.files.push_back({"/tmp/k.conf", "short=123456789\nlong=" + longValue + "\n"});
    tarqtest::RunSandboxed(s, [&] {
        EXPECT_EQ(VORNFileGetKeyValue("/tmp/k.conf", "short", nullptr, 0, 0), 10);
        EXPECT_EQ(VORNFileGetKeyValue("/tmp/k.conf", "long", nullptr, 0, 0), 10001);
        std::vector<char> big(10001);
        EXPECT_EQ(VORNFileGetKeyValue("/tmp/k.conf", "long", big.data(), int(big.size()), 0), 10001);
        EXPECT_EQ(std::string(big.data()), longValue);
        EXPECT_EQ(VORNFileGetKeyValue("/tmp/k.conf", "none", nullptr, 0, 0), 0);
        ExpectRecorded(VORN_ERR_KEY_NOT_FOUND, "file_get_key_value");

        char buf[8] = "x";
        EXPECT_EQ(VORNFileGetKeyValue(nullptr, "short", buf, 8, 0), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_get_key_value");
        EXPECT_EQ(VORNFileGetKeyValue("/tmp/k.conf", nullptr, buf, 8, 0), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_get_key_value");
        EXPECT_EQ(VORNFileGetKeyValue("/tmp/k.conf", "short", buf, 8, -1), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_get_key_value");
        EXPECT_EQ(VORNFileGetKeyValue("/tmp/k.conf", "short", nullptr, 8, 0), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_get_key_value");
        EXPECT_EQ(VORNFileGetKeyValue("/tmp/missing.conf", "short", buf, 8, 0), -1);
        ExpectRecorded(VORN_ERR_OPEN_FAILED, "file_get_key_value");
        EXPECT_STREQ(buf, "x");
    });
}

TEST(FileSetKeyValueTest, CreatesAMissingFileWithOneLine) {
    tarqtest::RunSandboxed({}, [] {
        umask(022);
        EXPECT_EQ(VORNFileSetKeyValue("/tmp/new.conf", "extramsg", "hello world", nullptr), 1);
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/new.conf"), "extramsg=hello world\n");
        struct stat st;
        ASSERT_EQ(stat("/tmp/new.conf", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);

        EXPECT_EQ(VORNFileSetKeyValue("/tmp/quoted.conf", "k", "v", "%s=\"%s\"\n"), 1);
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/quoted.conf"), "k=\"v\"\n");

        EXPECT_EQ(VORNFileSetKeyValue("/tmp/no/such/dir.conf", "k", "v", nullptr), -1);
        ExpectRecorded(VORN_ERR_OPEN_FAILED, "file_set_key_value");
        EXPECT_FALSE(Exists("/tmp/no"));
    });
}

struct SetCase {
    const char *name;
    std::string before;
    const char *key;
    std::string after;
};

TEST(FileSetKeyValueTest, RewritesTheFirstOccurrenceAndKeepsEverythingElse) {
    const std::vector<SetCase> cases = {
        {"first kept, second dropped", "# head\nfoo=1\nkey=old\n;c=x\nkey=dup\r\nbar = 2 \n\n",
         "key", "# head\nfoo=1\nkey=new value\n;c=x\nbar = 2 \n\n"},
        {"blanks of the key kept", "  key =old\n", "key", "  key =new value\n"},
        {"last line without newline", "a=1\nkey=old", "key", "a=1\nkey=new value\n"},
        {"new key after an open last line", "a=1", "key", "a=1\nkey=new value\n"},
        {"new key after a newline", "a=1\n", "key", "a=1\nkey=new value\n"},
        {"new key after an empty last line", "a=1\n\n", "key", "a=1\n\nkey=new value\n"},
        {"new key in an empty file", "", "key", "key=new value\n"},
        {"case counts", "Key=1\n", "key", "Key=1\nkey=new value\n"},
        // The comment lines stay, and the key gets a line of its own.
        {"hash comment is no key", "#key=1\n", "#key", "#key=1\n#key=new value\n"},
        {"semicolon comment is no key", ";k=2\n", ";k", ";k=2\n;k=new value\n"},
        {"indented hash is a key", " #key=1\n", "#key", " #key=new value\n"},
        // A matching line without "=" keeps its key text but not its line
        // end, which would otherwise split the new line in two.
        {"bare key", "key\nb=2\n", "key", "key=new value\nb=2\n"},
        {"bare key with blanks", "  key \r\nb=2\n", "key", "  key =new value\nb=2\n"},
        // Leading "=" stay with the key, so it can still be read back.
        {"leading equals", "==key=old\n", "key", "==key=new value\n"},
        {"bytes kept", std::string("bin=\x01\xff\0x\n", 9) + "key=1\n", "key",
         std::string("bin=\x01\xff\0x\n", 9) + "key=new value\n"},
    };
    sim::Scenario s;
    for (size_t i = 0; i < cases.size(); ++i) {
        s.files.push_back({"/tmp/set" + std::to_string(i) + ".conf", cases[i].before});
    }
    tarqtest::RunSandboxed(s, [&] {
        for (size_t i = 0; i < cases.size(); ++i) {
            std::string path = "/tmp/set" + std::to_string(i) + ".conf";
            EXPECT_EQ(VORNFileSetKeyValue(path.c_str(), cases[i].key, "new value", nullptr), 1) << cases[i].name;
            EXPECT_EQ(tarqtest::ReadFileText(path), cases[i].after) << cases[i].name;
        }
        char buf[32];
        EXPECT_EQ(VORNFileGetKeyValue("/tmp/set13.conf", "key", buf, sizeof buf, 0), 10);
        EXPECT_STREQ(buf, "new value");
        // No temporary file is left beside them.
        for (const auto &name : Entries("/tmp")) EXPECT_TRUE(name.ends_with(".conf")) << name;
    });
}

TEST(FileSetKeyValueTest, KeepsOwnerGroupAndMode) {
    sim::Scenario s;
    s.files.push_back({"/etc.defaults/owned.conf", "a=1\n", 02640, 1000, 1001});
    tarqtest::RunSandboxed(s, [] {
        EXPECT_EQ(VORNFileSetKeyValue("/etc.defaults/owned.conf", "a", "2", "%s=\"%s\"\n"), 1);
        EXPECT_EQ(tarqtest::ReadFileText("/etc.defaults/owned.conf"), "a=\"2\"\n");
        struct stat st;
        ASSERT_EQ(stat("/etc.defaults/owned.conf", &st), 0);
        EXPECT_EQ(st.st_uid, 1000u);
        EXPECT_EQ(st.st_gid, 1001u);
        EXPECT_EQ(st.st_mode & 07777, 02640u);
    });
}

// In a directory only root may change, whatever stands at the name is
// root's: what cannot be rewritten safely is refused and left as it is.
TEST(FileSetKeyValueTest, RefusesWhatItCannotRewriteSafely) {
    sim::Scenario s;
    s.files.push_back({"/tmp/own/dir/inside", "k=1\nsecret=2\n"});
    s.files.push_back({"/tmp/own/secret.conf", "a=1\nb=2\n", 0222});
    tarqtest::RunSandboxed(s, [] {
        EXPECT_EQ(VORNFileSetKeyValue(nullptr, "k", "v", nullptr), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_set_key_value");
        EXPECT_EQ(VORNFileSetKeyValue("/tmp/own/x", nullptr, "v", nullptr), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_set_key_value");
        EXPECT_EQ(VORNFileSetKeyValue("/tmp/own/x", "k", nullptr, nullptr), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_set_key_value");
        EXPECT_FALSE(Exists("/tmp/own/x"));

        EXPECT_EQ(VORNFileSetKeyValue("/tmp/own/dir", "k", "v", nullptr), -1);
        ExpectRecorded(VORN_ERR_OPEN_FAILED, "file_set_key_value");
        EXPECT_EQ(Entries("/tmp/own/dir"), std::vector<std::string>{"inside"});

        // A missing file is created only where it is missing: never through
        // a link that points elsewhere.
        ASSERT_EQ(symlink("/tmp/own/dir/elsewhere.conf", "/tmp/own/link.conf"), 0);
        EXPECT_EQ(VORNFileSetKeyValue("/tmp/own/link.conf", "k", "v", nullptr), -1);
        ExpectRecorded(VORN_ERR_OPEN_FAILED, "file_set_key_value");
        EXPECT_EQ(Entries("/tmp/own/dir"), std::vector<std::string>{"inside"});

        // Nor is an existing file rewritten through a link: the new file
        // would replace the link and carry the target's keys out of its
        // directory. Both stay as they were.
        ASSERT_EQ(symlink("/tmp/own/dir/inside", "/tmp/own/linked.conf"), 0);
        EXPECT_EQ(VORNFileSetKeyValue("/tmp/own/linked.conf", "k", "v", nullptr), -1);
        ExpectRecorded(VORN_ERR_OPEN_FAILED, "file_set_key_value");
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/own/dir/inside"), "k=1\nsecret=2\n");
        char target[64] = {};
        EXPECT_EQ(readlink("/tmp/own/linked.conf", target, sizeof target - 1), 19);
        EXPECT_STREQ(target, "/tmp/own/dir/inside");

        // A file that exists but cannot be read still holds its other keys:
        // it must not be taken for a missing one and written afresh.
        ASSERT_EQ(seteuid(1000), 0);
        int result = VORNFileSetKeyValue("/tmp/own/secret.conf", "a", "9", nullptr);
        int code = VORNErrorCodeGet();
        ASSERT_EQ(seteuid(0), 0);
        prctl(PR_SET_DUMPABLE, 1);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(code, VORN_ERR_OPEN_FAILED);
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/own/secret.conf"), "a=1\nb=2\n");
    });
}

// In "/tmp" anyone may have put something at the name: only a regular file
// of the caller's user with no other name is rewritten; anything else is
// replaced by a new file of the caller's, never followed, and a directory is
// set aside whole.
TEST(FileSetKeyValueTest, ReplacesWhatOthersPutAtANameInASharedDirectory) {
    sim::Scenario s;
    s.files.push_back({"/etc.defaults/keep.conf", "secret=1\n", 0600});
    s.files.push_back({"/tmp/users.conf", "k=mine\nother=1\n", 0666, 1000, 1000});
    s.files.push_back({"/tmp/dir.conf/inside", "x", 0644, 1000, 1000});
    tarqtest::RunSandboxed(s, [] {
        ASSERT_EQ(symlink("/etc.defaults/keep.conf", "/tmp/link.conf"), 0);
        ASSERT_EQ(symlink("/etc.defaults/made.conf", "/tmp/dangling.conf"), 0);
        ASSERT_EQ(mkfifo("/tmp/fifo.conf", 0666), 0);
        ASSERT_EQ(chown("/tmp/fifo.conf", 1000, 1000), 0);
        for (const char *path : {"/tmp/link.conf", "/tmp/dangling.conf", "/tmp/users.conf", "/tmp/fifo.conf",
                                 "/tmp/dir.conf"}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(VORNFileSetKeyValue(path, "k", "v", nullptr), 1);
            struct stat st;
            ASSERT_EQ(lstat(path, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
            EXPECT_EQ(tarqtest::ReadFileText(path), "k=v\n");
        }
        EXPECT_EQ(tarqtest::ReadFileText("/etc.defaults/keep.conf"), "secret=1\n");
        EXPECT_FALSE(Exists("/etc.defaults/made.conf"));
        const std::vector<std::string> aside = tarqtest::AsideNames("/tmp", "dir.conf");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/" + aside[0] + "/inside"), "x");
        // A file of the caller's own under a second name, which another user
        // made, is not the file at the name: it keeps what it holds, and the
        // name gets a file of its own.
        sim::WriteFile("/tmp/roots.conf", "k=root\nsecret=1\n", 0666);
        ASSERT_EQ(tarqtest::LinkAsNobody("/tmp/roots.conf", "/tmp/linked.conf"), "");
        EXPECT_EQ(VORNFileSetKeyValue("/tmp/linked.conf", "k", "v", nullptr), 1);
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/linked.conf"), "k=v\n");
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/roots.conf"), "k=root\nsecret=1\n");
        struct stat st;
        ASSERT_EQ(lstat("/tmp/linked.conf", &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        // A file of the caller's own is rewritten as it is.
        EXPECT_EQ(VORNFileSetKeyValue("/tmp/users.conf", "other", "2", nullptr), 1);
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/users.conf"), "k=v\nother=2\n");
    });
}

TEST(FileSetKeyValueTest, LeavesTheFileAsItWasWhenTheVolumeIsFull) {
    sim::Scenario s;
    sim::Volume v;
    v.mountPoint = "/volume1";
    v.sizeBytes = 64 * 1024;
    s.volumes.push_back(v);
    s.files.push_back({"/volume1/app.conf", "a=1\nb=2\n", 0640});
    tarqtest::RunSandboxed(s, [] {
        Fill("/volume1");
        for (const char *key : {"a", "new"}) {
            VORNErrorSet(0, nullptr, 0);
            EXPECT_EQ(VORNFileSetKeyValue("/volume1/app.conf", key, std::string(8192, 'x').c_str(), nullptr), -1);
            ExpectRecorded(VORN_ERR_WRITE_FAILED, "file_set_key_value");
            EXPECT_EQ(tarqtest::ReadFileText("/volume1/app.conf"), "a=1\nb=2\n");
        }
        // A file that could not be written whole is not left behind.
        EXPECT_EQ(VORNFileSetKeyValue("/volume1/new.conf", "k", std::string(8192, 'x').c_str(), nullptr), -1);
        ExpectRecorded(VORN_ERR_WRITE_FAILED, "file_set_key_value");
        EXPECT_EQ(Entries("/volume1"), (std::vector<std::string>{"app.conf", "filler"}));
    });
}

// Makes every later fsync and fdatasync of this process fail with EIO, as
// a disk that cannot write its cache would.
bool FailSyncCalls() {
    return tarqtest::InstallFilter(
               tarqtest::AnswerCalls({__NR_fsync, __NR_fdatasync}, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA))) == 0;
}

// Runs fn in a child process whose syncs fail and hands back the text it
// returned; the filter cannot be taken off again, so the caller keeps none.
std::string WithFailingSync(const std::function<std::string()> &fn) {
    return tarqtest::InChild([&fn] { return FailSyncCalls() ? fn() : std::string("no filter"); });
}

// The result and the recorded code and file, as one text.
std::string SetAndReport(const char *path, const char *key) {
    VORNErrorSet(0, nullptr, 0);
    int result = VORNFileSetKeyValue(path, key, "9", nullptr);
    char code[16];
    snprintf(code, sizeof code, "0x%04x", VORNErrorCodeGet());
    const char *file = VORNErrorFileGet();
    return std::to_string(result) + " " + code + " " + (file ? file : "-");
}

TEST(FileSetKeyValueTest, ReportsASyncThatFailsAndLeavesTheFileAsItWas) {
    sim::Scenario s;
    s.files.push_back({"/tmp/conf/app.conf", "a=1\nb=2\n", 0640});
    tarqtest::RunSandboxed(s, [] {
        std::string probe = WithFailingSync([] {
            int fd = open("/tmp/conf/app.conf", O_RDONLY);
            bool fails = fsync(fd) == -1 && errno == EIO;
            close(fd);
            return std::string(fails ? "fails" : "works");
        });
        ASSERT_EQ(probe, "fails");

        // A line rewritten and a line added: the target stays byte for byte,
        // and the temporary file beside it is gone.
        for (const char *key : {"a", "new"}) {
            EXPECT_EQ(WithFailingSync([key] { return SetAndReport("/tmp/conf/app.conf", key); }),
                      "-1 0x0b00 file_set_key_value")
                << key;
            EXPECT_EQ(tarqtest::ReadFileText("/tmp/conf/app.conf"), "a=1\nb=2\n") << key;
            EXPECT_EQ(Entries("/tmp/conf"), std::vector<std::string>{"app.conf"}) << key;
        }
        // A file created for the key is not left behind half-synced.
        EXPECT_EQ(WithFailingSync([] { return SetAndReport("/tmp/conf/new.conf", "k"); }),
                  "-1 0x0b00 file_set_key_value");
        EXPECT_EQ(Entries("/tmp/conf"), std::vector<std::string>{"app.conf"});

        // Where syncing works, the same calls succeed.
        EXPECT_EQ(SetAndReport("/tmp/conf/app.conf", "a"), "1 0x0000 -");
        EXPECT_EQ(SetAndReport("/tmp/conf/new.conf", "k"), "1 0x0000 -");
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/conf/app.conf"), "a=9\nb=2\n");
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/conf/new.conf"), "k=9\n");
    });
}

// An empty key is the key text of every blank line and of a line with
// nothing before its "=": reading it would find a blank line, writing it
// would rewrite the first and drop all later ones.
TEST(FileKeyValueTest, RefusesAnEmptyKey) {
    const std::string content = "a=1\n\n  \n\t\nb=2\n \t \n\n =x\n";
    sim::Scenario s;
    s.files.push_back({"/tmp/conf/blank.conf", content});
    tarqtest::RunSandboxed(s, [&] {
        for (int flags : {0, VORN_KV_LAST_MATCH}) {
            char buf[64];
            memcpy(buf, kSentinel, sizeof kSentinel);
            VORNErrorSet(0, nullptr, 0);
            EXPECT_EQ(VORNFileGetKeyValue("/tmp/conf/blank.conf", "", buf, sizeof buf, flags), -1) << flags;
            ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_get_key_value");
            EXPECT_STREQ(buf, kSentinel);
        }
        VORNErrorSet(0, nullptr, 0);
        EXPECT_EQ(VORNFileGetKeyValue("/tmp/conf/blank.conf", "", nullptr, 0, 0), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_get_key_value");

        for (const char *path : {"/tmp/conf/blank.conf", "/tmp/conf/missing.conf"}) {
            VORNErrorSet(0, nullptr, 0);
            EXPECT_EQ(VORNFileSetKeyValue(path, "", "v", nullptr), -1) << path;
            ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_set_key_value");
        }
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/conf/blank.conf"), content);
        EXPECT_EQ(Entries("/tmp/conf"), std::vector<std::string>{"blank.conf"});
        // A one-character key is still a key.
        EXPECT_EQ(VORNFileGetKeyValue("/tmp/conf/blank.conf", "a", nullptr, 0, 0), 2);
    });
}

TEST(FileSetKeyValueTest, LeavesTheFileAsItWasOnAReadOnlyVolume) {
    sim::Scenario s;
    sim::Volume v;
    v.mountPoint = "/volume1";
    v.sizeBytes = 1 << 20;
    v.readOnly = true;
    s.volumes.push_back(v);
    s.files.push_back({"/volume1/app.conf", "a=1\n"});
    tarqtest::RunSandboxed(s, [] {
        EXPECT_EQ(VORNFileSetKeyValue("/volume1/app.conf", "a", "2", nullptr), -1);
        ExpectRecorded(VORN_ERR_OPEN_FAILED, "file_set_key_value");
        EXPECT_EQ(tarqtest::ReadFileText("/volume1/app.conf"), "a=1\n");
        EXPECT_EQ(VORNFileSetKeyValue("/volume1/new.conf", "a", "2", nullptr), -1);
        ExpectRecorded(VORN_ERR_OPEN_FAILED, "file_set_key_value");
        EXPECT_EQ(Entries("/volume1"), std::vector<std::string>{"app.conf"});
    });
}

TEST(FileSetKeyValueTest, LeavesTheFileAsItWasWhenTheRenameFails) {
    sim::Scenario s;
    s.files.push_back({"/tmp/conf/app.conf", "a=1\n"});
    s.files.push_back({"/tmp/other/over.conf", "a=5\n"});
    tarqtest::RunSandboxed(s, [] {
        // A mount on the target makes renaming over it fail.
        ASSERT_EQ(mount("/tmp/other/over.conf", "/tmp/conf/app.conf", nullptr, MS_BIND, nullptr), 0);
        EXPECT_EQ(VORNFileSetKeyValue("/tmp/conf/app.conf", "a", "2", nullptr), -1);
        ExpectRecorded(VORN_ERR_RENAME_FAILED, "file_set_key_value");
        ASSERT_EQ(umount("/tmp/conf/app.conf"), 0);
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/conf/app.conf"), "a=1\n");
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/other/over.conf"), "a=5\n");
        EXPECT_EQ(Entries("/tmp/conf"), std::vector<std::string>{"app.conf"});
    });
}

TEST(FileCheckKeyValueTest, ComparesIgnoringCaseAndFallsBackToTheDefault) {
    sim::Scenario s;
    s.files.push_back({"/tmp/c.conf", "up=YES\nno=no\nempty=\nhuge=" + std::string(512, 'y') + "\nfits=" +
                                          std::string(511, 'y') + "\n"});
    auto outcome = tarqtest::RunSandboxed(s, [] {
        EXPECT_EQ(VORNFileCheckKeyValue("/tmp/c.conf", "up", "yes", 0), 1);
        EXPECT_EQ(VORNFileCheckKeyValue("/tmp/c.conf", "no", "yes", 1), 0);
        EXPECT_EQ(VORNFileCheckKeyValue("/tmp/c.conf", "absent", "yes", 7), 7);
        EXPECT_EQ(VORNFileCheckKeyValue("/tmp/c.conf", "empty", "yes", -3), -3);
        EXPECT_EQ(VORNFileCheckKeyValue("/tmp/c.conf", "Up", "yes", 5), 5);
        EXPECT_EQ(VORNFileCheckKeyValue("/tmp/c.conf", "fits", std::string(511, 'Y').c_str(), 0), 1);
        EXPECT_EQ(VORNFileCheckKeyValue("/tmp/c.conf", "huge", std::string(512, 'y').c_str(), 1), 0);
        ExpectRecorded(VORN_ERR_BUFFER_TOO_SMALL, "file_get_key_value");
        EXPECT_EQ(VORNFileCheckKeyValue("/tmp/missing.conf", "up", "yes", 1), 0);
        ExpectRecorded(VORN_ERR_OPEN_FAILED, "file_get_key_value");

        EXPECT_EQ(VORNFileCheckKeyValue(nullptr, "up", "yes", 1), 0);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_check_key_value");
        EXPECT_EQ(VORNFileCheckKeyValue("/tmp/c.conf", "up", nullptr, 1), 0);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_check_key_value");
    });
    EXPECT_TRUE(HasLogMatching(outcome, tarqtest::kLogDebug,
                               R"(file_check_key_value:\d+ VORNFileGetKeyValue\(huge\) failed \[0x0100 file_get_key_value:\d+\])"))
        << outcome.Describe();
    EXPECT_TRUE(HasLogMatching(outcome, tarqtest::kLogDebug,
                               R"(file_check_key_value:\d+ VORNFileGetKeyValue\(up\) failed \[0x0900 file_get_key_value:\d+\])"))
        << outcome.Describe();
    EXPECT_EQ(outcome.syslog.size(), 2u) << outcome.Describe();
}

}  // namespace
