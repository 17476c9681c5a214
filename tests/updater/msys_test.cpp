// The MSys flash update through the real code on the simulated MSys flash:
// reading the division, the plan, the write with and without a new division,
// and the rollback after each kind of failure.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "flash_write.h"
#include "msys.h"
#include "run_record.h"
#include "sandbox_test.h"
#include "test_util.h"

namespace {

constexpr uint32_t kBlock = 16384;
constexpr char kUpdateDir[] = "/upd@te";

using tarqtest::RandomBytes;

// Where each partition of the simulated flash starts, in blocks.
std::vector<uint32_t> Blocks(const sim::Flash &flash) {
    std::vector<uint32_t> blocks;
    for (const auto &p : flash.partitions) blocks.push_back(p.size / kBlock);
    return blocks;
}

struct MSysRun {
    sim::Flash flash = sim::MSysFlash();
    std::map<std::string, std::string> images;
    std::string updateDir = kUpdateDir;
    bool groupUpdate = false;
    bool planOnly = false;
    bool hangGuard = false;  // a step could wait on a FIFO
    int expectPlan = 0;
    int expectWrite = 0;
    int expectRepartitioned = 0;
    int expectRollback = -2;  // -2: no rollback
    std::function<void()> beforeWrite;
    std::function<void()> beforeRollback;
    std::function<void()> after;
};

// Reads the division, plans, backs up, writes and rolls back after a failed
// write, in the order the steps fit together.
sim::Outcome RunMSys(const MSysRun &run) {
    sim::Scenario scenario;
    tarqtest::AddRunningSystem(scenario);
    scenario.flash = run.flash;
    for (const auto &[name, content] : run.images) scenario.files.push_back({run.updateDir + "/" + name, content});
    scenario.files.push_back({run.updateDir + "/.present", ""});
    return tarqtest::RunSandboxed(scenario, [&run] {
        std::optional<tarqtest::HangGuard> guard;
        if (run.hangGuard) guard.emplace();
        snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", run.updateDir.c_str());
        gIsGroupUpdate = run.groupUpdate ? 1 : 0;
        ASSERT_EQ(chdir(gszUpdateDir), 0);
        UPDTMSysTablesInit();
        FIS_IMAGE_DESC entries[kMSysPartitionCount] = {};
        ASSERT_EQ(UPDTMSysGetPartitionInfo(entries), 8);
        ASSERT_EQ(UPDTMSysInitPatchInfo(entries, 8), run.expectPlan);
        if (run.planOnly || run.expectPlan != 0) return;
        if (!run.groupUpdate) {
            ASSERT_EQ(UPDTBackupOldPartition(entries, 8), 0);
            UPDT_RUN_RECORD record;
            ASSERT_EQ(UPDTRecordRead(&record), UPDT_RECORD_FOUND);
            EXPECT_EQ(record.flashKind, "msys") << "the run's record names the backup as the MSys flash's";
        }
        if (run.beforeWrite) run.beforeWrite();
        int repartitioned = 0;
        EXPECT_EQ(UPDTMSysDoPatch(entries, 8, &repartitioned), run.expectWrite);
        EXPECT_EQ(repartitioned, run.expectRepartitioned);
        if (run.beforeRollback) run.beforeRollback();
        if (run.expectRollback != -2) {
            const int rolledBack = UPDTMSysRollBack(entries, 8, repartitioned);
            EXPECT_EQ(rolledBack, run.expectRollback);
            UPDT_RUN_RECORD record;
            const bool named = UPDTRecordRead(&record) == UPDT_RECORD_FOUND && !record.flashDir.empty();
            if (!run.groupUpdate) {
                EXPECT_EQ(named, rolledBack != 0) << "only a whole rollback ends the flash's part";
            }
        }
        if (run.after) run.after();
    });
}

std::vector<std::string> DriverRequests(const sim::Outcome &outcome) {
    std::vector<std::string> requests;
    for (const auto &r : outcome.flash.requests) {
        if (r.find("MSYS") != std::string::npos) requests.push_back(r);
    }
    return requests;
}

// The chip, the division and nothing else as before the run.
void ExpectUnchanged(const sim::Outcome &outcome, const sim::Flash &flash) {
    ASSERT_TRUE(outcome.flash.Present());
    EXPECT_TRUE(outcome.flash.chip == sim::FlashChipImage(flash)) << "the chip differs from before";
    uint32_t offset = 0;
    for (size_t n = 0; n < flash.partitions.size(); ++n) {
        EXPECT_EQ(outcome.flash.windows[n], (sim::FlashState::Window{offset, flash.partitions[n].size})) << n;
        offset += flash.partitions[n].size;
    }
}

TEST(MSysTest, ReadsTheDivisionIntoRecordsBackToBack) {
    sim::Scenario scenario;
    tarqtest::AddRunningSystem(scenario);
    scenario.flash = sim::MSysFlash();
    auto outcome = tarqtest::RunSandboxed(scenario, [] {
        UPDTMSysTablesInit();
        FIS_IMAGE_DESC entries[kMSysPartitionCount];
        memset(entries, 0x5a, sizeof entries);
        ASSERT_EQ(UPDTMSysGetPartitionInfo(entries), 8);
        const char *names[] = {"RedBoot", "zImage",  "rd.gz",          "zImage.rescue",
                               "rd.rescue", "vendor", "RedBoot Config", "spare"};
        const uint32_t blocks[] = {16, 128, 384, 128, 256, 4, 1, 50};
        uint32_t base = 0;
        for (int i = 0; i < 8; ++i) {
            EXPECT_STREQ(entries[i].name, names[i]);
            EXPECT_EQ(entries[i].name[15], '\0') << "the name is copied whole, zero-filled";
            EXPECT_EQ(entries[i].flash_base, base) << i;
            EXPECT_EQ(entries[i].size, blocks[i] * kBlock) << i;
            EXPECT_EQ(entries[i].mem_base, 0x5a5a5a5au) << "other fields are the caller's";
            base += blocks[i] * kBlock;
        }
        EXPECT_EQ(entries[2].data_length, 0x500000u);
        EXPECT_EQ(entries[7].data_length, 0u);
        // The device map names each partition's own device for the backup.
        EXPECT_STREQ(SzUPDTGetDeviceByName("spare"), "/dev/mtd7");
        EXPECT_STREQ(SzUPDTGetDeviceByName("RedBoot"), "/dev/mtd0");
    });
    EXPECT_EQ(DriverRequests(outcome), std::vector<std::string>{"mtd0 MSYS_PARTITION_INFO = 0"});
}

TEST(MSysTest, ReportsAFailedDeviceOrRequest) {
    sim::Scenario scenario;
    tarqtest::AddRunningSystem(scenario);
    scenario.flash = sim::MSysFlash();
    scenario.flash->faults.push_back({0, sim::FlashOp::MSysInfo, 1, 1, EIO});
    auto outcome = tarqtest::RunSandboxed(scenario, [] {
        UPDTMSysTablesInit();
        FIS_IMAGE_DESC entries[kMSysPartitionCount] = {};
        EXPECT_EQ(UPDTMSysGetPartitionInfo(entries), -1);
        ASSERT_EQ(umount("/dev/mtd0"), 0);
        ASSERT_EQ(unlink("/dev/mtd0"), 0);
        EXPECT_EQ(UPDTMSysGetPartitionInfo(entries), -1);
        uint32_t counts[8] = {};
        EXPECT_EQ(UPDTMSysFormat(counts, 8), -1);
    });
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome, R"(UPDTMSysGetPartitionInfo\(\d+\): fail to get partition information, errno = 5)"));
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(UPDTMSysGetPartitionInfo\(\d+\): fail to open /dev/mtd0, errno = 2)"));
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(UPDTMSysFormat\(\d+\): failed to open /dev/mtd0, errno = 2)"));
}

// The blocks of every row, kept or written, count against the 967 of the
// flash; an image of one block and one byte takes two.
TEST(MSysTest, PlansEveryRowAgainstTheWholeFlash) {
    // Without "spare" the kept rows take 12+96+320+96+248+2+1 = 775 blocks.
    struct Case {
        size_t spareBytes;
        int nblock;
        int balance;
        int result;
    };
    const Case cases[] = {
        {kBlock, 1, 49, 0},
        {kBlock + 1, 2, 48, 0},
        {192 * kBlock, 192, -142, 0},
        {192 * kBlock + 1, 193, -143, -1},
    };
    for (const Case &c : cases) {
        MSysRun run;
        run.images = {{"spare", std::string(c.spareBytes, 's')}};
        run.planOnly = true;
        run.expectPlan = c.result;
        auto outcome = RunMSys(run);
        char line[256];
        snprintf(line, sizeof line,
                 "PATCHINFO: partition[spare] file[spare] start = [0x00E54000] size[0x819200] datalen=[0x%08zX] "
                 "nblock[%d] balance[%d] fneedupdate[1]",
                 c.spareBytes, c.nblock, c.balance);
        EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, line)) << line << "\n" << outcome.Describe();
        EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr,
                                   "PATCHINFO: partition[rd.gz] file[rd.bin] start = [0x00240000] size[0x6291456] "
                                   "datalen=[0x00500000] nblock[320] balance[64] fneedupdate[0]"));
        EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "Available flash units = 967 blocks, eraseblock = 16384 bytes"));
        EXPECT_EQ(tarqtest::HasLogMatching(
                      outcome, R"(UPDTMSysInitPatchInfo\(\d+\): the binary size exceeds flash size limit\(total = 968 blocks\))"),
                  c.result != 0)
            << c.spareBytes;
    }
}

// Without a row that outgrows its partition only the rows with an image are
// written, each to the device numbered as its position; the progress still
// counts the rows passed over.
TEST(MSysTest, WritesOnlyTheRowsWithAnImage) {
    MSysRun run;
    run.images = {{"RedBoot.msys", RandomBytes(3 * kBlock + 5, 1)}, {"rd.bin", RandomBytes(300 * kBlock, 2)}};
    run.after = [] { EXPECT_EQ(tarqtest::ReadFileText("/tmp/update.progress").substr(0, 6), "P:75: "); };
    auto outcome = RunMSys(run);
    std::string before = sim::FlashChipImage(run.flash);
    const auto &image0 = run.images.at("RedBoot.msys");
    const auto &image2 = run.images.at("rd.bin");
    EXPECT_TRUE(outcome.flash.chip.substr(0, image0.size()) == image0);
    EXPECT_TRUE(outcome.flash.chip.substr(144 * kBlock, image2.size()) == image2);
    // dd rewrites in place: what lies behind an image is the old data.
    std::string expected = before;
    expected.replace(0, image0.size(), image0);
    expected.replace(144 * kBlock, image2.size(), image2);
    EXPECT_TRUE(outcome.flash.chip == expected);
    EXPECT_EQ(DriverRequests(outcome), std::vector<std::string>{"mtd0 MSYS_PARTITION_INFO = 0"});
    EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "szCmd=[/bin/dd if=/upd@te/RedBoot.msys of=/dev/mtd0 bs=16384]"));
    EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "szCmd=[/bin/dd if=/upd@te/rd.bin of=/dev/mtd2 bs=16384]"));
    EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "UPDTMSysDoPatch: skip updating [zImage]"));
    EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "UPDTMSysDoPatch: Finish updating [rd.gz]"));
    EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "UPDTMSysDoPatch: skip updating [spare]"));
}

// rd.bin needs 400 blocks where rd.gz has 384: "spare", kept and with the
// most to spare, gives 16, and the whole flash is divided anew. Every row is
// then written: from the patch where it has the image, else from its backup,
// and the donor only as far as its new size.
TEST(MSysTest, RepartitionsAndWritesEveryRow) {
    MSysRun run;
    run.images = {{"RedBoot.msys", RandomBytes(10 * kBlock, 3)}, {"zImage", RandomBytes(100 * kBlock + 7, 4)},
                  {"rd.bin", RandomBytes(400 * kBlock, 5)}};
    run.expectRepartitioned = 1;
    run.after = [] { EXPECT_EQ(tarqtest::ReadFileText("/tmp/update.progress").substr(0, 7), "P:100: "); };
    auto outcome = RunMSys(run);
    EXPECT_EQ(DriverRequests(outcome), (std::vector<std::string>{"mtd0 MSYS_PARTITION_INFO = 0",
                                                                 "mtd0 MSYS_FORMAT 967 = 0",
                                                                 "mtd0 MSYS_PARTITION 16 128 400 128 256 4 1 34 = 0"}));
    const std::vector<uint32_t> newBlocks = {16, 128, 400, 128, 256, 4, 1, 34};
    const std::vector<uint32_t> oldBlocks = Blocks(run.flash);
    const std::map<int, std::string> fromPatch = {
        {0, run.images.at("RedBoot.msys")}, {1, run.images.at("zImage")}, {2, run.images.at("rd.bin")}};
    std::string before = sim::FlashChipImage(run.flash);
    uint32_t oldOffset = 0;
    uint32_t newOffset = 0;
    for (int i = 0; i < 8; ++i) {
        uint32_t size = newBlocks[size_t(i)] * kBlock;
        ASSERT_EQ(outcome.flash.windows[size_t(i)], (sim::FlashState::Window{newOffset, size})) << i;
        std::string expected;
        if (fromPatch.count(i)) {
            expected = fromPatch.at(i) + std::string(size - fromPatch.at(i).size(), '\xff');
        } else {
            expected = before.substr(oldOffset, size);  // the backup, cut to the new size for "spare"
        }
        EXPECT_TRUE(outcome.flash.Partition(i) == expected) << "partition " << i;
        oldOffset += oldBlocks[size_t(i)] * kBlock;
        newOffset += size;
    }
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(UPDTMSysDoPatch\(\d+\): NEED RE-PARTITION!!)"));
    EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr,
                               "szCmd=[/bin/dd if=/upd@te/b@ckup/mtd_spare of=/dev/mtd7 bs=16384 count=34]"));
    EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "szCmd=[/bin/dd if=/upd@te/b@ckup/mtd_rd.rescue of=/dev/mtd4 "
                                                  "bs=16384 count=256]"));
    EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "UPDTMSysDoPatch: Finish updating [RedBoot Config]"));
}

// A division refused after the format has emptied the flash: the write has
// already reported the flash re-partitioned, so the rollback divides it as it
// was and puts every row back, byte for byte. The update directory's name
// cannot add words to the commands.
TEST(MSysTest, RollsBackEveryRowWhenTheNewDivisionFails) {
    MSysRun run;
    run.updateDir = "/up d'a$(touch pwned)";
    run.flash.faults.push_back({0, sim::FlashOp::MSysPartition, 1, 1, EIO});
    run.images = {{"rd.bin", RandomBytes(400 * kBlock, 6)}};
    run.expectWrite = -1;
    run.expectRepartitioned = 1;
    run.expectRollback = 0;
    run.after = [] {
        EXPECT_NE(access("/up d'a$(touch pwned)/pwned", F_OK), 0);
        EXPECT_NE(access("/pwned", F_OK), 0);
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/update.progress").substr(0, 7), "P:100: ");
    };
    auto outcome = RunMSys(run);
    ExpectUnchanged(outcome, run.flash);
    EXPECT_EQ(DriverRequests(outcome),
              (std::vector<std::string>{"mtd0 MSYS_PARTITION_INFO = 0", "mtd0 MSYS_FORMAT 967 = 0",
                                        "mtd0 MSYS_PARTITION 16 128 400 128 256 4 1 34 = -5",
                                        "mtd0 MSYS_FORMAT 967 = 0",
                                        "mtd0 MSYS_PARTITION 16 128 384 128 256 4 1 50 = 0"}));
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(UPDTMSysFormat\(\d+\): failed to partition, errno = 5)"));
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome, R"(UPDTMSysRollBack\(\d+\): command=\[/bin/dd if='/up d'\\''a\$\(touch pwned\)/b@ckup/mtd_spare' of=/dev/mtd7 bs=16384\])"))
        << outcome.Describe();
}

// A row whose backup cannot be written back does not keep the rows behind it
// from theirs, and the rollback reports the failure; dividing the flash back
// failing stops it before anything is written.
TEST(MSysTest, RollbackGoesOnPastARowAndStopsWithoutTheOldDivision) {
    {
        MSysRun run;
        run.images = {{"zImage", RandomBytes(20 * kBlock, 7)}, {"rd.bin", RandomBytes(30 * kBlock, 8)}};
        run.flash.faults.push_back({2, sim::FlashOp::Write, 1, 1, EIO});  // rd.bin's first block
        run.expectWrite = -1;
        run.expectRollback = -1;
        run.beforeRollback = [] { ASSERT_EQ(unlink("/upd@te/b@ckup/mtd_zImage"), 0); };
        auto outcome = RunMSys(run);
        std::string before = sim::FlashChipImage(run.flash);
        std::string expected = before;
        expected.replace(16 * kBlock, 20 * kBlock, run.images.at("zImage"));  // its backup is gone
        EXPECT_TRUE(outcome.flash.chip == expected);
        EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "UPDTMSysRollBack: Finish updating [rd.gz]"));
        EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "UPDTMSysRollBack: Finish updating [spare]"));
        EXPECT_FALSE(outcome.HasLog(tarqtest::kLogErr, "UPDTMSysRollBack: Finish updating [zImage]"));
    }
    {
        MSysRun run;
        run.images = {{"rd.bin", RandomBytes(400 * kBlock, 9)}};
        run.flash.faults.push_back({0, sim::FlashOp::MSysPartition, 1, 2, EIO});
        run.expectWrite = -1;
        run.expectRepartitioned = 1;
        run.expectRollback = -1;
        auto outcome = RunMSys(run);
        EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(UPDTMSysRollBack\(\d+\): fail to resize)"));
        EXPECT_FALSE(tarqtest::HasLogMatching(outcome, R"(UPDTMSysRollBack\(\d+\): command=.*)"));
    }
}

// An image or backup that is no regular file is never given to dd, which
// would wait for ever on a FIFO or copy what a link leads to: the plan fails
// on such an image, the write refuses such a backup before the flash is
// divided anew, and the rollback passes over it to the other rows.
TEST(MSysTest, GivesDdNoFileThatIsNoRegularFile) {
    const std::vector<tarqtest::PlantedKind> kinds = tarqtest::NonRegularKinds("/upd@te/b@ckup/mtd_zImage");
    for (const tarqtest::PlantedKind &k : kinds) {
        SCOPED_TRACE(k.what);
        {
            sim::Scenario scenario;
            tarqtest::AddRunningSystem(scenario);
            scenario.flash = sim::MSysFlash();
            auto outcome = tarqtest::RunSandboxed(scenario, [&k] {
                tarqtest::HangGuard guard;
                ASSERT_EQ(mkdir(kUpdateDir, 0755), 0);
                ASSERT_EQ(chdir(kUpdateDir), 0);
                UPDTMSysTablesInit();
                FIS_IMAGE_DESC entries[kMSysPartitionCount] = {};
                ASSERT_EQ(UPDTMSysGetPartitionInfo(entries), 8);
                k.make("zImage");
                EXPECT_EQ(UPDTMSysInitPatchInfo(entries, 8), -1);
            });
            EXPECT_TRUE(tarqtest::HasLogMatching(
                outcome, R"(UPDTMSysInitPatchInfo\(\d+\): file \[zImage\] is not a regular file)"));
        }
        {
            MSysRun run;
            run.images = {{"rd.bin", RandomBytes(400 * kBlock, 13)}};
            run.hangGuard = true;
            run.beforeWrite = [&k] {
                ASSERT_EQ(unlink("/upd@te/b@ckup/mtd_vendor"), 0);
                k.make("/upd@te/b@ckup/mtd_vendor");
            };
            run.expectWrite = -1;
            auto outcome = RunMSys(run);
            ExpectUnchanged(outcome, run.flash);
            EXPECT_EQ(DriverRequests(outcome), std::vector<std::string>{"mtd0 MSYS_PARTITION_INFO = 0"});
        }
        {
            MSysRun run;
            run.images = {{"zImage", RandomBytes(20 * kBlock, 7)}, {"rd.bin", RandomBytes(30 * kBlock, 8)}};
            run.flash.faults.push_back({2, sim::FlashOp::Write, 1, 1, EIO});  // rd.bin's first block
            run.expectWrite = -1;
            run.expectRollback = -1;
            run.hangGuard = true;
            run.beforeRollback = [&k] {
                ASSERT_EQ(unlink("/upd@te/b@ckup/mtd_vendor"), 0);
                k.make("/upd@te/b@ckup/mtd_vendor");
            };
            auto outcome = RunMSys(run);
            EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "UPDTMSysRollBack: Finish updating [rd.gz]"));
            EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "UPDTMSysRollBack: Finish updating [spare]"));
            EXPECT_FALSE(outcome.HasLog(tarqtest::kLogErr, "UPDTMSysRollBack: Finish updating [vendor]"));
        }
    }
}

// A group update keeps no backup: a new division, which empties the flash,
// is refused before anything changes when a row has no image in the patch.
TEST(MSysTest, GroupUpdateWithAMissingImageChangesNothing) {
    MSysRun run;
    run.groupUpdate = true;
    run.images = {{"RedBoot.msys", RandomBytes(kBlock, 10)}, {"zImage", RandomBytes(kBlock, 11)},
                  {"rd.bin", RandomBytes(400 * kBlock, 12)}};
    run.expectWrite = -1;
    auto outcome = RunMSys(run);
    ExpectUnchanged(outcome, run.flash);
    EXPECT_EQ(DriverRequests(outcome), std::vector<std::string>{"mtd0 MSYS_PARTITION_INFO = 0"});
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome, R"(UPDTMSysDoPatch\(\d+\): failed to update. \[zImage.rescue\] does not exist)"));
}

// A group update keeps no backup: a fixed partition is never grown by a new
// division, so a "vendor" image one byte past its four blocks could only
// fail its "/bin/dd" after the format had emptied the flash. Such a plan is
// refused before the first request; an image that fills the partition
// exactly is written. rd.bin outgrows its partition in both, so that both
// are divided anew and only the vendor image's length tells them apart.
TEST(MSysTest, GroupUpdateRefusesAFixedPartitionItsImageOutgrows) {
    struct Case {
        size_t vendorBytes;
        int result;
    };
    const Case cases[] = {{4 * kBlock, 0}, {4 * kBlock + 1, -1}};
    for (const Case &c : cases) {
        MSysRun run;
        run.groupUpdate = true;
        run.images = {{"RedBoot.msys", RandomBytes(10 * kBlock, 20)},  {"zImage", RandomBytes(100 * kBlock, 21)},
                      {"rd.bin", RandomBytes(390 * kBlock, 22)},       {"zImage.rescue", RandomBytes(100 * kBlock, 23)},
                      {"rd.rescue.bin", RandomBytes(200 * kBlock, 24)}, {"vendor", RandomBytes(c.vendorBytes, 25)},
                      {"RedBoot Config", RandomBytes(kBlock, 26)},     {"spare", RandomBytes(10 * kBlock, 27)}};
        run.expectWrite = c.result;
        run.expectRepartitioned = c.result == 0 ? 1 : 0;
        auto outcome = RunMSys(run);
        EXPECT_EQ(tarqtest::HasLogMatching(outcome,
                                           R"(UPDTMSysDoPatch\(\d+\): no backup, and \[vendor\] cannot hold its image)"),
                  c.result != 0)
            << c.vendorBytes;
        if (c.result != 0) {
            ExpectUnchanged(outcome, run.flash);
            EXPECT_EQ(outcome.flash.requests, std::vector<std::string>{"mtd0 MSYS_PARTITION_INFO = 0"});
            continue;
        }
        EXPECT_EQ(DriverRequests(outcome), (std::vector<std::string>{"mtd0 MSYS_PARTITION_INFO = 0",
                                                                     "mtd0 MSYS_FORMAT 967 = 0",
                                                                     "mtd0 MSYS_PARTITION 16 128 390 128 250 4 1 50 = 0"}));
        const char *files[] = {"RedBoot.msys",  "zImage", "rd.bin",         "zImage.rescue",
                               "rd.rescue.bin", "vendor", "RedBoot Config", "spare"};
        for (int i = 0; i < 8; ++i) {
            const std::string &image = run.images.at(files[i]);
            std::string partition = outcome.flash.Partition(i);
            ASSERT_GE(partition.size(), image.size()) << files[i];
            EXPECT_TRUE(partition == image + std::string(partition.size() - image.size(), '\xff')) << files[i];
        }
    }
}

// A group update keeps no backup, so an image that turned into a link after
// the plan (here a later row's) is refused before the first row is written,
// not at its own row with the rows before it already new.
TEST(MSysTest, GroupUpdateRefusesALinkInAnImagesPlaceBeforeWriting) {
    MSysRun run;
    run.groupUpdate = true;
    run.images = {{"zImage", RandomBytes(20 * kBlock, 7)}, {"rd.bin", RandomBytes(30 * kBlock, 8)}};
    run.beforeWrite = [] {
        ASSERT_EQ(rename("/upd@te/rd.bin", "/upd@te/rd.bin.real"), 0);
        ASSERT_EQ(symlink("/upd@te/rd.bin.real", "/upd@te/rd.bin"), 0);
    };
    run.expectWrite = -1;
    auto outcome = RunMSys(run);
    ExpectUnchanged(outcome, run.flash);
    EXPECT_TRUE(
        tarqtest::HasLogMatching(outcome, R"(UPDTMSysDoPatch\(\d+\): failed to update. \[rd.bin\] does not exist)"));
}

// Outside a group update a row without an image is written back from its
// backup after a new division: without that backup the division, which
// empties the flash, is not asked for.
TEST(MSysTest, RepartitionNeedsABackupOfEveryRowWithoutAnImage) {
    MSysRun run;
    run.images = {{"rd.bin", RandomBytes(400 * kBlock, 13)}};
    run.beforeWrite = [] { ASSERT_EQ(unlink("/upd@te/b@ckup/mtd_vendor"), 0); };
    run.expectWrite = -1;
    auto outcome = RunMSys(run);
    ExpectUnchanged(outcome, run.flash);
    EXPECT_EQ(DriverRequests(outcome), std::vector<std::string>{"mtd0 MSYS_PARTITION_INFO = 0"});
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome, R"(UPDTMSysDoPatch\(\d+\): failed to update. \[/upd@te/b@ckup/mtd_vendor\] does not exist)"));
}

// Every "/bin/dd" line must fit the 256 bytes it always had, checked for all
// rows before the first is written. The longest is the backup line of
// "RedBoot Config": 63 characters besides the update directory.
TEST(MSysTest, RefusesCommandLinesThatWouldBeCutBeforeWriting) {
    for (size_t length : {192u, 193u}) {
        MSysRun run;
        run.updateDir = "/" + std::string(length - 1, 'd');
        run.groupUpdate = true;  // no backup step, whose own lines are longer
        run.images = {{"zImage", RandomBytes(kBlock, 14)}};
        run.expectWrite = length == 192 ? 0 : -1;
        auto outcome = RunMSys(run);
        EXPECT_EQ(tarqtest::HasLogMatching(outcome, R"(UPDTMSysDoPatch\(\d+\): the paths of \[RedBoot Config\] are too long)"),
                  length == 193)
            << length;
        EXPECT_EQ(outcome.flash.chip == sim::FlashChipImage(run.flash), length == 193) << length;
    }
}

// The steps pair rows with partitions by position and read eight of each:
// any other table is refused before the device is opened.
TEST(MSysTest, RefusesATableOfOtherThanEightNamedRows) {
    const std::vector<std::pair<const char *, std::function<void()>>> tables = {
        {"seven rows", [] { gPatchCount = 7; }},
        {"nine rows", [] { gPatchCount = 9; }},
        {"a row without a name", [] { gPatchInfo[3].name = nullptr; }},
        {"a name of 16 characters", [] { gPatchInfo[3].name = "sixteen-chars-xx"; }},
    };
    for (const auto &[label, change] : tables) {
        sim::Scenario scenario;
        tarqtest::AddRunningSystem(scenario);
        scenario.flash = sim::MSysFlash();
        auto outcome = tarqtest::RunSandboxed(scenario, [&change = change] {
            UPDTMSysTablesInit();
            FIS_IMAGE_DESC entries[kMSysPartitionCount] = {};
            ASSERT_EQ(UPDTMSysGetPartitionInfo(entries), 8);
            change();
            FIS_IMAGE_DESC refused[kMSysPartitionCount] = {};
            EXPECT_EQ(UPDTMSysGetPartitionInfo(refused), -1);
            EXPECT_EQ(UPDTMSysInitPatchInfo(entries, 8), -1);
            int repartitioned = 0;
            EXPECT_EQ(UPDTMSysDoPatch(entries, 8, &repartitioned), -1);
            EXPECT_EQ(UPDTMSysRollBack(entries, 8, 1), -1);
        });
        EXPECT_EQ(DriverRequests(outcome), std::vector<std::string>{"mtd0 MSYS_PARTITION_INFO = 0"}) << label;
        ExpectUnchanged(outcome, *scenario.flash);
    }
    // The eight rows with a list of fewer records.
    sim::Scenario scenario;
    tarqtest::AddRunningSystem(scenario);
    scenario.flash = sim::MSysFlash();
    tarqtest::RunSandboxed(scenario, [] {
        UPDTMSysTablesInit();
        FIS_IMAGE_DESC entries[kMSysPartitionCount] = {};
        ASSERT_EQ(UPDTMSysGetPartitionInfo(entries), 8);
        EXPECT_EQ(UPDTMSysInitPatchInfo(entries, 7), -1);
        int repartitioned = 0;
        EXPECT_EQ(UPDTMSysDoPatch(entries, 7, &repartitioned), -1);
    });
}

TEST(MSysTest, RefusesBadArgumentsWithoutOpeningTheDevice) {
    sim::Scenario scenario;
    tarqtest::AddRunningSystem(scenario);
    scenario.flash = sim::MSysFlash();
    auto outcome = tarqtest::RunSandboxed(scenario, [] {
        UPDTMSysTablesInit();
        const uint32_t counts[9] = {16, 128, 384, 128, 256, 4, 1, 50, 0};
        EXPECT_EQ(UPDTMSysFormat(counts, 7), -1);
        EXPECT_EQ(UPDTMSysFormat(counts, 9), -1);
        EXPECT_EQ(UPDTMSysFormat(nullptr, 8), -1);
        FIS_IMAGE_DESC entries[kMSysPartitionCount] = {};
        int repartitioned = 0;
        EXPECT_EQ(UPDTMSysInitPatchInfo(nullptr, 8), -1);
        EXPECT_EQ(UPDTMSysInitPatchInfo(entries, 0), -1);
        EXPECT_EQ(UPDTMSysDoPatch(entries, 0, &repartitioned), -1);
        EXPECT_EQ(UPDTMSysRollBack(nullptr, 8, 0), -1);
        gPatchCount = 0;
        EXPECT_EQ(UPDTMSysDoPatch(entries, 8, &repartitioned), 0) << "nothing to write";
    });
    EXPECT_TRUE(DriverRequests(outcome).empty());
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(UPDTMSysFormat\(\d+\): parameter error)"));
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(UPDTMSysInitPatchInfo\(\d+\): parameter error )"));
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(UPDTMSysRollBack\(\d+\): parameter error )"));
}

// The run's record of a run cut short on the MSys flash names its backup as
// the MSys flash's: the next run does not put it back as a FIS flash, whose
// requests this driver does not know, but refuses with nothing changed and
// keeps the record.
TEST(MSysTest, ARunCutShortOnTheMSysFlashIsRefusedNotPutBackAsAFisFlash) {
    MSysRun run;
    run.after = [] {
        EXPECT_EQ(UPDTRunRecover(), UPDT_ERR_BACKUP);
        UPDT_RUN_RECORD record;
        EXPECT_EQ(UPDTRecordRead(&record), UPDT_RECORD_FOUND) << "the record is kept";
    };
    auto outcome = RunMSys(run);
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome,
        R"(updater:\d+ the unfinished run recorded in \[/var/lib/tarqupdate/run\.record\] cannot be put back: the MSys flash goes back only through its own rollback; nothing is changed)"));
    EXPECT_FALSE(tarqtest::HasLogMatching(outcome, R"(UPDTFlashRecoverInterrupted.*)"));
}

}  // namespace
