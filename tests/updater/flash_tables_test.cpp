/*
 * Tests the flash tables the updater builds and searches. UPDTFlashTablesInit copies templates
 * into gPatchInfo, gEmmcPatchInfo and gPartDeviceMap. SzUPDTGetDeviceByName maps a partition name
 * to its device through the copied map, so the tables must be initialised first. GetIdxByName
 * returns the index of a FIS directory entry by name. Both lookups match whole names in any case
 * and log their failures, which the sandboxed runs capture for checking.
 */
#include <string.h>

#include <string>
#include <vector>

#include "flash.h"
#include "sandbox_test.h"

namespace {

using tarqtest::HasLogMatching;

// Zeroes the descriptor, then copies at most sizeof name bytes, so a 16-character name fills the
// field with no terminator (entry 5 below).
FIS_IMAGE_DESC Entry(const char *name) {
    FIS_IMAGE_DESC entry;
    memset(&entry, 0, sizeof entry);
    memcpy(entry.name, name, strnlen(name, sizeof entry.name));
    return entry;
}

// Maps null to "(end)", so null and non-null pointers compare as strings and read clearly in
// failure messages.
std::string Name(const char *name) { return name != nullptr ? name : "(end)"; }

TEST(FlashTablesTest, CopiesTheTemplatesWithEndRows) {
    // Leftovers of an earlier filling must not survive as table rows.
    gPatchInfo[7] = gMtdPatchTemplate[0];
    gEmmcPatchInfo[4] = gBootPatchTemplate[0];
    // An argument of 1 also fills the eMMC boot table; the call with 0 further down leaves it
    // empty while the MTD table keeps its six rows.
    UPDTFlashTablesInit(1);

    const std::vector<std::vector<std::string>> mtd = {
        {"RedBoot", "RedBoot.msys"}, {"zImage", "zImage"},   {"rd.gz", "rd.bin"},
        {"vendor", "vendor"},        {"RedBoot Config", "RedBoot Config"}, {"FIS Directory", "FIS Directory"}};
    ASSERT_EQ(gPatchCount, 6);
    for (int i = 0; i < gPatchCount; ++i) {
        EXPECT_EQ(Name(gPatchInfo[i].name), mtd[i][0]) << i;
        EXPECT_EQ(Name(gPatchInfo[i].file), mtd[i][1]) << i;
        EXPECT_EQ(gPatchInfo[i].required, 1) << i;
        EXPECT_EQ(gPatchInfo[i].fneedupdate, 0) << i;
    }
    // Rows past the count must end with a null name, so the row planted at index 7 must have been
    // overwritten.
    for (int i = gPatchCount; i < kPatchTableRows; ++i) EXPECT_EQ(gPatchInfo[i].name, nullptr) << i;

    const std::vector<std::vector<std::string>> boot = {{"zImage", "zImage"}, {"rd.gz", "rd.bin"}, {"vendor", "vendor"}};
    ASSERT_EQ(gEmmcPatchCount, 3);
    for (int i = 0; i < gEmmcPatchCount; ++i) {
        EXPECT_EQ(Name(gEmmcPatchInfo[i].name), boot[i][0]) << i;
        EXPECT_EQ(Name(gEmmcPatchInfo[i].file), boot[i][1]) << i;
        // Only zImage and rd.gz are required in the boot table; vendor (i == 2) is not.
        EXPECT_EQ(gEmmcPatchInfo[i].required, i < 2 ? 1 : 0) << i;
    }
    for (int i = gEmmcPatchCount; i < kPatchTableRows; ++i) EXPECT_EQ(gEmmcPatchInfo[i].name, nullptr) << i;

    EXPECT_STREQ(gszDevMtdPartition, "/dev/mtd5");
    // The device map's last row is its null terminator.
    EXPECT_EQ(gPartDeviceMap[kPartDeviceRows - 1].name, nullptr);

    UPDTFlashTablesInit(0);
    EXPECT_EQ(gEmmcPatchCount, 0);
    EXPECT_EQ(gEmmcPatchInfo[0].name, nullptr);
    EXPECT_EQ(gPatchCount, 6);
}

TEST(FlashTablesTest, FindsTheDeviceOfAWholeNameInAnyCase) {
    struct Case {
        const char *name;
        const char *device;  // null: none
    };
    const std::vector<Case> cases = {
        {"RedBoot", "/dev/mtd0"},
        {"zImage", "/dev/mtd1"},
        {"rd.gz", "/dev/mtd2"},
        {"rd.bin", nullptr},  // the ramdisk's file, not its partition
        {"vendor", "/dev/mtd3"},
        {"redboot config", "/dev/mtd4"},
        {"FIS DIRECTORY", "/dev/mtd5"},
        {"RedBoot ", nullptr},
        {"RedBoot Conf", nullptr},
        {"RedBoot Config ", nullptr},
        {"", nullptr},
    };
    // The sandbox collects the syslog, which is searched after the run for the lookup's failure
    // messages.
    auto out = tarqtest::RunSandboxed({}, [&cases] {
        UPDTFlashTablesInit(0);
        for (const Case &c : cases) {
            const char *device = SzUPDTGetDeviceByName(c.name);
            EXPECT_EQ(Name(device), Name(c.device)) << "[" << c.name << "]";
        }
        EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
    });
    EXPECT_TRUE(HasLogMatching(out, R"(SzUPDTGetDeviceByName\(\d+\): unknown partition name \[rd\.bin\])"))
        << out.Describe();
    EXPECT_TRUE(HasLogMatching(out, R"(SzUPDTGetDeviceByName\(\d+\): unknown partition name \[RedBoot \])"))
        << out.Describe();
    EXPECT_TRUE(HasLogMatching(out, R"(SzUPDTGetDeviceByName\(\d+\): parameter error)")) << out.Describe();
}

TEST(FlashTablesTest, FindsNoDeviceBeforeTheMapIsCopied) {
    auto out = tarqtest::RunSandboxed({}, [] {
        UPDTFlashTablesInit(0);
        // With the map zeroed but the template intact, every name misses, showing lookups read
        // only the copied map.
        memset(gPartDeviceMap, 0, sizeof gPartDeviceMap);  // as at program start
        for (const PART_DEVICE_MAP &row : gPartDeviceTemplate) {
            if (row.name != nullptr) {
                EXPECT_EQ(SzUPDTGetDeviceByName(row.name), nullptr) << row.name;
            }
        }
    });
    EXPECT_TRUE(HasLogMatching(out, R"(SzUPDTGetDeviceByName\(\d+\): unknown partition name \[FIS Directory\])"))
        << out.Describe();
}

TEST(FlashTablesTest, FindsTheFirstFisEntryOfAWholeNameInAnyCase) {
    const std::vector<FIS_IMAGE_DESC> entries = {
        Entry("RedBoot Config"),    // 0
        Entry("RedBoot"),           // 1
        Entry("rd.gz"),             // 2
        Entry("fis directory"),     // 3
        Entry("FIS Directory"),     // 4
        Entry("ABCDEFGHIJKLMNOP"),  // 5: fills the field, no terminator
        Entry(""),                  // 6
    };
    struct Case {
        const char *name;
        int count;
        int index;
    };
    // A miss or a parameter error gives -1. For example, "FIS Directory" returns 3, not 4, because
    // the first case-insensitive match wins.
    const std::vector<Case> cases = {
        {"RedBoot", 7, 1},
        {"REDBOOT CONFIG", 7, 0},
        {"FIS Directory", 7, 3},
        {"rd.bin", 7, -1},
        {"RedBoot ", 7, -1},
        {"ABCDEFGHIJKLMNOP", 7, 5},
        {"abcdefghijklmnop", 7, 5},
        {"ABCDEFGHIJKLMNOPQ", 7, -1},
        {"ABCDEFGHIJKLMNO", 7, -1},
        {"", 7, 6},
        {"rd.gz", 2, -1},  // only the first count entries
        {"rd.gz", 3, 2},
        {"RedBoot Config", 0, -1},
        {"RedBoot Config", -1, -1},
    };
    auto out = tarqtest::RunSandboxed({}, [&] {
        for (const Case &c : cases) {
            EXPECT_EQ(GetIdxByName(c.name, entries.data(), c.count), c.index) << "[" << c.name << "] of " << c.count;
        }
        EXPECT_EQ(GetIdxByName(nullptr, entries.data(), 7), -1);
        EXPECT_EQ(GetIdxByName("RedBoot", nullptr, 7), -1);
    });
    EXPECT_TRUE(HasLogMatching(out, R"(GetIdxByName\(\d+\): unknown partition name \[rd\.bin\])")) << out.Describe();
    EXPECT_TRUE(HasLogMatching(out, R"(GetIdxByName\(\d+\): parameter error)")) << out.Describe();
}

}  // namespace
