/*
 * Tests three file helpers (an existence check, a touch and a directory listing) inside sandboxed
 * scenarios whose files are created beforehand. Each test checks the return value, the last error
 * the library recorded (its code and source name) and, for touch, the error lines sent to syslog.
 * Failure cases that should record nothing first plant an "earlier" error with VORNErrorSet and
 * then check that it is still there. Listings are compared as sorted name vectors because
 * directory order is not fixed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox_test.h"
#include "test_util.h"
#include "tarqsdk/error.h"
#include "tarqsdk/file.h"
#include "tarqsdk/list.h"

namespace {

using tarqtest::HasLogMatching;

// Checks both halves of the recorded error: the numeric code and the name of the source that set
// it.
void ExpectRecorded(int code, const char *file) {
    EXPECT_EQ(VORNErrorCodeGet(), code);
    EXPECT_STREQ(VORNErrorFileGet(), file);
}

// Copies the first count names and sorts them, so callers must write expected names in sorted
// order.
std::vector<std::string> Items(const VORN_LIST *list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->count; ++i) items.emplace_back(list->items[i]);
    std::sort(items.begin(), items.end());
    return items;
}

// A symlink to the regular file counts, but a dangling link, a directory, a fifo and /dev/null do
// not. A null path answers 0 and still leaves the planted error in place.
TEST(FileExistTest, AnswersOnlyForRegularFiles) {
    sim::Scenario s;
    s.files.push_back({"/tmp/dir/file", "x"});
    tarqtest::RunSandboxed(s, [] {
        ASSERT_EQ(symlink("/tmp/dir/file", "/tmp/link"), 0);
        ASSERT_EQ(symlink("/tmp/dir/none", "/tmp/dangling"), 0);
        ASSERT_EQ(mkfifo("/tmp/fifo", 0644), 0);
        VORNErrorSet(VORN_ERR_SYSTEM, "earlier", 3);
        EXPECT_EQ(VORNFileExist("/tmp/dir/file"), 1);
        EXPECT_EQ(VORNFileExist("/tmp/link"), 1);
        EXPECT_EQ(VORNFileExist("/tmp/dir"), 0);
        EXPECT_EQ(VORNFileExist("/tmp/dangling"), 0);
        EXPECT_EQ(VORNFileExist("/tmp/fifo"), 0);
        EXPECT_EQ(VORNFileExist("/dev/null"), 0);
        EXPECT_EQ(VORNFileExist("/tmp/missing"), 0);
        EXPECT_EQ(VORNFileExist(nullptr), 0);
        ExpectRecorded(VORN_ERR_SYSTEM, "earlier");
    });
}

TEST(FileTouchTest, CreatesAnEmptyFileAndLeavesAnExistingOneAlone) {
    sim::Scenario s;
    s.files.push_back({"/tmp/old", "content", 0600});
    auto outcome = tarqtest::RunSandboxed(s, [] {
        // Sets the access and modification times back to 1000 seconds, so an update of the
        // timestamp by touch would show in st_mtime below.
        const struct timespec old[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, "/tmp/old", old, 0), 0);
        EXPECT_EQ(VORNFileTouch("/tmp/old"), 0);
        struct stat st;
        ASSERT_EQ(stat("/tmp/old", &st), 0);
        EXPECT_EQ(st.st_mtime, 1000);
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/old"), "content");

        EXPECT_EQ(VORNFileTouch("/tmp/new"), 0);
        ASSERT_EQ(stat("/tmp/new", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        // The new file's permission bits are expected to be exactly 0644.
        EXPECT_EQ(st.st_mode & 07777, 0644u);

        EXPECT_EQ(VORNFileTouch(nullptr), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_touch");

        // A missing parent directory and a path that is a directory both fail with only a log
        // line, so the planted error survives. The null path above records a bad parameter
        // instead.
        VORNErrorSet(VORN_ERR_SYSTEM, "earlier", 3);
        EXPECT_EQ(VORNFileTouch("/tmp/missing/new"), -1);
        EXPECT_EQ(VORNFileTouch("/tmp"), -1);
        ExpectRecorded(VORN_ERR_SYSTEM, "earlier");
    });
    // The \d+ stands for whatever source line number the log line carries.
    EXPECT_TRUE(HasLogMatching(outcome, tarqtest::kLogErr, R"(file_touch:\d+ Bad parameters)")) << outcome.Describe();
    EXPECT_TRUE(HasLogMatching(outcome, tarqtest::kLogErr,
                               R"(file_touch:\d+ file exist: /tmp/missing/new, errno=No such file or directory)"))
        << outcome.Describe();
    EXPECT_TRUE(HasLogMatching(outcome, tarqtest::kLogErr, R"(file_touch:\d+ file exist: /tmp, errno=Is a directory)"))
        << outcome.Describe();
}

// One listing request: a pattern (null for none), flags that combine the entry kind with the
// matching mode, and the sorted names expected back.
struct EnumCase {
    const char *name;
    const char *pattern;
    int flags;
    std::vector<std::string> items;
};

TEST(FileEnumDirTest, ListsTheEntriesOfTheKindAndPatternAsked) {
    const std::vector<EnumCase> cases = {
        {"files", nullptr, VORN_ENUM_FILES, {"#note.txt", "a.txt", "b.log", "link.txt"}},
        {"directories", nullptr, VORN_ENUM_DIRS, {"sub", "sub.txt"}},
        {"both by default", nullptr, 0, {"#note.txt", "a.txt", "b.log", "link.txt", "sub", "sub.txt"}},
        {"files ending with .txt", ".txt", VORN_ENUM_FILES | VORN_MATCH_SUFFIX, {"a.txt", "link.txt"}},
        {"everything with .txt", ".txt", VORN_MATCH_SUFFIX, {"a.txt", "link.txt", "sub.txt"}},
        {"beginning", "b", VORN_MATCH_PREFIX, {"b.log"}},
        {"any case", ".TXT", VORN_ENUM_FILES | VORN_MATCH_UPPER, {"a.txt", "link.txt"}},
        {"nothing", "zzz", 0, {}},
    };
    sim::Scenario s;
    // These paths also create the directories "sub" and "sub.txt". The dangling link and the fifo
    // made below appear in no expected list, while link.txt lists as a file because it points at
    // a.txt.
    for (const char *name : {"a.txt", "b.log", "#note.txt", "sub/inner.txt", "sub.txt/x"}) {
        s.files.push_back({std::string("/tmp/d/") + name, "x"});
    }
    tarqtest::RunSandboxed(s, [&] {
        ASSERT_EQ(symlink("a.txt", "/tmp/d/link.txt"), 0);
        ASSERT_EQ(symlink("none", "/tmp/d/dangling.txt"), 0);
        ASSERT_EQ(mkfifo("/tmp/d/fifo.txt", 0644), 0);
        for (const auto &c : cases) {
            VORN_LIST *list = VORNListAlloc(0);
            ASSERT_NE(list, nullptr);
            // The return value is the number of names in the list, which here equals the number
            // added, since each list starts empty.
            EXPECT_EQ(VORNFileEnumDir("/tmp/d", c.pattern, &list, c.flags), int(c.items.size())) << c.name;
            EXPECT_EQ(Items(list), c.items) << c.name;
            VORNListFree(list);
        }

        // Items already in the list stay and count; a list that must grow
        // on the way reaches the caller through its pointer. The first item
        // leaves too little room in the 512-byte block for the four names.
        VORN_LIST *list = VORNListAlloc(0);
        ASSERT_NE(list, nullptr);
        // With 440 bytes already used, the four names cannot all fit in the 512-byte block, so the
        // list must grow while it is being filled.
        const std::string first(440, 'p');
        ASSERT_EQ(VORNListAppend(&list, first.c_str()), 0);
        ASSERT_EQ(list->blocksize, 512);
        // The count of 5 includes the item that was already there.
        EXPECT_EQ(VORNFileEnumDir("/tmp/d", nullptr, &list, VORN_ENUM_FILES), 5);
        EXPECT_GT(list->blocksize, 512);
        ASSERT_EQ(list->count, 5);
        EXPECT_EQ(std::string(list->items[0]), first);
        std::vector<std::string> added(list->items + 1, list->items + list->count);
        std::sort(added.begin(), added.end());
        EXPECT_EQ(added, (std::vector<std::string>{"#note.txt", "a.txt", "b.log", "link.txt"}));
        VORNListFree(list);
    });
}

// A null path, a null list pointer, a pointer to a null list and negative flags are each refused
// as bad parameters. A missing directory records an open failure instead and adds nothing to the
// list.
TEST(FileEnumDirTest, RefusesBadArguments) {
    tarqtest::RunSandboxed({}, [] {
        VORN_LIST *list = VORNListAlloc(0);
        ASSERT_NE(list, nullptr);
        VORN_LIST *none = nullptr;
        EXPECT_EQ(VORNFileEnumDir(nullptr, nullptr, &list, 0), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_enum_dir");
        EXPECT_EQ(VORNFileEnumDir("/tmp", nullptr, nullptr, 0), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_enum_dir");
        EXPECT_EQ(VORNFileEnumDir("/tmp", nullptr, &none, 0), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_enum_dir");
        EXPECT_EQ(VORNFileEnumDir("/tmp", nullptr, &list, -1), -1);
        ExpectRecorded(VORN_ERR_BAD_PARAMETER, "file_enum_dir");
        EXPECT_EQ(VORNFileEnumDir("/tmp/missing", nullptr, &list, 0), -1);
        ExpectRecorded(VORN_ERR_OPEN_FAILED, "file_enum_dir");
        EXPECT_EQ(list->count, 0);
        VORNListFree(list);
    });
}

}  // namespace
