/*
 * Tests the flash-update plan in two parts: ErrUPDTAdjustPartitionSize, which moves whole erase
 * blocks from a row with spare blocks to rows short of them, and UPDTInitPatchInfo, which fills
 * the global gPatchInfo table from a FIS directory and the image files in the patch directory.
 * Resize cases run on tables built here from AdjustRow rows. Plan cases run in a sandbox holding a
 * simulated flash: EnterPatch resets the tables and changes into the patch directory, and
 * Directory builds the entries the plan reads. The tests set and read the globals gEraseBlockSize,
 * gPatchInfo, gPatchCount and gPartDeviceMap directly, so each case sets what it relies on before
 * calling.
 */
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "flash.h"
#include "sandbox_test.h"
#include "test_util.h"

namespace {

using tarqtest::HasLogMatching;

// The erase block the plan tests expect in gEraseBlockSize for the default flash; the resize
// tables count their sizes and moves in it.
constexpr uint32_t kBlock = 0x10000;
// Start of the first partition in the resize tables; the default flash's first expected start is
// the same address.
constexpr uint32_t kBase = 0x50000000;
// The plan tests change into this directory, so image names such as "zImage" resolve inside it.
constexpr char kPatchDir[] = "/upd@te";

// ---- The resize plan, on tables of its own.

// One row of a resize case: the partition before the plan and what the plan
// must make of it. Partitions lie one after another from kBase.
struct AdjustRow {
    const char *name;
    uint32_t blocks;  // partition size
    // Spare blocks before the plan: a positive row may give that many, a negative row needs that
    // many.
    int32_t balance;
    // afterwards:
    int32_t balanceAfter;
    // Net blocks the plan records for the row, negative when it gives. A fixed row in need gets 1
    // here although its start and size stay.
    int32_t resize;
    // Negative means the start moved down towards kBase, into blocks freed by an earlier donor.
    int32_t moved;  // blocks the start moved by
    int32_t grown;  // blocks the size grew by
    // Expected 1 where the start or size changed, so the image must be written again; fixed rows
    // keep 0 even when their resize is set.
    int32_t fneedupdate;
};

struct AdjustCase {
    const char *what;
    std::vector<AdjustRow> rows;
    // Expected return: 0 when every need was met, -1 when some row stays negative.
    int result;
};

// First case: rd.gz needs 2 blocks. zImage, with 5 spare, is roomier than RedBoot with 3, so
// zImage shrinks by 2 to balance 3, and rd.gz's start moves down 2 blocks while its size grows by
// 2. A row in need at the top instead grows upwards, shifting the next row's start up.
const std::vector<AdjustCase> kAdjustCases = {
    {"two blocks from the roomiest",
     {{"RedBoot", 4, 3, 3, 0, 0, 0, 0},
      {"zImage", 32, 5, 3, -2, 0, -2, 1},
      {"rd.gz", 48, -2, 0, 2, -2, 2, 1},
      {"vendor", 4, 0, 0, 0, 0, 0, 0},
      {"RedBoot Config", 1, 0, 0, 0, 0, 0, 0},
      {"FIS Directory", 1, 0, 0, 0, 0, 0, 0}},
     0},
    {"the earlier of two equal donors",
     {{"RedBoot", 4, 4, 3, -1, 0, -1, 1},
      {"zImage", 32, 4, 4, 0, -1, 0, 1},
      {"rd.gz", 48, -1, 0, 1, -1, 1, 1},
      {"vendor", 4, 0, 0, 0, 0, 0, 0},
      {"RedBoot Config", 1, 0, 0, 0, 0, 0, 0},
      {"FIS Directory", 1, 0, 0, 0, 0, 0, 0}},
     0},
    {"the first row in need grows upwards",
     {{"RedBoot", 4, -1, 0, 1, 0, 1, 1},
      {"zImage", 32, 2, 1, -1, 1, -1, 1},
      {"rd.gz", 48, 0, 0, 0, 0, 0, 0},
      {"vendor", 4, 3, 3, 0, 0, 0, 0}},
     0},
    {"two rows in need",
     {{"RedBoot", 4, -1, 0, 1, 0, 1, 1},
      {"zImage", 32, 5, 2, -3, 1, -3, 1},
      {"rd.gz", 48, -2, 0, 2, -2, 2, 1},
      {"vendor", 4, 0, 0, 0, 0, 0, 0}},
     0},
    {"no donor but fixed rows",
     {{"RedBoot", 4, 0, 0, 0, 0, 0, 0},
      {"zImage", 32, 0, 0, 0, 0, 0, 0},
      {"rd.gz", 48, -1, -1, 0, 0, 0, 0},
      {"vendor", 4, 5, 5, 0, 0, 0, 0},
      {"RedBoot Config", 1, 5, 5, 0, 0, 0, 0},
      {"FIS Directory", 1, 5, 5, 0, 0, 0, 0}},
     -1},
    {"a fixed row in need is neither grown nor moved",
     {{"RedBoot", 4, 2, 2, 0, 0, 0, 0},
      {"zImage", 32, 3, 2, -1, 0, -1, 1},
      {"rd.gz", 48, 1, 1, 0, -1, 0, 1},
      {"vendor", 4, -1, 0, 1, 0, 0, 0},
      {"RedBoot Config", 1, 0, 0, 0, 0, 0, 0}},
     0},
    {"a fixed first row gives nothing",
     {{"vendor", 4, 10, 10, 0, 0, 0, 0},
      {"zImage", 32, 2, 1, -1, 0, -1, 1},
      {"rd.gz", 48, -1, 0, 1, -1, 1, 1}},
     0},
    {"a fixed first row is no donor of last resort",
     {{"VENDOR", 4, 10, 10, 0, 0, 0, 0},
      {"zImage", 32, 0, 0, 0, 0, 0, 0},
      {"rd.gz", 48, -1, -1, 0, 0, 0, 0}},
     -1},
    {"a row named like the bootloader file gives nothing",
     {{"redboot.MSYS", 4, 9, 9, 0, 0, 0, 0},
      {"zImage", 32, 0, 0, 0, 0, 0, 0},
      {"rd.gz", 48, -1, -1, 0, 0, 0, 0}},
     -1},
};

// The table of a case, with its end row.
std::vector<PATCH_INFO> AdjustTable(const AdjustCase &c) {
    std::vector<PATCH_INFO> table;
    uint32_t start = kBase;
    for (const AdjustRow &r : c.rows) {
        PATCH_INFO row{};
        row.name = r.name;
        row.file = r.name;
        // Rows are contiguous: each starts where the previous one ends.
        row.start = start;
        row.size = r.blocks * kBlock;
        // A marker the plan must not touch; the test compares it with the copy taken before the
        // call.
        row.datalen = 0x1234;
        row.balance = r.balance;
        table.push_back(row);
        start += row.size;
    }
    // Zeroed end row; the test checks its name is still null afterwards.
    table.push_back(PATCH_INFO{});
    return table;
}

TEST(AdjustPartitionSizeTest, MovesWholeBlocksFromTheRoomiestMovableRow) {
    // The plan measures blocks by this global, so it is set before any call.
    gEraseBlockSize = kBlock;
    for (const AdjustCase &c : kAdjustCases) {
        SCOPED_TRACE(c.what);
        std::vector<PATCH_INFO> table = AdjustTable(c);
        // Copy of the table before the plan, from which the expected starts and sizes are derived.
        const std::vector<PATCH_INFO> before = table;
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(table.data(), int(c.rows.size())), c.result);
        for (size_t i = 0; i < c.rows.size(); ++i) {
            const AdjustRow &r = c.rows[i];
            SCOPED_TRACE(r.name);
            EXPECT_EQ(table[i].balance, r.balanceAfter);
            EXPECT_EQ(table[i].resize, r.resize);
            // Negative moves rely on unsigned wraparound: uint32_t(-2) * 0x10000 is 0xFFFE0000,
            // and adding it subtracts 0x20000 modulo 2^32.
            EXPECT_EQ(table[i].start, before[i].start + uint32_t(r.moved) * kBlock);
            EXPECT_EQ(table[i].size, before[i].size + uint32_t(r.grown) * kBlock);
            EXPECT_EQ(table[i].fneedupdate, r.fneedupdate);
            EXPECT_EQ(table[i].datalen, before[i].datalen);
        }
        EXPECT_EQ(table.back().name, nullptr);
    }
}

TEST(AdjustPartitionSizeTest, ReportsWhenNoBlockIsFound) {
    auto out = tarqtest::RunSandboxed({}, [] {
        gEraseBlockSize = kBlock;
        // Case 4 is "no donor but fixed rows"; 6 is its row count.
        std::vector<PATCH_INFO> table = AdjustTable(kAdjustCases[4]);
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(table.data(), 6), -1);
    });
    EXPECT_TRUE(HasLogMatching(out, R"(ErrUPDTAdjustPartitionSize\(\d+\): negative balance)")) << out.Describe();
}

TEST(AdjustPartitionSizeTest, KnowsTheFixedPartitions) {
    // Fixed names match whatever the letter case, but only as whole names: a trailing space or a
    // prefix does not count.
    for (const char *name : {"vendor", "VENDOR", "RedBoot Config", "redboot config", "FIS Directory"}) {
        EXPECT_EQ(UPDTIsFixedPartition(name), 1) << name;
    }
    for (const char *name : {"RedBoot", "zImage", "rd.gz", "vendor ", "RedBoot.msys", "FIS"}) {
        EXPECT_EQ(UPDTIsFixedPartition(name), 0) << name;
    }
}

// ---- The plan against the flash and the patch's images.

// The FIS directory of a flash as the update run reads it.
std::vector<FIS_IMAGE_DESC> Directory(const sim::Flash &flash) {
    std::vector<FIS_IMAGE_DESC> entries;
    uint32_t base = flash.baseAddress;
    for (const sim::FlashPartition &p : flash.partitions) {
        FIS_IMAGE_DESC entry;
        memset(&entry, 0, sizeof entry);
        // The entry was zeroed and at most size - 1 bytes are copied, so the name always ends in a
        // NUL.
        memcpy(entry.name, p.name.data(), std::min(p.name.size(), sizeof entry.name - 1));
        // Entries are laid end to end from the flash's base address, as AdjustTable does for rows.
        entry.flash_base = base;
        entry.size = p.size;
        entry.data_length = p.dataLength;
        entries.push_back(entry);
        base += p.size;
    }
    return entries;
}

sim::Scenario FlashScenario(const sim::Flash &flash) {
    sim::Scenario s;
    s.flash = flash;
    return s;
}

// The tables as the flash stage leaves them, in the patch's directory.
void EnterPatch() {
    // Resets the tables, so each plan starts from the rows as the flash stage sets them.
    UPDTFlashTablesInit(0);
    // Its result is ignored: a later call finds the directory already there.
    mkdir(kPatchDir, 0755);
    // A failed ASSERT here returns only from this helper; the calling test carries on.
    ASSERT_EQ(chdir(kPatchDir), 0);
}

void WriteImage(const char *name, const std::string &content) {
    // Removing the name first makes open create a new regular file, instead of blocking on a FIFO
    // or writing through a link left there by an earlier case.
    unlink(name);
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
}

// An image of that length, as a sparse file.
void SizedImage(const char *name, off_t length) {
    WriteImage(name, "");
    // truncate extends the empty file; lengths above 4 GiB, such as 0x100020000, need a 64-bit
    // off_t.
    ASSERT_EQ(truncate(name, length), 0) << name;
}

// Names in /tmp that start with the padded copy's name.
std::vector<std::string> PaddedCopies() {
    std::vector<std::string> names;
    DIR *dir = opendir("/tmp");
    if (dir == nullptr) return names;
    while (struct dirent *e = readdir(dir)) {
        // 11 is the length of "imgbuff.tmp"; a prefix match also catches temporary names with a
        // suffix.
        if (strncmp(e->d_name, "imgbuff.tmp", 11) == 0) names.push_back(e->d_name);
    }
    closedir(dir);
    return names;
}

struct Planned {
    const char *name;
    uint32_t start;
    uint32_t size;
    uint32_t datalen;
    int32_t balance;
    int32_t fneedupdate;
};

void ExpectPlanned(const Planned &p, const PATCH_INFO &row) {
    SCOPED_TRACE(p.name);
    EXPECT_STREQ(row.name, p.name);
    EXPECT_EQ(row.start, p.start);
    EXPECT_EQ(row.size, p.size);
    EXPECT_EQ(uint32_t(row.datalen), p.datalen);
    EXPECT_EQ(row.balance, p.balance);
    // The plan must clear resize; the test sets it to 7 in every row first.
    EXPECT_EQ(row.resize, 0);
    EXPECT_EQ(row.fneedupdate, p.fneedupdate);
}

TEST(InitPatchInfoTest, PlansTheImagesOfThePatchAndKeepsTheRest) {
    const sim::Flash flash = sim::DefaultFlash();
    auto out = tarqtest::RunSandboxed(FlashScenario(flash), [&flash] {
        EnterPatch();
        // 0x1a0000 is exactly 26 blocks, so one byte more needs 27, leaving 32 - 27 = 5 spare.
        SizedImage("zImage", 0x1a0001);  // one byte into the 27th block
        SizedImage("rd.bin", 0x300000);  // exactly its partition
        // Any stale resize must be overwritten by the plan.
        for (PATCH_INFO &row : gPatchInfo) row.resize = 7;
        std::vector<FIS_IMAGE_DESC> dir = Directory(flash);
        ASSERT_EQ(UPDTInitPatchInfo(dir.data(), int(dir.size())), 0);
        EXPECT_EQ(gEraseBlockSize, kBlock);
        // Kept rows take their data length from the directory: RedBoot holds 0x30000, 3 of its 4
        // blocks, so its balance is 1; vendor's 0x20000 leaves 4 - 2 = 2.
        const std::vector<Planned> expected = {
            {"RedBoot", 0x50000000, 0x40000, 0x30000, 1, 0},
            {"zImage", 0x50040000, 0x200000, 0x1a0001, 5, 1},
            {"rd.gz", 0x50240000, 0x300000, 0x300000, 0, 1},
            {"vendor", 0x50540000, 0x40000, 0x20000, 2, 0},
            {"RedBoot Config", 0x50580000, 0x10000, 0x1000, 0, 0},
            {"FIS Directory", 0x50590000, 0x10000, 0x10000, 0, 0},
        };
        ASSERT_EQ(gPatchCount, 6);
        for (size_t i = 0; i < expected.size(); ++i) ExpectPlanned(expected[i], gPatchInfo[i]);
        EXPECT_EQ(gPatchInfo[6].name, nullptr);
    });
    // 0x5A0000 is the 90 blocks of the default flash.
    EXPECT_TRUE(HasLogMatching(out, R"(flashsize = 0x005A0000, eraseblock = 0x00010000)")) << out.Describe();
    EXPECT_TRUE(HasLogMatching(out, R"(UPDTInitPatchInfo\(\d+\): file \[vendor\] not included in the patch package )"))
        << out.Describe();
    EXPECT_TRUE(HasLogMatching(out, R"(PATCHINFO: part\[zImage\] file\[zImage\] start = \[0x50040000\] )"
                                    R"(size\[0x2097152\] datalen=\[0x001A0001\] nblock\[27\] balance\[5\] fneedupdate\[1\])"))
        << out.Describe();
    // A kept row counts no blocks, though its balance reckons with its data.
    EXPECT_TRUE(HasLogMatching(out, R"(PATCHINFO: part\[vendor\] file\[vendor\] start = \[0x50540000\] )"
                                    R"(size\[0x262144\] datalen=\[0x00020000\] nblock\[0\] balance\[2\] fneedupdate\[0\])"))
        << out.Describe();
}

TEST(InitPatchInfoTest, RoundsDataUpToWholeEraseBlocksOfTheDevice) {
    // Erase blocks of 0x20000: zImage has 16 of them, vendor 2.
    sim::Flash flash = sim::DefaultFlash();
    // With 0x20000 blocks, the two one-block partitions at the end are widened to one erase block
    // each.
    flash.eraseSize = 0x20000;
    flash.partitions[4].size = 0x20000;
    flash.partitions[5].size = 0x20000;
    struct Case {
        int64_t zImageLength;  // -1: not in the patch
        uint32_t vendorDataLength;
        int row;
        uint32_t datalen;
        int32_t balance;
        int result;
    };
    // Data rounds up to whole blocks: 0x200001 needs 17 of zImage's 16 blocks, giving -1. For
    // 0xffffffff, 0xfffe0000 is 0x7fff blocks and the last byte adds one, so 0x8000 blocks and
    // balance 2 - 0x8000, with no 32-bit overflow. Only written images count towards the flash's
    // total, so vendor's deficit still returns 0, while zImage's 0x8001 blocks return -1.
    const std::vector<Case> cases = {
        {0x200000, 0x20000, 1, 0x200000, 0, 0},
        {0x200001, 0x20000, 1, 0x200001, -1, 0},
        {1, 0x20000, 1, 1, 15, 0},
        {0, 0x20000, 1, 0, 16, 0},
        // Only the low 32 bits are the data length; the blocks count all.
        {0x100020000, 0x20000, 1, 0x20000, 16 - 0x8001, -1},
        {-1, 0x40000, 3, 0x40000, 0, 0},
        {-1, 0x40001, 3, 0x40001, -1, 0},
        {-1, 0xffffffff, 3, 0xffffffff, 2 - 0x8000, 0},
        {-1, 0xfffe0001, 3, 0xfffe0001, 2 - 0x8000, 0},
    };
    tarqtest::RunSandboxed(FlashScenario(flash), [&flash, &cases] {
        EnterPatch();
        std::vector<FIS_IMAGE_DESC> dir = Directory(flash);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.zImageLength) + " / " + std::to_string(c.vendorDataLength));
            unlink("zImage");
            if (c.zImageLength >= 0) SizedImage("zImage", c.zImageLength);
            // dir[3] is vendor's entry, a row planned from the directory rather than from a file.
            dir[3].data_length = c.vendorDataLength;
            EXPECT_EQ(UPDTInitPatchInfo(dir.data(), int(dir.size())), c.result);
            EXPECT_EQ(gEraseBlockSize, 0x20000u);
            EXPECT_EQ(uint32_t(gPatchInfo[c.row].datalen), c.datalen);
            EXPECT_EQ(gPatchInfo[c.row].balance, c.balance);
        }
    });
}

TEST(InitPatchInfoTest, LetsTheWrittenImagesFillTheFlashExactly) {
    // 90 blocks from "RedBoot" to the end of "FIS Directory". The kept rows
    // hold data too, but only what is written counts.
    const sim::Flash flash = sim::DefaultFlash();
    auto out = tarqtest::RunSandboxed(FlashScenario(flash), [&flash] {
        EnterPatch();
        std::vector<FIS_IMAGE_DESC> dir = Directory(flash);
        // Exactly the 90 blocks from RedBoot to the end of FIS Directory; the kept rows add
        // nothing.
        SizedImage("zImage", 90 * kBlock);
        EXPECT_EQ(UPDTInitPatchInfo(dir.data(), int(dir.size())), 0);
        SizedImage("zImage", 90 * kBlock + 1);
        EXPECT_EQ(UPDTInitPatchInfo(dir.data(), int(dir.size())), -1);
        // zImage's 32 blocks minus its 91 blocks of data.
        EXPECT_EQ(gPatchInfo[1].balance, 32 - 91);
    });
    EXPECT_TRUE(HasLogMatching(out, R"(UPDTInitPatchInfo\(\d+\): the binary size exceeds flash size limit\(total = 91\))"))
        << out.Describe();
    // A total that just fills the flash leaves no log line.
    EXPECT_FALSE(HasLogMatching(out, R"(.*total = 90.*)")) << out.Describe();
}

// A flash whose bootloader partition holds `image`, then erased flash.
sim::Flash BootloaderFlash(const std::string &image) {
    sim::Flash flash = sim::DefaultFlash();
    flash.partitions[0].content = image;
    // The rest of the partition after the image reads as erased 0xff bytes.
    flash.partitions[0].fill = 0xff;
    return flash;
}

std::string BootloaderImage() {
    std::string image;
    // Numbered lines are appended until there are at least 0x9000 bytes, then the text is cut to
    // exactly 0x9000, which is not a whole number of blocks.
    for (int i = 0; image.size() < 0x9000; ++i) image += "RedBoot " + std::to_string(i) + "\n";
    return image.substr(0, 0x9000);
}

TEST(InitPatchInfoTest, WritesTheBootloaderOnlyWhenItDiffersFromTheFlash) {
    const std::string image = BootloaderImage();
    const sim::Flash flash = BootloaderFlash(image);
    std::string changed = image;
    // Flips one bit of the last byte, so only the final byte differs from the flash.
    changed[0x8fff] ^= 1;
    struct Case {
        const char *what;
        const char *file;  // the row's file and the name written
        std::string content;
        bool copyFails;  // no file may grow past 4 KiB while the plan runs
        int32_t fneedupdate;
    };
    const std::vector<Case> cases = {
        {"the same once padded", "RedBoot.msys", image, false, 0},
        {"the same with part of the padding", "RedBoot.msys", image + std::string(0x100, '\xff'), false, 0},
        {"one byte changed", "RedBoot.msys", changed, false, 1},
        {"another letter case is not compared", "redboot.msys", image, false, 1},
        // The comparison cannot be completed: the patch's bootloader is written.
        {"no copy made", "RedBoot.msys", image, true, 1},
    };
    auto out = tarqtest::RunSandboxed(FlashScenario(flash), [&] {
        EnterPatch();
        std::vector<FIS_IMAGE_DESC> dir = Directory(flash);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            UPDTFlashTablesInit(0);
            gPatchInfo[0].file = c.file;
            unlink("RedBoot.msys");
            unlink("redboot.msys");
            WriteImage(c.file, c.content);
            struct rlimit old;
            // Read before any change, so the limit can be put back whatever the case.
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
            if (c.copyFails) {
                struct rlimit small = old;
                small.rlim_cur = 4096;
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
            }
            const int planned = UPDTInitPatchInfo(dir.data(), int(dir.size()));
            // Restored before the fatal assertion below, so a failing case cannot leave the 4 KiB
            // limit on later writes in the sandbox.
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
            ASSERT_EQ(planned, 0);
            EXPECT_EQ(gPatchInfo[0].fneedupdate, c.fneedupdate);
            // Kept: what the directory says; written: the image's length.
            EXPECT_EQ(uint32_t(gPatchInfo[0].datalen), c.fneedupdate ? uint32_t(c.content.size()) : 0x30000u);
            // Every case, including the failed copy, must leave no temporary copy in /tmp.
            EXPECT_EQ(PaddedCopies(), std::vector<std::string>{});
        }
    });
    EXPECT_TRUE(HasLogMatching(out, "Skipping RedBoot.msys due to the checksum matches")) << out.Describe();
    EXPECT_FALSE(HasLogMatching(out, "Skipping redboot.msys .*")) << out.Describe();
    // cp ended by SIGXFSZ: the shell's 128 + 25.
    EXPECT_TRUE(HasLogMatching(
        out, R"(updater:\d+ fail to copy Image \(RedBoot\.msys\) to a temp file\. WEXITSTATUS\(\)=153)"))
        << out.Describe();
}

TEST(InitPatchInfoTest, PadsACopyOfItsOwnNotWhatALinkInTmpNames) {
    const std::string image = BootloaderImage();
    const sim::Flash flash = BootloaderFlash(image);
    sim::Scenario s = FlashScenario(flash);
    s.files.push_back({"/etc.defaults/shadow", "root:precious:0:0\n", 0600});
    auto out = tarqtest::RunSandboxed(s, [&] {
        // The link is planted under the temporary copy's name before the plan runs.
        ASSERT_EQ(symlink("/etc.defaults/shadow", "/tmp/imgbuff.tmp"), 0);
        EnterPatch();
        WriteImage("RedBoot.msys", image);
        std::vector<FIS_IMAGE_DESC> dir = Directory(flash);
        ASSERT_EQ(UPDTInitPatchInfo(dir.data(), int(dir.size())), 0);
        EXPECT_EQ(gPatchInfo[0].fneedupdate, 0);
        // The file the link leads to is unchanged, and the link itself is still there and the only
        // such name afterwards.
        EXPECT_EQ(tarqtest::ReadFileText("/etc.defaults/shadow"), "root:precious:0:0\n");
        char target[64] = "";
        EXPECT_GT(readlink("/tmp/imgbuff.tmp", target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "/etc.defaults/shadow");
        EXPECT_EQ(PaddedCopies(), std::vector<std::string>{"imgbuff.tmp"});
    });
    EXPECT_TRUE(HasLogMatching(out, "Skipping RedBoot.msys due to the checksum matches")) << out.Describe();
}

// What stands in the patch under an image's name must be the image itself:
// the bootloader's FIFO would keep its copy waiting for ever, and a link
// would put what it leads to on the flash. Either fails the plan, before
// anything is written; the image a regular file would be takes its place.
TEST(InitPatchInfoTest, RefusesAnImageThatIsNoRegularFile) {
    const sim::Flash flash = sim::DefaultFlash();
    sim::Scenario s = FlashScenario(flash);
    // The same 0x20000 bytes the regular RedBoot.msys holds later, so only the -1 result, not the
    // content, tells a followed link from the file.
    s.files.push_back({"/etc.defaults/shadow", std::string(0x20000, 's'), 0600});
    std::vector<tarqtest::PlantedKind> kinds = tarqtest::NonRegularKinds("/etc.defaults/shadow");
    // A dangling link is refused too, though nothing stands behind it.
    kinds.push_back({"a dangling link", [](const char *name) { ASSERT_EQ(symlink("/nowhere", name), 0); }});
    auto out = tarqtest::RunSandboxed(s, [&] {
        tarqtest::HangGuard guard;
        EnterPatch();
        std::vector<FIS_IMAGE_DESC> dir = Directory(flash);
        for (const char *name : {"RedBoot.msys", "zImage"}) {
            for (const tarqtest::PlantedKind &k : kinds) {
                SCOPED_TRACE(std::string(name) + ": " + k.what);
                k.make(name);
                EXPECT_EQ(UPDTInitPatchInfo(dir.data(), int(dir.size())), -1);
                EXPECT_EQ(PaddedCopies(), std::vector<std::string>{});
                // remove deletes a link, a FIFO or an empty directory alike, clearing the name for
                // the next kind.
                ASSERT_EQ(remove(name), 0);
            }
        }
        // The same names as regular files are planned.
        WriteImage("RedBoot.msys", std::string(0x20000, 's'));
        WriteImage("zImage", "kernel");
        ASSERT_EQ(UPDTInitPatchInfo(dir.data(), int(dir.size())), 0);
        EXPECT_EQ(gPatchInfo[0].fneedupdate, 1);
        EXPECT_EQ(gPatchInfo[1].fneedupdate, 1);
    });
    EXPECT_TRUE(HasLogMatching(out, R"(UPDTInitPatchInfo\(\d+\): file \[RedBoot\.msys\] is not a regular file)"))
        << out.Describe();
    EXPECT_TRUE(HasLogMatching(out, R"(UPDTInitPatchInfo\(\d+\): file \[zImage\] is not a regular file)"))
        << out.Describe();
}

TEST(InitPatchInfoTest, RefusesADirectoryItCannotPlanWith) {
    const sim::Flash flash = sim::DefaultFlash();
    struct Case {
        const char *what;
        // Alters the directory or a global before the plan runs.
        void (*prepare)(std::vector<FIS_IMAGE_DESC> &dir);
        const char *log;  // a line the failure leaves
    };
    const std::vector<Case> cases = {
        {"no device map",
         [](std::vector<FIS_IMAGE_DESC> &) { memset(gPartDeviceMap, 0, sizeof gPartDeviceMap); },
         R"(UPDTInitPatchInfo\(\d+\): fail to get device info)"},
        {"no FIS Directory entry", [](std::vector<FIS_IMAGE_DESC> &dir) { dir.pop_back(); },
         R"(UPDTInitPatchInfo\(\d+\): ulAddrMtd7 = 0, ulAddrMtd0 = 50000000, ulSizeMtd7 = 0)"},
        {"FIS Directory at the flash's base",
         [](std::vector<FIS_IMAGE_DESC> &dir) { dir[5].flash_base = dir[0].flash_base; },
         R"(UPDTInitPatchInfo\(\d+\): ulAddrMtd7 = 50000000, ulAddrMtd0 = 50000000, ulSizeMtd7 = 10000)"},
        {"a span of 4 GiB",
         [](std::vector<FIS_IMAGE_DESC> &dir) {
             // With the base at 0 and FIS Directory at 0xffff0000 plus its 0x10000, the end is
             // 0x100000000, which wraps to 0 in 32 bits.
             dir[0].flash_base = 0;
             dir[5].flash_base = 0xffff0000;
         },
         R"(UPDTInitPatchInfo\(\d+\): flashsize == 0)"},
        {"a partition without an entry",
         [](std::vector<FIS_IMAGE_DESC> &dir) { memcpy(dir[2].name, "rd.bin", 7); },
         R"(UPDTInitPatchInfo\(\d+\): get idx of partition 2 \[rd\.gz\] fail)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh sandbox, so a zeroed device map does not carry over to the next
        // case.
        auto out = tarqtest::RunSandboxed(FlashScenario(flash), [&] {
            EnterPatch();
            std::vector<FIS_IMAGE_DESC> dir = Directory(flash);
            c.prepare(dir);
            EXPECT_EQ(UPDTInitPatchInfo(dir.data(), int(dir.size())), -1);
        });
        EXPECT_TRUE(HasLogMatching(out, c.log)) << out.Describe();
    }
}

TEST(InitPatchInfoTest, PlansNothingWithoutDirectoryOrRows) {
    const sim::Flash flash = sim::DefaultFlash();
    auto out = tarqtest::RunSandboxed(FlashScenario(flash), [&flash] {
        EnterPatch();
        std::vector<FIS_IMAGE_DESC> dir = Directory(flash);
        // A null directory or a count of 0 is refused before any row is touched.
        EXPECT_EQ(UPDTInitPatchInfo(nullptr, 6), -1);
        EXPECT_EQ(UPDTInitPatchInfo(dir.data(), 0), -1);
        // Rows before a failure keep what was planned for them.
        memcpy(dir[2].name, "rd.bin", 7);
        EXPECT_EQ(UPDTInitPatchInfo(dir.data(), int(dir.size())), -1);
        EXPECT_EQ(gPatchInfo[1].start, 0x50040000u);
        // Row 2 is where the lookup failed, so it keeps the zero start EnterPatch left.
        EXPECT_EQ(gPatchInfo[2].start, 0u);
        // With no rows the plan looks up no names, so the renamed rd.gz entry cannot fail it, and
        // row 0's start stays 0.
        gPatchCount = 0;
        gPatchInfo[0].start = 0;
        EXPECT_EQ(UPDTInitPatchInfo(dir.data(), int(dir.size())), 0);
        EXPECT_EQ(gPatchInfo[0].start, 0u);
        // The erase block size is still read from the device even when there are no rows.
        EXPECT_EQ(gEraseBlockSize, kBlock);
    });
    EXPECT_TRUE(HasLogMatching(out, R"(UPDTInitPatchInfo\(\d+\): parameter error )")) << out.Describe();
}

}  // namespace
