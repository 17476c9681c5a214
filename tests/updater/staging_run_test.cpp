// Whole update runs of the real program whose staging meets a hostile or full
// data volume: what stands at the staged names is replaced and never
// followed, a checksum line that does not reach the disk fails the run and
// rolls the flash back, and the rollback takes the staged files of an
// earlier run with it.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "appliance.h"
#include "hostile_patch.h"
#include "patch.h"
#include "sandbox_util.h"
#include "tarqsdk/checksum.h"
#include "test_util.h"

namespace {

using hostile::Attack;
using hostile::Left;
using hostile::ProgressLine;
using tarqtest::ReadFileText;

constexpr char kVolume[] = "/volume1";
constexpr char kDecoy[] = "/etc.defaults/decoy";
constexpr char kDecoyDir[] = "/etc.defaults/decoydir";
constexpr char kDecoyText[] = "a file of the system\n";
constexpr uint32_t kZImageSize = 0x190000;  // DefaultPatch's kernel
const std::vector<std::string> kStagedNames = {"TarqUpgrade.tar", "TarqUpgrade.tar.gz", "TarqUpgradePackages",
                                               "TarqUpgradeIndexdb.txz", "TarqUpgradeTarqhdpackImg.txz"};

std::string Vol(const std::string &name) { return std::string(kVolume) + "/" + name; }

bool IsKind(const std::string &path, mode_t kind) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

bool FlashWritten(const Attack &a, const sim::Outcome &outcome) {
    return outcome.flash.Partition(1).substr(0, kZImageSize) == a.patch.files.at("zImage");
}

bool FlashAsItWas(const Attack &a, const sim::Outcome &outcome) {
    return outcome.flash.chip == sim::FlashChipImage(*a.appliance.flash);
}

// A run that stays stuck on a FIFO ends the sandbox's body with SIGALRM, far
// beyond what a whole run takes, and fails the test instead of hanging.
constexpr unsigned kRunLimitSeconds = 180;

struct EntryCase {
    const char *name;
    std::vector<std::string> args;
    const char *stagedName;  // where the entry stands; the archive is staged there
    std::function<void(const std::string &)> plant;
};

void PrintTo(const EntryCase &c, std::ostream *out) { *out << c.name; }

class StagedNameEntryTest : public testing::TestWithParam<EntryCase> {};

// A link to a file or a directory of the system, or a FIFO, at the staged
// name of the system archive: the update is whole, the archive stands at
// the name as a file of its own and verifies, and what the link leads to is
// as it was.
TEST_P(StagedNameEntryTest, TheUpdateIsWholeAndNothingIsFollowed) {
    const EntryCase &c = GetParam();
    Attack a;
    a.args = c.args;
    // Sizes that the analysis does not weigh and the staging finds too large
    // for the volume: the archive is moved.
    if (std::string(c.stagedName) == "TarqUpgrade.tar.gz") a.patch.version["indexdbextractsize"] = "1099511627776";
    a.files = {{kDecoy, kDecoyText}, {std::string(kDecoyDir) + "/keep", "kept"}};
    const std::string name = Vol(c.stagedName);
    a.plant = [&] {
        c.plant(name);
        alarm(kRunLimitSeconds);
    };
    auto outcome = hostile::Run(a, [&](const Left &left) {
        alarm(0);
        EXPECT_EQ(left.status, 0);
        EXPECT_EQ(ProgressLine(left.progress), "R:0:");
        EXPECT_TRUE(IsKind(name, S_IFREG));
        if (std::string(c.stagedName) == "TarqUpgrade.tar.gz") {
            EXPECT_TRUE(ReadFileText(name) == a.patch.files.at("hda1.tgz"));
        } else {
            EXPECT_TRUE(ReadFileText(name) == sim::RunCapture({"/usr/bin/xz", "-dc", "hda1.tgz"}, a.patch.dir));
        }
        EXPECT_EQ(TARQChecksumVerify(kVolume), 0) << ReadFileText(Vol("checksum.tarq"));
        EXPECT_EQ(ReadFileText(kDecoy), kDecoyText);
        EXPECT_EQ(ReadFileText(std::string(kDecoyDir) + "/keep"), "kept");
        EXPECT_FALSE(IsKind(std::string(kDecoyDir) + "/hda1.tgz", S_IFREG)) << "the archive went into the link's directory";
    });
    EXPECT_TRUE(FlashWritten(a, outcome)) << outcome.Describe();
}

INSTANTIATE_TEST_SUITE_P(
    Entries, StagedNameEntryTest,
    testing::Values(
        EntryCase{"a link to a file of the system, decompressed",
                  {"-x"},
                  "TarqUpgrade.tar",
                  [](const std::string &name) { ASSERT_EQ(symlink(kDecoy, name.c_str()), 0); }},
        EntryCase{"a FIFO, decompressed",
                  {"-x"},
                  "TarqUpgrade.tar",
                  [](const std::string &name) { ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); }},
        EntryCase{"a link to a directory, moved",
                  {},
                  "TarqUpgrade.tar.gz",
                  [](const std::string &name) { ASSERT_EQ(symlink(kDecoyDir, name.c_str()), 0); }}),
    [](const testing::TestParamInfo<EntryCase> &info) {
        std::string name = info.param.name;
        for (auto &ch : name) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// The volume fills up after the flash backups were written: the move of the
// archive takes no room, but its checksum line does not reach the disk. The
// run fails with 26 and rolls the flash back, instead of reporting success
// with an archive that can never verify; the archive is back in the patch.
// (The stand-in of cksum fills the volume once it has printed the staged
// archive's line.)
TEST(StagingRunTest, AVolumeFullAtTheChecksumLineFailsAndRollsBack) {
    Attack a(false);
    a.appliance.volumes[0].sizeBytes = 64ull << 20;
    a.plant = [] {
        sim::RunProgram({"/bin/cp", "/usr/bin/cksum", "/tmp/real-cksum"});
        sim::WriteFile("/tmp/cksum-stand-in",
                       "#!/bin/sh\n/tmp/real-cksum \"$@\" || exit\n"
                       "[ \"$3\" = TarqUpgrade.tar.gz ] && cat /dev/zero > /volume1/filler 2>/dev/null\nexit 0\n",
                       0755);
        ASSERT_EQ(mount("/tmp/cksum-stand-in", "/usr/bin/cksum", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    };
    // The move branch: sizes the analysis does not weigh, too large for the
    // volume.
    a.patch.version["indexdbextractsize"] = "1099511627776";
    auto outcome = hostile::Run(a, [&](const Left &left) {
        EXPECT_EQ(left.status, 26);
        EXPECT_EQ(ProgressLine(left.progress), "C:-26:");
        EXPECT_TRUE(ReadFileText(a.patch.dir + "/hda1.tgz") == a.patch.files.at("hda1.tgz"));
        for (const auto &name : kStagedNames) EXPECT_FALSE(IsKind(Vol(name), S_IFREG)) << name;
        EXPECT_EQ(access((a.patch.dir + "/b@ckup").c_str(), F_OK), -1) << "the flash backups are removed";
    });
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ writing unequal bytes to file)")) << outcome.Describe();
    EXPECT_TRUE(FlashAsItWas(a, outcome)) << "the flash is rolled back";
}

// The rollback takes back only what the run staged: what an earlier run
// that ended whole left staged on the volume stays, beside the boot images
// it wrote, which the rollback puts back.
TEST(StagingRunTest, TheRollbackKeepsWhatAnEarlierRunStaged) {
    Attack a(false);
    a.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}};
    a.files = {{Vol("TarqUpgrade.tar"), "old tar"},
               {Vol("TarqUpgrade.tar.gz"), "old tgz"},
               {Vol("TarqUpgradePackages/Old.spk"), "old package"},
               {Vol("TarqUpgradeIndexdb.txz"), "old index"},
               {Vol("TarqUpgradeTarqhdpackImg.txz"), "old image"},
               {Vol("checksum.tarq"), "old line\n"}};
    auto outcome = hostile::Run(a, [&](const Left &left) {
        EXPECT_EQ(left.status, 20);
        EXPECT_EQ(ProgressLine(left.progress), "P:-20:");
        for (const auto &file : a.files) EXPECT_EQ(ReadFileText(file.path), file.content) << file.path;
    });
    EXPECT_TRUE(FlashAsItWas(a, outcome));
}

// With "noflashupdate" nothing was written to the flash, so a failed staging
// rolls nothing back: no rollback is tried (nor fails), and the flash
// backups in the patch are removed as after any run without a rollback.
TEST(StagingRunTest, NoFlashUpdateWithAFailedStagingRollsNothingBack) {
    Attack a(false);
    a.patch.noFlashUpdate = true;
    a.patch.files["hda1.tgz"] = "not xz data";
    a.files = {{a.patch.dir + "/b@ckup/mtd_zImage", "a backup of an earlier run"}};
    auto outcome = hostile::Run(a, [&](const Left &left) {
        EXPECT_EQ(left.status, 26);
        EXPECT_EQ(ProgressLine(left.progress), "C:-26:");
        EXPECT_EQ(access((a.patch.dir + "/b@ckup").c_str(), F_OK), -1) << "the flash backups are removed";
    });
    EXPECT_FALSE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ UPDTRollBack\(\) fail)")) << outcome.Describe();
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ Fail to move/extract hda1 and packages!!)"));
    EXPECT_TRUE(FlashAsItWas(a, outcome));
}

}  // namespace
