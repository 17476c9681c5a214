/*
 * Tests TARQSystemPatchFileGet, which lists the names of plain files in a patch directory into
 * 64-byte slots the caller lends. Each case runs in a fresh sandbox whose scenario puts one-byte
 * files under /tmp/patch. Slots lends the rows plus a guard row, all filled with '#': Names reads
 * back what the call wrote, and Untouched shows whether a row was written. OpenDescriptors counts
 * descriptors before and after a failing call. After each body, the error-priority lines logged
 * under kSource are compared with their line numbers stripped.
 */
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sandbox_test.h"
#include "tarqsdk/system.h"

namespace {

using tarqtest::LogTexts;

constexpr char kSource[] = "system_patch_file_get";
constexpr char kPatch[] = "/tmp/patch";

// Slots the caller lends, and one more behind them that must stay as it was.
struct Slots {
    // One row more than count, so a write past the lent slots shows in the last row.
    explicit Slots(int count) : rows(size_t(count) + 1) {
        for (auto &row : rows) memset(row.text, '#', sizeof row.text);
    }
    // Rows lie back to back in the vector, so the call can step through them as a char[][64] from
    // the first row's array.
    char (*get())[64] { return &rows[0].text; }
    std::set<std::string> Names(int count) const {
        std::set<std::string> names;
        for (int i = 0; i < count; ++i) {
            // Each name ends inside its slot.
            if (memchr(rows[size_t(i)].text, '\0', 64) == nullptr) return {"<unterminated slot>"};
            names.insert(rows[size_t(i)].text);
        }
        return names;
    }
    // True only when all 64 bytes of the row are still '#'.
    bool Untouched(int index) const {
        const char *row = rows[size_t(index)].text;
        return std::all_of(row, row + 64, [](char c) { return c == '#'; });
    }

    struct Row {
        char text[64];
    };
    std::vector<Row> rows;
};

// Descriptors the process holds open. The log's socket is opened first, so
// that the first message does not count as a descriptor left open.
int OpenDescriptors() {
    // LOG_NDELAY opens the log socket now, not at the first message.
    openlog(nullptr, LOG_NDELAY, LOG_USER);
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - 1;  // the one reading it
}

// Each name becomes a file holding "x"; a name with a slash, such as "sub/inner", puts its file in
// a subdirectory.
sim::Scenario PatchWith(const std::vector<std::string> &names) {
    sim::Scenario s;
    for (const auto &name : names) s.files.push_back({std::string(kPatch) + "/" + name, "x"});
    return s;
}

const std::vector<std::string> kExcludedNames = {"hda1.tgz", "indexdb.txz", "tarqhdpack_img.txz", "checksum.tarq",
                                                 "RedBoot.msys"};

// Differently cased names, "hda1.tgz.old" and a 63-byte name (64 with its NUL) are listed. The
// five exact excluded names, the link, the FIFO and the directory "sub" are not, which leaves 8
// names. count starts at -3 so that a stale value would show.
TEST(SystemPatchFileGetTest, ListsPlainFilesButTheExcludedNames) {
    const std::string longest(63, 'l');
    std::vector<std::string> files = {"zImage", "rd.gz", "VERSION", "HDA1.TGZ", "Checksum.tarq", "redboot.msys",
                                      "hda1.tgz.old", longest, "sub/inner"};
    files.insert(files.end(), kExcludedNames.begin(), kExcludedNames.end());
    auto outcome = tarqtest::RunSandboxed(PatchWith(files), [&] {
        ASSERT_EQ(symlink("zImage", "/tmp/patch/link-to-file"), 0);
        ASSERT_EQ(mkfifo("/tmp/patch/fifo", 0600), 0);
        Slots slots(32);
        int count = -3;
        ASSERT_EQ(TARQSystemPatchFileGet(kPatch, slots.get(), 32 * 64, &count), 0);
        EXPECT_EQ(count, 8);
        EXPECT_EQ(slots.Names(count), (std::set<std::string>{"zImage", "rd.gz", "VERSION", "HDA1.TGZ",
                                                             "Checksum.tarq", "redboot.msys", "hda1.tgz.old",
                                                             longest}));
        EXPECT_TRUE(slots.Untouched(count));
    });
    EXPECT_TRUE(LogTexts(outcome, kSource).empty()) << outcome.Describe();
}

// count starts at 99, so the expected 0 shows that the call overwrote it.
TEST(SystemPatchFileGetTest, NothingToListIsNoFailure) {
    auto outcome = tarqtest::RunSandboxed(PatchWith(kExcludedNames), [] {
        ASSERT_EQ(mkdir("/tmp/patch/sub", 0755), 0);
        ASSERT_EQ(symlink("hda1.tgz", "/tmp/patch/link"), 0);
        Slots slots(32);
        int count = 99;
        EXPECT_EQ(TARQSystemPatchFileGet(kPatch, slots.get(), 32 * 64, &count), 0);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(slots.Untouched(0));
    });
    EXPECT_TRUE(LogTexts(outcome, kSource).empty()) << outcome.Describe();
}

TEST(SystemPatchFileGetTest, FillsEverySlotAndRefusesOneFileMore) {
    const std::set<std::string> three = {"f1", "f2", "f3"};
    const std::set<std::string> four = {"f1", "f2", "f3", "f4"};
    auto outcome = tarqtest::RunSandboxed(PatchWith({"f1", "f2", "f3"}), [&] {
        // A partial slot holds nothing: 255 bytes are three slots.
        Slots slots(3);
        int count = -3;
        // With 255 bytes, the 63 left over after three full slots are ignored.
        ASSERT_EQ(TARQSystemPatchFileGet(kPatch, slots.get(), 3 * 64 + 63, &count), 0);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(slots.Names(count), three);
        EXPECT_TRUE(slots.Untouched(3));

        // A link takes no slot, so three files still fit in exactly 3 * 64 bytes.
        ASSERT_EQ(symlink("f1", "/tmp/patch/f4-link"), 0);  // no entry of its own
        ASSERT_EQ(TARQSystemPatchFileGet(kPatch, slots.get(), 3 * 64, &count), 0);

        FILE *f = fopen("/tmp/patch/f4", "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        Slots full(3);
        count = -3;
        int before = OpenDescriptors();
        // Four files and room for three: the call returns -7 with count 3 and writes the first log
        // line. Which three files fill the slots is not fixed, so only inclusion in `four` is
        // checked.
        EXPECT_EQ(TARQSystemPatchFileGet(kPatch, full.get(), 3 * 64 + 63, &count), -7);
        // An equal count shows that the call closed the directory on the failing path.
        EXPECT_EQ(OpenDescriptors(), before);
        EXPECT_EQ(count, 3);
        std::set<std::string> names = full.Names(count);
        EXPECT_EQ(names.size(), 3u);
        EXPECT_TRUE(std::includes(four.begin(), four.end(), names.begin(), names.end()));
        EXPECT_TRUE(full.Untouched(3));

        Slots enough(4);
        EXPECT_EQ(TARQSystemPatchFileGet(kPatch, enough.get(), 4 * 64, &count), 0);
        EXPECT_EQ(count, 4);
        EXPECT_EQ(enough.Names(count), four);

        // Less than one slot: only an empty listing fits.
        EXPECT_EQ(TARQSystemPatchFileGet(kPatch, enough.get(), 63, &count), -7);
        EXPECT_EQ(count, 0);
    });
    EXPECT_EQ(LogTexts(outcome, kSource), (std::vector<std::string>{"not enough space for rgszPathInfo[][]",
                                                                    "not enough space for rgszPathInfo[][]"}))
        << outcome.Describe();
}

TEST(SystemPatchFileGetTest, ANameTooLongForASlotIsAnError) {
    // 64 characters need 65 bytes with the NUL, one more than a slot holds.
    const std::string tooLong(64, 'L');
    auto outcome = tarqtest::RunSandboxed(PatchWith({tooLong}), [&] {
        Slots slots(32);
        int count = -3;
        int before = OpenDescriptors();
        EXPECT_EQ(TARQSystemPatchFileGet(kPatch, slots.get(), 32 * 64, &count), -1);
        EXPECT_EQ(OpenDescriptors(), before);
        // Nothing was cut into a slot.
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(slots.Untouched(0));
    });
    EXPECT_EQ(LogTexts(outcome, kSource), std::vector<std::string>{"name too long for a slot: " + tooLong})
        << outcome.Describe();
}

// None of the bad-argument calls changes count from 42, and neither do the -5 failures on a
// missing path or on a regular file.
TEST(SystemPatchFileGetTest, RefusesBadArgumentsAndMissingDirectories) {
    auto outcome = tarqtest::RunSandboxed(PatchWith({"f1"}), [] {
        Slots slots(2);
        int count = 42;
        EXPECT_EQ(TARQSystemPatchFileGet(nullptr, slots.get(), 128, &count), -1);
        EXPECT_EQ(TARQSystemPatchFileGet(kPatch, nullptr, 128, &count), -1);
        EXPECT_EQ(TARQSystemPatchFileGet(kPatch, slots.get(), 0, &count), -1);
        EXPECT_EQ(TARQSystemPatchFileGet(kPatch, slots.get(), -64, &count), -1);
        EXPECT_EQ(TARQSystemPatchFileGet(kPatch, slots.get(), 128, nullptr), -1);
        EXPECT_EQ(count, 42);
        EXPECT_EQ(TARQSystemPatchFileGet("/tmp/missing", slots.get(), 128, &count), -5);
        EXPECT_EQ(TARQSystemPatchFileGet("/tmp/patch/f1", slots.get(), 128, &count), -5);
        EXPECT_EQ(count, 42);
        EXPECT_TRUE(slots.Untouched(0));
    });
    // Five messages for the five bad-argument calls (a size of 0 or -64 counts as one), in call
    // order, then the two open failures.
    std::vector<std::string> expected(5, "parameter cannot be NULL");
    expected.push_back("failed to open /tmp/missing directory");
    expected.push_back("failed to open /tmp/patch/f1 directory");
    EXPECT_EQ(LogTexts(outcome, kSource), expected) << outcome.Describe();
}

}  // namespace
