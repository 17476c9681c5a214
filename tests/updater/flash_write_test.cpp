// Writing the boot flash through the real flash code on the simulated chip:
// the backup, the write with its attempts and read-back, the directory
// entries, the rollback, and what an injected fault at every step leaves.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "call_watch.h"
#include "flash_write.h"
#include "run_record.h"
#include "sandbox_test.h"
#include "sandbox_util.h"
#include "test_util.h"
#include "tarqsdk/mtd.h"

namespace {

constexpr int kNotRun = 99;
constexpr char kUpdateDir[] = "/upd@te";

using tarqtest::RandomBytes;

// The patch's images of the three partitions that can grow and move.
std::map<std::string, std::string> Images() {
    return {{"RedBoot.msys", RandomBytes(0x20000, 1)}, {"zImage", RandomBytes(0x190000, 2)}, {"rd.bin", RandomBytes(0x280000, 3)}};
}

struct FlashRun {
    sim::Flash flash = sim::DefaultFlash();
    std::map<std::string, std::string> images = Images();
    std::string updateDir = kUpdateDir;
    std::vector<std::string> extraDirs;
    bool groupUpdate = false;
    int expectBackup = 0;
    int expectWrite = 0;
    int expectRollback = kNotRun;  // kNotRun: the write succeeds and nothing is rolled back
    std::function<void()> before;   // inside the sandbox, before the backup
    std::function<void()> backedUp;  // inside the sandbox, between the backup and the write
    std::function<void()> after;    // more checks inside the sandbox at the end
    // The run ends after the write as one killed there would, rolling
    // nothing back; the next run's putting back of the flash follows.
    bool cutAfterWrite = false;
    int expectRecovery = 0;
    // With it, the backup's fsync calls are held for it (tarqtest::CallWatch).
    tarqtest::CallWatch::Decide decideSync;
};

// Reads the FIS directory as the flash stage does: the count, then the entries.
std::vector<FIS_IMAGE_DESC> ReadDirectory() {
    int bytes = 0;
    int count = TARQMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes);
    EXPECT_GT(count, 0);
    if (count <= 0) return {};
    std::vector<FIS_IMAGE_DESC> entries(static_cast<size_t>(count));
    EXPECT_EQ(TARQMTDGetPartitionInfo("/dev/mtd5", entries.data(), bytes, &bytes), count);
    return entries;
}

// Whether the run's record names a backup of the flash.
bool FlashRecorded() {
    UPDT_RUN_RECORD record;
    return UPDTRecordRead(&record) == UPDT_RECORD_FOUND && !record.flashDir.empty();
}

bool RecordStands() {
    struct stat st;
    return lstat(UPDT_RECORD_PATH, &st) == 0;
}

// Plans, backs up, writes and, when the write fails, rolls back, as the update
// run does.
sim::Outcome RunFlash(const FlashRun &run) {
    sim::Scenario scenario;
    tarqtest::AddRunningSystem(scenario);
    scenario.flash = run.flash;
    for (const auto &[name, content] : run.images) scenario.files.push_back({run.updateDir + "/" + name, content});
    for (const auto &dir : run.extraDirs) scenario.files.push_back({dir + "/keep", "keep"});
    scenario.files.push_back({run.updateDir + "/.present", ""});
    return tarqtest::RunSandboxed(scenario, [&run] {
        ASSERT_LT(run.updateDir.size(), sizeof gszUpdateDir);
        snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", run.updateDir.c_str());
        gIsGroupUpdate = run.groupUpdate ? 1 : 0;
        ASSERT_EQ(chdir(gszUpdateDir), 0);
        UPDTFlashTablesInit(0);
        std::vector<FIS_IMAGE_DESC> entries = ReadDirectory();
        ASSERT_FALSE(entries.empty());
        int count = int(entries.size());
        ASSERT_EQ(UPDTInitPatchInfo(entries.data(), count), 0);
        if (run.before) run.before();
        if (::testing::Test::HasFatalFailure()) return;
        if (!run.groupUpdate) {
            std::optional<tarqtest::CallWatch> watch;
            if (run.decideSync) {
                watch.emplace(std::vector<long>{__NR_fsync, __NR_fdatasync}, run.decideSync);
                ASSERT_TRUE(watch->Ready());
            }
            ASSERT_EQ(UPDTBackupOldPartition(entries.data(), count), run.expectBackup);
            watch.reset();
            if (run.expectBackup != 0) {
                if (run.after) run.after();
                return;
            }
        }
        if (run.backedUp) run.backedUp();
        int written = UPDTDoPatch(entries.data(), count);
        ASSERT_EQ(written, run.expectWrite);
        if (run.cutAfterWrite) {
            tarqtest::HangGuard guard;
            EXPECT_EQ(UPDTRunRecover() == UPDT_OK ? 0 : -1, run.expectRecovery);
            EXPECT_EQ(RecordStands(), run.expectRecovery != 0) << "the record ends once all is back";
        } else if (written != 0) {
            tarqtest::HangGuard guard;  // a rollback that waits on a FIFO put in a backup's place
            int rolledBack = UPDTRollBack(entries.data(), count);
            EXPECT_EQ(rolledBack, run.expectRollback);
            if (!run.groupUpdate) {
                EXPECT_EQ(FlashRecorded(), rolledBack != 0) << "only a whole rollback drops the flash from the record";
            }
        } else if (!run.groupUpdate) {
            EXPECT_TRUE(FlashRecorded()) << "the record names the backup until the run has ended";
        }
        if (run.after) run.after();
    });
}

// What a partition holds once its image is written: the image, then erased
// flash.
std::string Written(const std::string &image, uint32_t size) {
    return image + std::string(size - image.size(), '\xff');
}

size_t CountLogs(const sim::Outcome &outcome, const std::string &pattern) {
    size_t n = 0;
    std::regex re(pattern);
    for (const auto &line : outcome.syslog) n += std::regex_match(line.message, re) ? 1 : 0;
    return n;
}

void ExpectUnchanged(const sim::Outcome &outcome, const sim::Flash &flash) {
    ASSERT_TRUE(outcome.flash.Present());
    EXPECT_TRUE(outcome.flash.chip == sim::FlashChipImage(flash)) << "the chip differs from before the write";
    EXPECT_EQ(sim::ReadFisDirectory(outcome.flash.chip, flash),
              sim::ReadFisDirectory(sim::FlashChipImage(flash), flash));
    sim::FlashState before;
    uint32_t offset = 0;
    for (const auto &p : flash.partitions) {
        before.windows.push_back({offset, p.size});
        offset += p.size;
    }
    EXPECT_EQ(outcome.flash.windows, before.windows);
}

TEST(FlashWriteTest, WritesVerifiesAndDescribesEveryPlannedPartition) {
    FlashRun run;
    auto outcome = RunFlash(run);
    const auto images = Images();
    EXPECT_TRUE(outcome.flash.Partition(0) == Written(images.at("RedBoot.msys"), 0x40000));
    EXPECT_TRUE(outcome.flash.Partition(1) == Written(images.at("zImage"), 0x200000));
    EXPECT_TRUE(outcome.flash.Partition(2) == Written(images.at("rd.bin"), 0x300000));
    std::string before = sim::FlashChipImage(run.flash);
    EXPECT_TRUE(outcome.flash.Partition(3) == before.substr(0x540000, 0x40000)) << "vendor is kept";
    auto fis = sim::ReadFisDirectory(outcome.flash.chip, run.flash);
    ASSERT_EQ(fis.size(), 6u);
    EXPECT_EQ(fis[0].dataLength, 0x20000u);
    EXPECT_EQ(fis[1].dataLength, 0x190000u);
    EXPECT_EQ(fis[2].dataLength, 0x280000u);
    EXPECT_EQ(fis[2].flashBase, 0x50240000u);
    EXPECT_EQ(fis[3].dataLength, 0x20000u);
    EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "UPDTDoPatch: skip updating [vendor]"));
    EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "UPDTDoPatch: Finish updating [rd.gz]"));
    EXPECT_EQ(CountLogs(outcome, R"(updater:\d+\(UPDTDoPatch\) Try to Erase MTD Partition\(/dev/mtd\d\), \[0/3\]\.\.\.)"),
              3u);
    EXPECT_EQ(CountLogs(outcome, R"(.*\[1/3\].*)"), 0u);
    EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "szCmd=[/bin/rm -rf /upd@te/b@ckup; /bin/mkdir -p /upd@te/b@ckup]"));
}

TEST(FlashWriteTest, BacksUpEveryPartitionOfTheDirectory) {
    FlashRun run;
    sim::Scenario scenario;
    tarqtest::AddRunningSystem(scenario);
    scenario.flash = run.flash;
    std::string chip = sim::FlashChipImage(run.flash);
    tarqtest::RunSandboxed(scenario, [&] {
        snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", kUpdateDir);
        ASSERT_EQ(mkdir(kUpdateDir, 0755), 0);
        ASSERT_EQ(mkdir("/upd@te/b@ckup", 0755), 0);
        ASSERT_EQ(mkdir("/upd@te/b@ckup/stale", 0755), 0);
        UPDTFlashTablesInit(0);
        auto entries = ReadDirectory();
        ASSERT_EQ(UPDTBackupOldPartition(entries.data(), int(entries.size())), 0);
        EXPECT_NE(access("/upd@te/b@ckup/stale", F_OK), 0) << "an earlier backup is emptied";
        uint32_t offset = 0;
        for (const auto &p : run.flash.partitions) {
            EXPECT_TRUE(tarqtest::ReadFileText("/upd@te/b@ckup/mtd_" + p.name) == chip.substr(offset, p.size))
                << p.name;
            offset += p.size;
        }
        std::string progress = tarqtest::ReadFileText("/tmp/update.progress");
        EXPECT_EQ(progress.substr(0, 6), "P:55: ") << "30 after the first entry, 5 more per entry";
    });
}

// A dd that fails on one partition (here rd.gz's, after its first block)
// leaves that partition without a whole backup: the backup ends there, the
// partitions behind it are not copied, and the flash sees no request that
// changes it.
TEST(FlashWriteTest, ABackupDdThatFailsEndsTheBackupBeforeAnyChange) {
    FlashRun run;
    run.expectBackup = -1;
    run.before = [] { tarqtest::FailDdFrom("/dev/mtd2"); };
    auto outcome = RunFlash(run);
    ExpectUnchanged(outcome, run.flash);
    const std::regex changes(R"(mtd\d (MEMERASE|MEMUNLOCK|MEMLOCK|PARTITION_SIZE|FIS_ENTRY|write).*)");
    for (const auto &request : outcome.flash.requests) EXPECT_FALSE(std::regex_match(request, changes)) << request;
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome, R"(UPDTBackupOldPartition\(\d+\): command=\[/bin/dd if=/dev/mtd2 of=/upd@te/b@ckup/mtd_rd\.gz bs=16384\])"));
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome, R"(updater_util:\d+ UPDTExecute\(\d+\): failed to execute cmd=\[/bin/dd if=/dev/mtd2 .*\], ret = 1)"));
    EXPECT_FALSE(tarqtest::HasLogMatching(outcome, R"(UPDTBackupOldPartition\(\d+\): command=\[.*mtd_vendor.*)"))
        << "the backup goes no further";
}

TEST(FlashWriteTest, ProgressFollowsTheWeightedWork) {
    // One partition of 0x200000 bytes with 1000000 bytes to write: the erase
    // alone (four 512 KiB steps) outweighs the estimate.
    FlashRun run;
    run.images = {{"zImage", RandomBytes(1000000, 4)}};
    sim::Scenario scenario;
    tarqtest::AddRunningSystem(scenario);
    scenario.flash = run.flash;
    scenario.files.push_back({"/upd@te/zImage", run.images.at("zImage")});
    tarqtest::RunSandboxed(scenario, [] {
        snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", kUpdateDir);
        ASSERT_EQ(chdir(kUpdateDir), 0);
        UPDTFlashTablesInit(0);
        auto entries = ReadDirectory();
        ASSERT_EQ(UPDTInitPatchInfo(entries.data(), int(entries.size())), 0);
        gFlashProgress = {};
        ASSERT_EQ(UPDTDoPatch(entries.data(), int(entries.size())), 0);
        EXPECT_EQ(gFlashProgress.total, 7700000u);
        EXPECT_EQ(gFlashProgress.erased, 5u * 0x200000u);
        EXPECT_EQ(gFlashProgress.done, 5u * 0x200000u + 2u * 1000000u);
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/update.progress").substr(0, 7), "P:100: ");
    });
}

TEST(FlashWriteTest, MovesBlocksToAnOutgrownPartition) {
    FlashRun run;
    run.images["rd.bin"] = RandomBytes(0x320000, 5);  // two blocks more than rd.gz has
    auto outcome = RunFlash(run);
    // zImage has the most spare blocks: it gives two, rd.gz moves down by two.
    EXPECT_EQ(outcome.flash.windows[1], (sim::FlashState::Window{0x40000, 0x1e0000}));
    EXPECT_EQ(outcome.flash.windows[2], (sim::FlashState::Window{0x220000, 0x320000}));
    EXPECT_TRUE(outcome.flash.Partition(2) == run.images["rd.bin"]);
    auto fis = sim::ReadFisDirectory(outcome.flash.chip, run.flash);
    ASSERT_EQ(fis.size(), 6u);
    EXPECT_EQ(fis[1].size, 0x1e0000u);
    EXPECT_EQ(fis[2].flashBase, 0x50220000u);
    EXPECT_EQ(fis[2].size, 0x320000u);
    EXPECT_EQ(fis[3].flashBase, 0x50540000u) << "vendor stays";
}

// ---- The fault matrix: a fault of every kind at every partition written.

struct Fault {
    const char *what;
    int device;  // the partition whose writing it hits
    std::vector<sim::FlashFault> faults;
    std::vector<sim::FlashCorruption> corruptions;
    bool absorbed;  // the attempts get past it
};

// Erase requests one attempt makes: whole 512 KiB steps, then erase blocks.
int ErasesPerAttempt(uint32_t size) { return int(size >> 19) + int((size & 0x7ffff) / 0x10000); }

std::vector<Fault> Faults() {
    const uint32_t sizes[] = {0x40000, 0x200000, 0x300000};
    const uint32_t imageSizes[] = {uint32_t(Images().at("RedBoot.msys").size()),
                                   uint32_t(Images().at("zImage").size()), uint32_t(Images().at("rd.bin").size())};
    // The reads that cover a byte before the write's first read-back: the
    // backup's, and for the bootloader the plan's checksum of the flash.
    const int readsBefore[] = {2, 1, 1};
    std::vector<Fault> all;
    for (int d = 0; d < 3; ++d) {
        int erases = ErasesPerAttempt(sizes[d]);
        int firstRead = readsBefore[d] + 1;
        all.push_back({"erase", d, {{d, sim::FlashOp::Erase, 1, 3 * erases, EIO}}, {}, false});
        all.push_back({"one erase", d, {{d, sim::FlashOp::Erase, 1, 1, EIO}}, {}, true});
        all.push_back({"unlock", d, {{d, sim::FlashOp::Unlock, 1, 3, EIO}}, {}, false});
        all.push_back({"one unlock", d, {{d, sim::FlashOp::Unlock, 1, 1, EPERM}}, {}, true});
        all.push_back({"write", d, {{d, sim::FlashOp::Write, 1, 3, EIO}}, {}, false});
        all.push_back({"one write", d, {{d, sim::FlashOp::Write, 2, 2, EIO}}, {}, true});
        all.push_back({"resize", d, {{d, sim::FlashOp::Resize, 1, 1, EINVAL}}, {}, false});
        all.push_back({"directory entry", d, {{5, sim::FlashOp::FisEntry, d + 1, d + 1, EIO}}, {}, false});
        all.push_back({"read-back", d, {}, {{d, 0x1234, firstRead, firstRead + 2}}, false});
        all.push_back({"one read-back", d, {}, {{d, 0x1234, firstRead, firstRead}}, true});
        // The bytes a comparison that stops one short would miss: the end of
        // the first 8192-byte chunk, and the image's own last byte.
        all.push_back({"read-back at a chunk end", d, {}, {{d, 0x1fff, firstRead, firstRead + 2}}, false});
        all.push_back({"read-back at the image end", d, {}, {{d, imageSizes[d] - 1, firstRead, firstRead + 2}},
                       false});
    }
    return all;
}

void PrintTo(const Fault &fault, std::ostream *out) { *out << fault.what << " at mtd" << fault.device; }

class FlashFaultTest : public testing::TestWithParam<Fault> {};

TEST_P(FlashFaultTest, EndsWrittenOrAsBefore) {
    const Fault &fault = GetParam();
    FlashRun run;
    run.flash.faults = fault.faults;
    run.flash.corruptions = fault.corruptions;
    if (!fault.absorbed) {
        run.expectWrite = -1;
        run.expectRollback = 0;
    }
    auto outcome = RunFlash(run);
    std::string device = "/dev/mtd" + std::to_string(fault.device);
    if (fault.absorbed) {
        const auto images = Images();
        EXPECT_TRUE(outcome.flash.Partition(0) == Written(images.at("RedBoot.msys"), 0x40000));
        EXPECT_TRUE(outcome.flash.Partition(1) == Written(images.at("zImage"), 0x200000));
        EXPECT_TRUE(outcome.flash.Partition(2) == Written(images.at("rd.bin"), 0x300000));
        EXPECT_EQ(sim::ReadFisDirectory(outcome.flash.chip, run.flash)[size_t(fault.device)].dataLength,
                  uint32_t(images.at(fault.device == 0 ? "RedBoot.msys" : fault.device == 1 ? "zImage" : "rd.bin")
                               .size()));
        EXPECT_TRUE(tarqtest::HasLogMatching(
            outcome, R"(updater:\d+\(UPDTDoPatch\) Try to Erase MTD Partition\()" + device + R"(\), \[1/3\]\.\.\.)"));
    } else {
        ExpectUnchanged(outcome, run.flash);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKindAtEveryPartition, FlashFaultTest, testing::ValuesIn(Faults()),
                         [](const testing::TestParamInfo<Fault> &info) {
                             std::string name = std::string(info.param.what) + "_mtd" +
                                                std::to_string(info.param.device);
                             for (auto &c : name) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST(FlashWriteTest, ThreeFailedAttemptsAreReportedWithTheirCount) {
    FlashRun run;
    run.flash.faults = {{1, sim::FlashOp::Write, 1, 3, EIO}};
    run.expectWrite = -1;
    run.expectRollback = 0;
    auto outcome = RunFlash(run);
    for (const char *attempt : {"0", "1", "2"}) {
        EXPECT_TRUE(tarqtest::HasLogMatching(
            outcome, R"(updater:\d+\(UPDTDoPatch\) Try to Write MTD Partition\(/dev/mtd1\), \[)" +
                         std::string(attempt) + R"(/3\]\.\.\.)"));
    }
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome,
                                         R"(updater:\d+\(UPDTDoPatch\) Try to Update \[/dev/mtd1\] 3 counts failed \.\.\.)"));
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome, R"(updater:\d+\(UPDTCopyFile\) write file \[/dev/mtd1\] error: \(5\) Input/output error\.)"));
}

TEST(FlashWriteTest, RollbackGoesOnPastAPartitionItCannotRestore) {
    // The write fails at rd.gz; the rollback's erase of RedBoot (its fifth
    // erase request) fails, and zImage and rd.gz are restored all the same.
    FlashRun run;
    run.flash.faults = {{2, sim::FlashOp::Write, 1, 3, EIO}, {0, sim::FlashOp::Erase, 5, 5, EIO}};
    run.expectWrite = -1;
    run.expectRollback = -1;
    auto outcome = RunFlash(run);
    std::string before = sim::FlashChipImage(run.flash);
    EXPECT_TRUE(outcome.flash.Partition(1) == before.substr(0x40000, 0x200000));
    EXPECT_TRUE(outcome.flash.Partition(2) == before.substr(0x240000, 0x300000));
    EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "UPDTRollBack: TARQMTDErasePartition() fail"));
    auto fis = sim::ReadFisDirectory(outcome.flash.chip, run.flash);
    EXPECT_EQ(fis[1], sim::ReadFisDirectory(before, run.flash)[1]);
}

TEST(FlashWriteTest, RollbackNeverErasesAPartitionLeftOutOfPlace) {
    FlashRun run;
    run.images["rd.bin"] = RandomBytes(0x320000, 5);  // zImage shrinks and rd.gz moves
    // The write fails at rd.gz; zImage cannot get its old extent back.
    run.flash.faults = {{2, sim::FlashOp::Write, 1, 3, EIO}, {1, sim::FlashOp::Resize, 2, 2, EINVAL}};
    run.expectWrite = -1;
    run.expectRollback = -1;
    auto outcome = RunFlash(run);
    const auto &requests = outcome.flash.requests;
    size_t failed = 0;
    while (failed < requests.size() && requests[failed] != "mtd1 PARTITION_SIZE 0x50040000 0x200000 = -22") ++failed;
    ASSERT_LT(failed, requests.size());
    for (size_t i = failed; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].rfind("mtd1 MEMERASE", 0), std::string::npos) << requests[i];
        EXPECT_EQ(requests[i].rfind("mtd1 write", 0), std::string::npos) << requests[i];
    }
    std::string before = sim::FlashChipImage(run.flash);
    EXPECT_TRUE(outcome.flash.Partition(2) == before.substr(0x240000, 0x300000));
    EXPECT_EQ(outcome.flash.windows[2], (sim::FlashState::Window{0x240000, 0x300000}));
}

TEST(FlashWriteTest, RollbackComparesWhatItRestored) {
    // The restored rd.gz reads back wrong once, at a chunk's first byte, at
    // another chunk's last, and at the partition's last: the rollback says
    // so, naming the chunk.
    const struct {
        uint32_t offset;
        const char *chunk;
    } cases[] = {{0x4000, "16384"}, {0x3fff, "8192"}, {0x2fffff, "3137536"}};
    for (const auto &c : cases) {
        FlashRun run;
        run.flash.faults = {{2, sim::FlashOp::Write, 1, 3, EIO}};
        run.flash.corruptions = {{2, c.offset, 2, 2}};  // the backup's read is the first
        run.expectWrite = -1;
        run.expectRollback = -1;
        auto outcome = RunFlash(run);
        EXPECT_TRUE(tarqtest::HasLogMatching(
            outcome, R"(updater:\d+\(UPDTRollBack\) compare file \[/upd@te/b@ckup/mtd_rd\.gz\] vs \[/dev/mtd2\] error at offset 0x)" +
                         std::string(c.chunk)))
            << std::hex << c.offset;
        EXPECT_TRUE(outcome.flash.Partition(2) == sim::FlashChipImage(run.flash).substr(0x240000, 0x300000));
    }
}

// A user of the volume may put something else over a backup once it is made
// (here the stand-in of dd, right after it backed up zImage). The rollback
// then leaves that partition as the write left it, neither erased nor given
// what a link leads to, and waits on no FIFO; it restores the others and
// reports the one it could not.
TEST(FlashWriteTest, RollbackTakesBackOnlyABackupThatIsARegularFileItself) {
    const std::string decoy = "/etc.defaults/decoy";
    const std::string decoyContent = RandomBytes(0x8000, 7);
    const std::string backup = std::string(kUpdateDir) + "/b@ckup/mtd_zImage";
    const auto plant = [&](const tarqtest::PlantedKind &kind) {
        sim::WriteFile(decoy, decoyContent);
        kind.make("/tmp/planted");
        ASSERT_EQ(unlink(backup.c_str()), 0);
        ASSERT_EQ(rename("/tmp/planted", backup.c_str()), 0);
    };
    for (const auto &kind : tarqtest::NonRegularKinds(decoy)) {
        SCOPED_TRACE(kind.what);
        FlashRun run;
        run.flash.faults = {{2, sim::FlashOp::Write, 1, 3, EIO}};
        run.expectWrite = -1;
        run.expectRollback = -1;
        run.backedUp = [&] { plant(kind); };
        run.after = [&] {
            struct stat st;
            ASSERT_EQ(lstat(backup.c_str(), &st), 0);
            EXPECT_FALSE(S_ISREG(st.st_mode)) << "the planted name stands";
            EXPECT_TRUE(tarqtest::ReadFileText(decoy) == decoyContent);
        };
        auto outcome = RunFlash(run);
        const std::string before = sim::FlashChipImage(run.flash);
        EXPECT_TRUE(outcome.flash.Partition(1) == Written(Images().at("zImage"), 0x200000))
            << "zImage is left as written";
        EXPECT_TRUE(outcome.flash.Partition(0) == before.substr(0, 0x40000));
        EXPECT_TRUE(outcome.flash.Partition(2) == before.substr(0x240000, 0x300000));
        EXPECT_TRUE(tarqtest::HasLogMatching(
            outcome, R"(UPDTRollBack\(\d+\): the backup \[/upd@te/b@ckup/mtd_zImage\] is not a regular file)"));
    }
}

// A copy that the backup's own dd left as no regular file is no backup: the
// backup fails before the flash is changed, and writes no record.
TEST(FlashWriteTest, ABackupWhoseCopyIsNoRegularFileFailsBeforeAnyChange) {
    const std::string decoy = "/etc.defaults/decoy";
    const std::string backup = std::string(kUpdateDir) + "/b@ckup/mtd_zImage";
    for (const auto &kind : tarqtest::NonRegularKinds(decoy)) {
        SCOPED_TRACE(kind.what);
        FlashRun run;
        run.expectBackup = -1;
        run.before = [&] {
            sim::WriteFile(decoy, "decoy");
            kind.make("/tmp/planted");
            tarqtest::ReplaceProgram("/bin/dd", "/tmp/real-dd",
                                     "#!/bin/sh\n/tmp/real-dd \"$@\" || exit\n[ \"$2\" = \"of=" + backup +
                                         "\" ] || exit 0\n/bin/rm -f \"" + backup + "\" && /bin/mv /tmp/planted \"" +
                                         backup + "\"\n");
        };
        run.after = [] { EXPECT_FALSE(RecordStands()) << "no record"; };
        auto outcome = RunFlash(run);
        ExpectUnchanged(outcome, run.flash);
        EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(UPDTBackupOldPartition\(\d+\): the backup of \[zImage\] is no whole file)"));
    }
}

// The rows the write passed over are left to themselves by the rollback too:
// the bootloader the flash already holds, "vendor", "RedBoot Config" and the
// directory's own partition see no request of either, while the rows that
// were written are put back.
TEST(FlashWriteTest, RollbackLeavesTheRowsItDidNotWriteAlone) {
    FlashRun run;
    run.images = Images();
    run.images["RedBoot.msys"] = sim::FlashChipImage(run.flash).substr(0, 0x40000);  // what mtd0 holds
    run.flash.faults = {{2, sim::FlashOp::Write, 1, 3, EIO}};
    run.expectWrite = -1;
    run.expectRollback = 0;
    auto outcome = RunFlash(run);
    ExpectUnchanged(outcome, run.flash);
    EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "Skipping RedBoot.msys due to the checksum matches"));
    for (const char *name : {"RedBoot", "vendor", "RedBoot Config", "FIS Directory"}) {
        EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, std::string("UPDTRollBack: skip recoverying [") + name + "]"))
            << name;
    }
    // The directory's device carries the entries of the rows written.
    const std::regex untouched(R"((mtd[034] .*|mtd5 (?!FIS_ENTRY (zImage|rd\.gz) ).*))");
    for (const auto &request : outcome.flash.requests) {
        EXPECT_FALSE(std::regex_match(request, untouched)) << request;
    }
    size_t restored = 0;
    for (const auto &request : outcome.flash.requests) restored += request == "mtd1 MEMERASE 0x0 0x200000 = 0" ? 1 : 0;
    EXPECT_EQ(restored, 1u) << "zImage, written before rd.gz failed, is erased whole and put back";
}

// ---- Putting back the flash of a run cut short.

// Whatever the run cut short had changed, the next run puts back the flash
// it backed up: contents, places, sizes and directory. A partition that
// still holds its backup under its old entry is not erased.
TEST(FlashWriteTest, TheFlashOfARunCutShortIsPutBackWithoutErasingWhatItLeftAlone) {
    struct Case {
        const char *what;
        std::map<std::string, std::string> images;
        std::vector<sim::FlashFault> faults;
        int expectWrite;
    };
    const Case cases[] = {
        {"cut after the write", Images(), {}, 0},
        {"cut after a failed write", Images(), {{2, sim::FlashOp::Write, 1, 3, EIO}}, -1},
        {"cut after partitions moved", [] {
             auto images = Images();
             images["rd.bin"] = RandomBytes(0x320000, 5);  // zImage shrinks and rd.gz moves
             return images;
         }(), {{2, sim::FlashOp::Write, 1, 3, EIO}}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FlashRun run;
        run.images = c.images;
        run.flash.faults = c.faults;
        run.expectWrite = c.expectWrite;
        run.cutAfterWrite = true;
        auto outcome = RunFlash(run);
        ExpectUnchanged(outcome, run.flash);
        EXPECT_TRUE(tarqtest::HasLogMatching(
            outcome, R"(UPDTFlashRecoverInterrupted\(\d+\): the boot flash of an interrupted run is put back from \[/upd@te/b@ckup\])"));
        for (const char *name : {"vendor", "RedBoot Config"}) {
            EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, std::string("UPDTFlashRecoverInterrupted: [") + name +
                                                              "] holds its backup"))
                << name;
        }
        const std::regex untouched(R"(mtd[34] (MEMERASE|MEMUNLOCK|FIS_ENTRY|write).*)");
        for (const auto &request : outcome.flash.requests) EXPECT_FALSE(std::regex_match(request, untouched)) << request;
    }
}

// The record vouches only for copies on the disk: when a copy, the backup's
// directory or the upd@te directory cannot be synced, the backup fails and
// writes no record, and nothing is written to the flash.
TEST(FlashWriteTest, ABackupThatCannotBeSyncedWritesNoRecord) {
    for (const char *path : {"/upd@te/b@ckup/mtd_zImage", "/upd@te/b@ckup", "/upd@te"}) {
        SCOPED_TRACE(path);
        FlashRun run;
        run.expectBackup = -1;
        run.decideSync = [path](const seccomp_notif &call) {
            return tarqtest::CallWatch::FdPath(call) == path ? std::optional<int>(EIO) : std::nullopt;
        };
        run.after = [] { EXPECT_FALSE(RecordStands()) << "no record"; };
        auto outcome = RunFlash(run);
        ExpectUnchanged(outcome, run.flash);
    }
}

// A next run that finds a backup gone or cut short, or a record that cannot
// be read whole, changes nothing at all; one that cannot put a partition
// back puts back the others and keeps the record, for another attempt.
TEST(FlashWriteTest, AFlashThatCannotBePutBackWholeKeepsTheRecord) {
    struct Case {
        const char *what;
        std::function<void(const std::string &dir)> change;
        std::vector<sim::FlashFault> faults;
        bool anyChange;  // the readable partitions are put back
    };
    const std::string record = UPDT_RECORD_PATH;
    auto rewrite = [record](const std::function<std::string(const std::string &)> &edit) {
        std::string text = tarqtest::ReadFileText(record);
        sim::WriteFile(record, edit(text), 0600);
    };
    const Case cases[] = {
        {"a backup gone", [](const std::string &dir) { ASSERT_EQ(unlink((dir + "/mtd_zImage").c_str()), 0); }, {},
         false},
        {"a backup cut short", [](const std::string &dir) {
             ASSERT_EQ(truncate((dir + "/mtd_zImage").c_str(), 0x200000 - 1), 0);
         }, {}, false},
        {"a record line cut short",
         [&rewrite](const std::string &) { rewrite([](const std::string &t) { return t.substr(0, t.size() - 3); }); },
         {}, false},
        {"a record cut at a line's end",
         [&rewrite](const std::string &) { rewrite([](const std::string &t) { return t.substr(0, t.rfind("end ")); }); },
         {}, false},
        {"a record that is a FIFO", [record](const std::string &) {
             ASSERT_EQ(unlink(record.c_str()), 0);
             ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
         }, {}, false},
        // The write erases the kernel's partition in four steps; the fifth
        // erase is the putting back's.
        {"a partition that cannot be erased again", [](const std::string &) {}, {{1, sim::FlashOp::Erase, 5, 5, EIO}},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FlashRun run;
        run.cutAfterWrite = true;
        run.expectRecovery = -1;
        run.flash.faults = c.faults;
        run.backedUp = [&c] { c.change("/upd@te/b@ckup"); };
        auto outcome = RunFlash(run);
        const auto images = Images();
        const std::string before = sim::FlashChipImage(run.flash);
        EXPECT_TRUE(outcome.flash.Partition(1) == Written(images.at("zImage"), 0x200000)) << "zImage stays as written";
        EXPECT_EQ(outcome.flash.Partition(0) == before.substr(0, 0x40000), c.anyChange);
        EXPECT_EQ(tarqtest::HasLogMatching(
                      outcome, R"(UPDTFlashRecoverInterrupted\(\d+\): the boot flash was not put back whole, .*)"),
                  c.anyChange);
        EXPECT_EQ(tarqtest::HasLogMatching(
                      outcome, R"(updater:\d+ the unfinished run recorded in \[/var/lib/tarqupdate/run\.record\] cannot be put back: .*; nothing is changed)"),
                  !c.anyChange);
    }
}

// The record keeps a name up to its line's end: a name with a line break or
// another control character in it could not be read back as it was, and is
// refused before anything is removed or saved. Blanks are names' own.
TEST(FlashWriteTest, ANameTheRecordCannotKeepIsRefusedBeforeTheBackup) {
    FlashRun run;
    run.flash.partitions.push_back({"spare\tarea", 0x10000, 0x1000});
    run.expectBackup = -1;
    run.before = [] { sim::WriteFile("/upd@te/b@ckup/earlier", "kept"); };
    run.after = [] { EXPECT_EQ(tarqtest::ReadFileText("/upd@te/b@ckup/earlier"), "kept"); };
    auto outcome = RunFlash(run);
    ExpectUnchanged(outcome, run.flash);
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome, "UPDTBackupOldPartition\\(\\d+\\): the partition name \\[spare\tarea\\] cannot be recorded"));
}

// The record of a run cut short names its backup: a backup is never saved
// over it.
TEST(FlashWriteTest, ABackupNeverEmptiesTheBackupOfARunCutShort) {
    FlashRun run;
    run.expectBackup = -1;
    run.before = [] {
        ASSERT_EQ(mkdir(UPDT_RECORD_DIR, 0700), 0);
        sim::WriteFile(UPDT_RECORD_PATH, "another run's\n", 0600);
        sim::WriteFile("/upd@te/b@ckup/mtd_RedBoot", "old");
    };
    run.after = [] { EXPECT_EQ(tarqtest::ReadFileText("/upd@te/b@ckup/mtd_RedBoot"), "old"); };
    auto outcome = RunFlash(run);
    ExpectUnchanged(outcome, run.flash);
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome,
        R"(UPDTBackupOldPartition\(\d+\): \[/var/lib/tarqupdate/run\.record\] names the backups of an interrupted run)"));
}

// A device whose information cannot be read is given up at once: no second
// attempt, nothing erased or written on it. The rollback's unlock asks for
// the same information, and a row it cannot unlock is passed over untouched.
TEST(FlashWriteTest, ADeviceWithoutInformationIsGivenUpAtOnce) {
    {
        FlashRun run;
        // mtd1's first request of the kind is the unlock's, its second the
        // write's own.
        run.flash.faults = {{1, sim::FlashOp::GetInfo, 2, 2, EIO}};
        run.expectWrite = -1;
        run.expectRollback = 0;
        auto outcome = RunFlash(run);
        ExpectUnchanged(outcome, run.flash);
        EXPECT_TRUE(tarqtest::HasLogMatching(outcome, "Failed to get information of the device \\[/dev/mtd1\\]!!\n?"));
        EXPECT_TRUE(tarqtest::HasLogMatching(
            outcome, R"(updater:\d+\(UPDTDoPatch\) Try to Update \[/dev/mtd1\] 0 counts failed \.\.\.)"));
        const auto &requests = outcome.flash.requests;
        auto failed = std::find(requests.begin(), requests.end(), "mtd1 MEMGETINFO = -5");
        ASSERT_NE(failed, requests.end());
        for (auto r = requests.begin(); r != failed; ++r) {
            EXPECT_EQ(r->rfind("mtd1 MEMERASE", 0), std::string::npos) << *r;
            EXPECT_EQ(r->rfind("mtd1 write", 0), std::string::npos) << *r;
        }
        ASSERT_NE(failed + 1, requests.end());
        EXPECT_EQ(*(failed + 1), "mtd0 PARTITION_SIZE 0x50000000 0x40000 = 0") << "the rollback is next";
        EXPECT_FALSE(outcome.HasLog(tarqtest::kLogErr, "UPDTDoPatch: Finish updating [zImage]"));
    }
    {
        FlashRun run;
        // The write of zImage asks six times (unlock, its own, four erase
        // steps); the rollback's unlock is the seventh.
        run.flash.faults = {{2, sim::FlashOp::Write, 1, 3, EIO}, {1, sim::FlashOp::GetInfo, 7, 7, EIO}};
        run.expectWrite = -1;
        run.expectRollback = -1;
        auto outcome = RunFlash(run);
        EXPECT_TRUE(outcome.HasLog(tarqtest::kLogErr, "UPDTRollBack: unlock [/dev/mtd1] fail"));
        const auto &requests = outcome.flash.requests;
        auto failed = std::find(requests.begin(), requests.end(), "mtd1 MEMGETINFO = -5");
        ASSERT_NE(failed, requests.end());
        for (auto r = failed; r != requests.end(); ++r) {
            EXPECT_EQ(r->rfind("mtd1 MEMERASE", 0), std::string::npos) << *r;
            EXPECT_EQ(r->rfind("mtd1 write", 0), std::string::npos) << *r;
            EXPECT_EQ(r->find("FIS_ENTRY zImage"), std::string::npos) << *r;
        }
        std::string before = sim::FlashChipImage(run.flash);
        EXPECT_TRUE(outcome.flash.Partition(1) == Written(Images().at("zImage"), 0x200000)) << "left as written";
        EXPECT_TRUE(outcome.flash.Partition(2) == before.substr(0x240000, 0x300000)) << "rd.gz is put back";
        EXPECT_TRUE(outcome.flash.Partition(0) == before.substr(0, 0x40000)) << "RedBoot is put back";
    }
}

// An erase block of exactly 512 KiB is erased in whole steps and written;
// one byte more gives the partition up before anything is erased.
TEST(FlashWriteTest, AnEraseSizeUpTo512KiBIsWrittenAndLargerGivenUp) {
    for (uint32_t eraseSize : {0x80000u, 0x80001u}) {
        const bool accepted = eraseSize == 0x80000;
        FlashRun run;
        run.flash.eraseSize = eraseSize;
        for (auto &p : run.flash.partitions) p.size = std::max(p.size, eraseSize) / eraseSize * eraseSize;
        run.flash.partitions[1].dataLength = 0x10000;
        run.images = {{"zImage", RandomBytes(0x10000, 8)}};
        run.expectWrite = accepted ? 0 : -1;
        run.expectRollback = accepted ? kNotRun : 0;
        auto outcome = RunFlash(run);
        const uint32_t zImageSize = run.flash.partitions[1].size;
        EXPECT_EQ(tarqtest::HasLogMatching(
                      outcome, R"(updater:\d+\(UPDTDoPatch\) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!)"),
                  !accepted)
            << eraseSize;
        size_t erases = 0;
        for (const auto &request : outcome.flash.requests) erases += request.rfind("mtd1 MEMERASE", 0) == 0 ? 1 : 0;
        if (accepted) {
            EXPECT_TRUE(outcome.flash.Partition(1) == Written(run.images.at("zImage"), zImageSize));
            EXPECT_EQ(erases, size_t(zImageSize / 0x80000)) << "whole 512 KiB steps";
            EXPECT_EQ(sim::ReadFisDirectory(outcome.flash.chip, run.flash)[1].dataLength, 0x10000u);
        } else {
            ExpectUnchanged(outcome, run.flash);
            EXPECT_EQ(erases, 1u) << "only the rollback's whole-device erase";
            EXPECT_TRUE(tarqtest::HasLogMatching(
                outcome, R"(updater:\d+\(UPDTDoPatch\) Try to Update \[/dev/mtd1\] 0 counts failed \.\.\.)"));
        }
    }
}

// ---- Without a backup, and with hostile or long names.

// Runs plan and write without a backup (-g) and hands back what the write said.
sim::Outcome RunWithoutBackup(const sim::Flash &flash, const std::string &dir,
                              const std::map<std::string, std::string> &images, int expectWrite) {
    sim::Scenario scenario;
    tarqtest::AddRunningSystem(scenario);
    scenario.flash = flash;
    for (const auto &[name, content] : images) scenario.files.push_back({dir + "/" + name, content});
    return tarqtest::RunSandboxed(scenario, [&] {
        snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", dir.c_str());
        gIsGroupUpdate = 1;
        ASSERT_EQ(chdir(gszUpdateDir), 0);
        UPDTFlashTablesInit(0);
        auto entries = ReadDirectory();
        ASSERT_EQ(UPDTInitPatchInfo(entries.data(), int(entries.size())), 0);
        EXPECT_EQ(UPDTDoPatch(entries.data(), int(entries.size())), expectWrite);
    });
}

// Without a backup nothing could be put back: a plan that cannot be written
// in full is refused before the flash sees a single request.
TEST(FlashWriteTest, WithoutBackupAPlanThatCannotBeWrittenChangesNothing) {
    struct Case {
        const char *what;
        std::map<std::string, std::string> images;
        const char *message;
    } cases[] = {
        {"a partition moved without its image", {{"rd.bin", RandomBytes(0x320000, 5)}},
         R"(UPDTDoPatch\(\d+\): no backup, and the image of \[zImage\] is missing)"},
    };
    for (const auto &c : cases) {
        auto outcome = RunWithoutBackup(sim::DefaultFlash(), kUpdateDir, c.images, -1);
        EXPECT_TRUE(outcome.flash.requests.empty()) << c.what;
        EXPECT_TRUE(tarqtest::HasLogMatching(outcome, c.message)) << c.what;
    }
    // With a backup, a vendor image one byte too large for its partition is
    // tried, fails, and is rolled back.
    FlashRun run;
    run.images = {{"vendor", RandomBytes(0x40001, 6)}};
    run.expectWrite = -1;
    run.expectRollback = 0;
    ExpectUnchanged(RunFlash(run), run.flash);
}

// Without a backup a fixed partition is not grown, so its image must fit it
// as it stands: one that fills it to the last byte is written, one byte more
// is refused before the flash sees a request. (The blocks that image would
// take come from rd.gz, which is why its image is there too: its row is
// then marked as well and would otherwise be refused first.)
TEST(FlashWriteTest, WithoutBackupAFixedPartitionTakesAnImageThatFillsItExactly) {
    const sim::Flash flash = sim::DefaultFlash();
    ASSERT_EQ(flash.partitions[3].name, "vendor");
    for (uint32_t length : {flash.partitions[3].size, flash.partitions[3].size + 1}) {
        const bool fits = length == flash.partitions[3].size;
        const std::map<std::string, std::string> images = {{"vendor", RandomBytes(length, 6)},
                                                            {"rd.bin", RandomBytes(0x250000, 3)}};
        auto outcome = RunWithoutBackup(flash, kUpdateDir, images, fits ? 0 : -1);
        if (fits) {
            EXPECT_TRUE(outcome.flash.Partition(3) == images.at("vendor"));
            EXPECT_EQ(sim::ReadFisDirectory(outcome.flash.chip, flash)[3].dataLength, length);
        } else {
            EXPECT_TRUE(outcome.flash.requests.empty());
            EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(UPDTDoPatch\(\d+\): no backup, and \[vendor\] cannot hold its image)"));
        }
    }
}

// "<dir>/RedBoot.msys" of 255 characters is written; of 256 it is refused
// before the first request.
TEST(FlashWriteTest, AnImagePathThatWouldBeCutIsRefusedBeforeTheFirstResize) {
    for (size_t length : {242, 243}) {
        std::string dir = "/" + std::string(length - 1, 'd');
        bool fits = length == 242;
        auto outcome = RunWithoutBackup(sim::DefaultFlash(), dir, Images(), fits ? 0 : -1);
        if (fits) {
            EXPECT_TRUE(outcome.flash.Partition(0) == Written(Images().at("RedBoot.msys"), 0x40000));
        } else {
            EXPECT_TRUE(outcome.flash.requests.empty());
            EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(UPDTDoPatch\(\d+\): image path of \[RedBoot\] is too long)"));
        }
    }
}

// The erase works in 512 KiB steps: a larger erase block gives the partition
// up at once, a rest that is no whole number of erase blocks fails every
// attempt; either way the rollback puts the old contents back.
TEST(FlashWriteTest, EraseGeometriesTheStepsCannotCoverFailTheWrite) {
    struct Case {
        uint32_t eraseSize;
        uint32_t zImageSize;
        const char *firstMessage;
        const char *attempts;
    } cases[] = {
        {0x100000, 0x200000, R"(updater:\d+\(UPDTDoPatch\) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!)",
         "0"},
        {0x20000, 0x30000, R"(UPDTDoPatch: TARQMTDErasePartition\(\) fail, Erase MTD rest of size fail !!)", "3"},
    };
    for (const auto &c : cases) {
        FlashRun run;
        run.flash.eraseSize = c.eraseSize;
        for (auto &p : run.flash.partitions) p.size = std::max(p.size, c.eraseSize) / c.eraseSize * c.eraseSize;
        run.flash.partitions[1].size = c.zImageSize;
        run.flash.partitions[1].dataLength = 0x10000;
        run.images = {{"zImage", RandomBytes(0x10000, 7)}};
        run.expectWrite = -1;
        // The whole-device erase of the rollback cannot take a partial block
        // either: that partition stays as the refused erase left it, unchanged.
        run.expectRollback = c.eraseSize > 0x80000 ? 0 : -1;
        auto outcome = RunFlash(run);
        ExpectUnchanged(outcome, run.flash);
        EXPECT_TRUE(tarqtest::HasLogMatching(outcome, c.firstMessage)) << outcome.Describe();
        EXPECT_TRUE(tarqtest::HasLogMatching(
            outcome, std::string(R"(updater:\d+\(UPDTDoPatch\) Try to Update \[/dev/mtd1\] )") + c.attempts +
                         R"( counts failed \.\.\.)"))
            << c.eraseSize;
    }
}

TEST(FlashWriteTest, HostileUpdateDirectoryNamesStayOneWord) {
    FlashRun run;
    run.updateDir = "/decoy x/up d'a$(touch pwned)";
    run.extraDirs = {"/decoy"};
    run.flash.faults = {{2, sim::FlashOp::Write, 1, 3, EIO}};
    run.expectWrite = -1;
    run.expectRollback = 0;
    run.after = [&run] {
        EXPECT_EQ(tarqtest::ReadFileText("/decoy/keep"), "keep");
        EXPECT_NE(access("pwned", F_OK), 0);
        EXPECT_NE(access("/pwned", F_OK), 0);
        EXPECT_EQ(tarqtest::ReadFileText(run.updateDir + "/b@ckup/mtd_RedBoot Config").size(), 0x10000u);
    };
    auto outcome = RunFlash(run);
    ExpectUnchanged(outcome, run.flash);
}

// The backup directory's line, "/bin/rm -rf <dir>/b@ckup; /bin/mkdir -p
// <dir>/b@ckup", is the longest: a directory of 106 characters makes it 254,
// one more makes 256, which is refused before anything is erased.
TEST(FlashWriteTest, ABackupLineThatWouldBeCutIsRefusedBeforeAnyChange) {
    for (size_t length : {106, 107}) {
        FlashRun run;
        run.updateDir = "/" + std::string(length - 1, 'u');
        bool fits = length == 106;
        run.expectBackup = fits ? 0 : -1;
        run.flash.faults = {{2, sim::FlashOp::Write, 1, 3, EIO}};
        run.expectWrite = -1;
        run.expectRollback = 0;
        auto outcome = RunFlash(run);
        if (fits) {
            ExpectUnchanged(outcome, run.flash);
            EXPECT_FALSE(outcome.flash.requests.empty());
        } else {
            EXPECT_TRUE(outcome.flash.requests.empty()) << length;
            EXPECT_TRUE(tarqtest::HasLogMatching(
                outcome, R"(UPDTBackupOldPartition\(\d+\): the backup directory's path is too long)"));
        }
    }
}

// ---- Copy and comparison on plain files.

TEST(FlashWriteTest, CopyAndCompareTakeTheWholeImageAndNameTheChunkThatDiffers) {
    auto outcome = tarqtest::RunSandboxed(sim::Scenario{}, [] {
        std::string image = RandomBytes(20000, 6);
        sim::WriteFile("/tmp/image", image);
        sim::WriteFile("/tmp/device", std::string(30000, 'x'));
        EXPECT_EQ(UPDTCopyFile("/tmp/image", "/tmp/device", 19999, 16384), 0) << "a longer image is copied whole";
        EXPECT_EQ(tarqtest::ReadFileText("/tmp/device"), image + std::string(10000, 'x'));
        EXPECT_EQ(UPDTVerifyFile("/tmp/image", "/tmp/device", 20000, 8192), 0);
        EXPECT_EQ(UPDTCopyFile("/tmp/image", "/tmp/device", 0, 16384), -1);
        EXPECT_EQ(UPDTCopyFile("/tmp/image", "/tmp/missing", 20000, 16384), -1) << "the device is never created";
        EXPECT_NE(access("/tmp/missing", F_OK), 0);
        std::string changed = image;
        changed[10000] ^= 1;
        sim::WriteFile("/tmp/device", changed);
        EXPECT_EQ(UPDTVerifyFile("/tmp/image", "/tmp/device", 20000, 8192), -1);
    });
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome, R"(updater:\d+\(UPDTCopyFile\) read file \[/tmp/image\] only 20000 bytes, 19999 bytes needed: \(\d+\) .*\.)"));
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome, R"(updater:\d+\(UPDTCopyFile\) open \[/tmp/missing\] error: \(2\) No such file or directory\.)"));
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome, R"(updater:\d+\(UPDTVerifyFile\) compare file \[/tmp/image\] vs \[/tmp/device\] error at offset 0x8192)"));
}

// An image or backup on the volume is read only as a regular file itself:
// a FIFO would keep the copy waiting for a writer with the partition erased,
// and a link would put what it leads to (here a file only root may read) on
// the flash. Each fails as an image that cannot be opened does.
TEST(FlashWriteTest, CopyAndCompareReadOnlyARegularFileItself) {
    sim::Scenario s;
    tarqtest::AddRunningSystem(s);
    s.files.push_back({"/etc.defaults/shadow", "root:precious:0:0\n", 0600});
    struct Kind {
        const char *what;
        std::function<void()> make;
    };
    const std::vector<Kind> kinds = {
        {"a FIFO", [] { ASSERT_EQ(mkfifo("/tmp/image", 0644), 0); }},
        {"a link to a regular file", [] { ASSERT_EQ(symlink("/etc.defaults/shadow", "/tmp/image"), 0); }},
    };
    auto outcome = tarqtest::RunSandboxed(s, [&] {
        tarqtest::HangGuard guard;
        for (const Kind &k : kinds) {
            SCOPED_TRACE(k.what);
            k.make();
            const std::string device(64, 'x');
            sim::WriteFile("/tmp/device", device);
            EXPECT_EQ(UPDTCopyFile("/tmp/image", "/tmp/device", 18, 16384), -1);
            EXPECT_EQ(tarqtest::ReadFileText("/tmp/device"), device);
            sim::WriteFile("/tmp/device", "root:precious:0:0\n");
            EXPECT_EQ(UPDTVerifyFile("/tmp/image", "/tmp/device", 18, 8192), -1);
            ASSERT_EQ(remove("/tmp/image"), 0);
        }
    });
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+\(UPDTCopyFile\) open \[/tmp/image\] error: .*)"));
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+\(UPDTVerifyFile\) open \[/tmp/image\] error: .*)"));
}

}  // namespace
