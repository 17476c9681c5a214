// Whole update runs of the real program on the simulated appliance: what each
// outcome leaves in the status files, on the volume, on the eMMC boot
// partition and in the boot flash.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "emmc_file.h"
#include "call_watch.h"
#include "patch.h"
#include "sandbox_test.h"
#include "sandbox_util.h"
#include "tarqsdk/checksum.h"
#include "test_util.h"
#include "watched_run.h"

namespace {

using tarqtest::ReadFileText;

constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr char kProgram[] = "/volume1/upd@te/updater";

struct Update {
    sim::Appliance appliance;
    sim::Patch patch;
    std::vector<std::string> args;
    std::string argv0 = kProgram;
    int reserve = ENOSYS;  // the kernel's answers to the flash-buffer call
    int release = ENOSYS;
    std::vector<sim::FileSpec> files;  // further files of the appliance
    // "/tmp/update.progress" is a FIFO, drained once the program ended: every
    // line written, not only the last one.
    bool progressFifo = false;
    // Run inside the appliance before the program starts.
    std::function<void()> prepare;
    // Run inside the appliance once the program ended, before what it left
    // is read.
    std::function<void()> ended;

    explicit Update(bool emmc = true) {
        appliance.updateDir = kPatchDir;
        appliance.emmcBoot = emmc;
        appliance.volumes = {{"/volume1", 256ull << 20}};
        appliance.blockDevices.push_back({"/dev/sda1", 32ull << 20, sim::FsKind::Ext4});
        // The patch builder writes "VERSION" with the other files.
        appliance.hasPatchVersion = false;
        patch = sim::DefaultPatch(appliance.patch);
        patch.dir = kPatchDir;
        patch.program = UPDATER_PROGRAM;
        // The boot partition's ramdisk is checked under its own name, which
        // no image of the patch replaces: the patch lists it as it is.
        if (emmc) patch.files["rd.gz"] = sim::OldBootImages().at("rd.gz");
    }

    sim::Scenario ToScenario() const {
        sim::Scenario s = appliance.ToScenario();
        for (auto &patchFile : sim::BuildPatch(patch)) s.files.push_back(patchFile);
        s.flashBufferReserve = reserve;
        s.flashBufferRelease = release;
        for (const auto &f : files) s.files.push_back(f);
        return s;
    }
};

// What the program left, read inside the sandbox once it ended.
struct Left {
    int status = -1;
    std::string progress;
    std::vector<std::string> progressLines;  // with Update::progressFifo
    std::string message;
    std::string log;
    std::map<std::string, std::string> emmc;  // the eMMC partition's files by name
    bool flashBackup = false;                 // "b@ckup" in the upd@te directory
    std::vector<std::string> staged;          // names on the volume
};

// The files of the eMMC partition that an update may change.
const std::set<std::string> &EmmcNames() {
    static const std::set<std::string> names = {"zImage", "rd.gz", "rd.bin", "vendor", "checksum.tarq"};
    return names;
}

// Mounts the eMMC boot partition, ext2 or ext4, at "/mnt".
int MountEmmc(unsigned long flags) {
    mkdir("/mnt", 0755);
    if (mount("/dev/sda4", "/mnt", "ext2", flags, nullptr) == 0) return 0;
    return mount("/dev/sda4", "/mnt", "ext4", flags, nullptr);
}

// The eMMC boot partition's whole tree, read with it mounted read-only.
std::map<std::string, std::string> EmmcTree() {
    EXPECT_EQ(MountEmmc(MS_RDONLY), 0) << strerror(errno);
    auto tree = tarqtest::TreeOf("/mnt");
    umount("/mnt");
    tree.erase("lost+found");
    return tree;
}

std::map<std::string, std::string> EmmcFiles() {
    auto files = EmmcTree();
    std::erase_if(files, [](const auto &entry) { return EmmcNames().count(entry.first) == 0; });
    return files;
}

std::vector<std::string> DrainProgress(int fifo) {
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fifo, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    std::vector<std::string> lines;
    std::istringstream words(text);
    std::string word;
    while (words >> word) lines.push_back(word);
    return lines;
}

sim::Outcome RunUpdate(const Update &u, const std::function<void(const Left &)> &check,
                       const std::function<void()> &prepare = {}) {
    return tarqtest::RunSandboxed(u.ToScenario(), [&] {
        if (u.prepare) u.prepare();
        if (prepare) prepare();
        int fifo = -1;
        if (u.progressFifo) {
            ASSERT_EQ(mkfifo("/tmp/update.progress", 0644), 0);
            fifo = open("/tmp/update.progress", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fifo, 0);
            fcntl(fifo, F_SETPIPE_SZ, 1 << 20);
        }
        pid_t child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            tarqtest::ExecInChild(kProgram, u.argv0, u.args);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (u.ended) u.ended();
        Left left;
        left.status = WEXITSTATUS(status);
        if (fifo >= 0) {
            left.progressLines = DrainProgress(fifo);
            close(fifo);
            if (!left.progressLines.empty()) left.progress = left.progressLines.back();
        } else {
            left.progress = ReadFileText("/tmp/update.progress");
        }
        left.message = ReadFileText("/tmp/update.message");
        left.log = ReadFileText("/var/log/tarqupdate.log");
        if (u.appliance.emmcBoot) left.emmc = EmmcFiles();
        left.flashBackup = access((std::string(kPatchDir) + "/b@ckup").c_str(), F_OK) == 0;
        for (const char *name : {"TarqUpgrade.tar", "TarqUpgrade.tar.gz", "TarqUpgradePackages",
                                 "TarqUpgradeIndexdb.txz", "TarqUpgradeTarqhdpackImg.txz", "checksum.tarq"}) {
            if (access((std::string("/volume1/") + name).c_str(), F_OK) == 0) left.staged.push_back(name);
        }
        check(left);
    });
}

std::string ProgressLine(const std::string &progress) {
    size_t second = progress.find(':', 2);
    return second == std::string::npos ? progress : progress.substr(0, second + 1);
}

TEST(UpdateRunTest, AWholeUpdateStagesWritesAndReportsSuccess) {
    Update u;
    auto outcome = RunUpdate(u, [&u](const Left &left) {
        EXPECT_EQ(left.status, 0);
        EXPECT_EQ(ProgressLine(left.progress), "R:0:");
        EXPECT_NE(left.log.find("\tCongratulations!! The update has been completed!!\n"), std::string::npos);
        EXPECT_FALSE(left.flashBackup) << "the flash backups are removed";
        EXPECT_EQ(left.staged, (std::vector<std::string>{"TarqUpgrade.tar", "TarqUpgradePackages",
                                                         "TarqUpgradeIndexdb.txz", "TarqUpgradeTarqhdpackImg.txz",
                                                         "checksum.tarq"}));
        EXPECT_EQ(TARQChecksumVerify("/volume1"), 0) << "the staged archive's line";
        EXPECT_TRUE(left.emmc.at("zImage") == u.patch.files.at("zImage"));
        EXPECT_TRUE(left.emmc.at("rd.bin") == u.patch.files.at("rd.bin"));
        // The copy for system migration verifies as the -a check sees it.
        ASSERT_EQ(mkdir("/mnt2", 0755), 0);
        ASSERT_EQ(mount("/dev/sda1", "/mnt2", "ext4", 0, nullptr), 0) << strerror(errno);
        // NOLINTNEXTLINE(cert-env33-c): a fixed command
        EXPECT_EQ(system("/volume1/upd@te/updater -a /mnt2 >/dev/null 2>&1"), 0);
        EXPECT_TRUE(ReadFileText("/mnt2/.tarq/patch/zImage") == u.patch.files.at("zImage"));
        umount("/mnt2");
    });
    EXPECT_TRUE(outcome.flash.Partition(1).substr(0, 0x190000) == u.patch.files.at("zImage")) << outcome.Describe();
    EXPECT_TRUE(outcome.flash.Partition(2).substr(0, 0x280000) == u.patch.files.at("rd.bin"));
}

// A patch whose own checksum file lists the system archive but that lacks
// it is a partial copy: its boot images would start the old system. The run
// fails before anything changes, naming the missing file. A patch whose
// checksum file lists no system archive carries none, and its update skips
// the archive.
TEST(UpdateRunTest, APatchLackingTheSystemArchiveItListsFailsBeforeAnyChange) {
    for (bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "listed" : "not listed");
        Update u;
        std::map<std::string, std::string> before;
        u.prepare = [listed, &before] {
            before = EmmcFiles();
            const std::string dir = kPatchDir;
            ASSERT_EQ(unlink((dir + "/hda1.tgz").c_str()), 0);
            if (listed) return;
            std::istringstream lines(ReadFileText(dir + "/checksum.tarq"));
            std::string kept;
            for (std::string line; std::getline(lines, line);) {
                if (line.find(" hda1.tgz ") == std::string::npos) kept += line + "\n";
            }
            sim::WriteFile(dir + "/checksum.tarq", kept);
        };
        auto outcome = RunUpdate(u, [&](const Left &left) {
            if (listed) {
                EXPECT_EQ(left.status, 26);
                EXPECT_EQ(ProgressLine(left.progress), "A:-26:");
                EXPECT_EQ(left.emmc, before) << "the boot partition is as it was";
                EXPECT_TRUE(left.staged.empty());
            } else {
                EXPECT_EQ(left.status, 0);
                EXPECT_TRUE(left.emmc.at("zImage") == u.patch.files.at("zImage"));
                EXPECT_EQ(std::count(left.staged.begin(), left.staged.end(), "TarqUpgradePackages"), 1);
                EXPECT_EQ(std::count_if(left.staged.begin(), left.staged.end(),
                                        [](const std::string &name) { return name.starts_with("TarqUpgrade.tar"); }),
                          0);
            }
        });
        EXPECT_EQ(outcome.flash.chip == sim::FlashChipImage(*u.appliance.flash), listed);
        EXPECT_EQ(tarqtest::HasLogMatching(
                      outcome, R"(updater:\d+ the patch lists \[hda1\.tgz\] in \[checksum\.tarq\] but does not hold it)"),
                  listed);
    }
}

// An eMMC stage that fails and cannot put every old image back (here the
// copy of the kernel is gone when the install of the new one fails) keeps
// the run's record: the next run finishes the putting back, or refuses.
TEST(UpdateRunTest, AnEmmcStageThatCannotPutTheOldImagesBackKeepsTheRunsRecord) {
    Update u;
    u.prepare = [] {
        tarqtest::ReplaceProgram("/bin/cp", "/tmp/real-cp",
                                 "#!/bin/sh\n/tmp/real-cp \"$@\" || exit\n"
                                 "[ \"$2\" = zImage ] || exit 0\nrm -f /volume1/tarqb@ckup/zImage\nexit 1\n");
    };
    auto outcome = RunUpdate(u, [](const Left &left) {
        EXPECT_EQ(left.status, 16);
        EXPECT_EQ(access("/var/lib/tarqupdate/run.record", F_OK), 0) << "the record stays";
    });
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome, R"(updater:\d+ \[/var/lib/tarqupdate/run\.record\] is kept: the next run puts back what it names)"));
}

// The lines of the post-action and of the end, as the run writes them: "C" 0
// when the post-action starts, and the success line twice, once at the
// success and once by the end block.
TEST(UpdateRunTest, WritesThePostActionsAndTheSuccessLines) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> end;  // the lines after "P:100:", those of a decompression left out
        bool decompressing;            // "C" lines of the decompression come after the first line
    } cases[] = {
        {"a whole run", {}, {"C:0:", "C:70:", "C:100:", "R:0:", "R:0:"}, true},
        {"-s", {"-s"}, {"C:0:", "C:70:", "C:100:", "S:0:", "S:0:"}, true},
        {"-g", {"-g"}, {"C:0:", "C:100:", "R:0:", "R:0:"}, false},
    };
    for (const auto &c : cases) {
        Update u;
        u.args = c.args;
        u.progressFifo = true;
        RunUpdate(u, [&c](const Left &left) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(left.status, 0);
            // The flash write reports 100 as well: the stage's own line is the last.
            auto flashDone = std::find(left.progressLines.rbegin(), left.progressLines.rend(), "P:100:");
            ASSERT_NE(flashDone, left.progressLines.rend());
            std::vector<std::string> end(flashDone.base(), left.progressLines.end());
            if (c.decompressing && end.size() > c.end.size()) {
                // The decompression reports once a second, from its start.
                auto first = end.begin() + 1;
                auto last = end.end() - long(c.end.size() - 1);
                EXPECT_TRUE(std::all_of(first, last, [](const std::string &line) { return line.rfind("C:", 0) == 0; }));
                end.erase(first, last);
            }
            EXPECT_EQ(end, c.end);
        });
    }
}

// Changes the eMMC boot partition before the run.
void ChangeEmmc(const std::function<void()> &change) {
    ASSERT_EQ(MountEmmc(0), 0) << strerror(errno);
    change();
    ASSERT_EQ(umount("/mnt"), 0) << strerror(errno);
}

enum class Flash { New, Old, Touched };
// Old: the partition's files as before the run, byte for byte, and nothing
// more. Stopped: the new kernel, the rest as before: an install that stopped
// at the vendor image, left as it stopped.
enum class Emmc { New, Old, Stopped, None };

struct RunCase {
    const char *name;
    std::function<void(Update &)> setup;
    int status;
    const char *progress;  // the final progress line
    Flash flash;
    Emmc emmc;
    bool staged;
    bool backupKept = false;  // "b@ckup" stays when the flash could not be restored from it
    const char *logged = nullptr;  // a line the system log must hold (a pattern)
};

std::vector<RunCase> RunCases() {
    auto noSystemPartition = [](Update &u) { u.appliance.blockDevices.clear(); };
    return {
        {"success", [](Update &) {}, 0, "R:0:", Flash::New, Emmc::New, true},
        {"-s", [](Update &u) { u.args = {"-s"}; }, 0, "S:0:", Flash::New, Emmc::New, true},
        {"a model without eMMC", [](Update &u) { u = Update(false); }, 0, "R:0:", Flash::New, Emmc::None, true},
        {"the upd@te directory cannot be entered", [](Update &u) { u.argv0 = "/nowhere/updater"; }, 3, "A:-3:",
         Flash::Old, Emmc::Old, false},
        {"another model's patch", [](Update &u) { u.patch.version["unique"] = "tarq_other"; }, 12, "A:-12:",
         Flash::Old, Emmc::Old, false},
        {"a volume too small for the packages", [](Update &u) { u.patch.version["packageextractsize"] = "200000"; }, 16,
         "A:-16:", Flash::Old, Emmc::Old, false},
        {"-r with another model's patch", [](Update &u) {
             u.args = {"-r", "/volume1"};
             u.patch.version["unique"] = "tarq_other";
         }, 12, "A:-12:", Flash::Old, Emmc::Old, false},
        {"-r", [](Update &u) {
             u = Update(false);
             u.args = {"-r", "/volume1"};
         }, 0, "R:0:", Flash::New, Emmc::None, false},
        {"-r with the model's name in capitals", [](Update &u) {
             u = Update(false);
             u.args = {"-r", "/volume1"};
             u.patch.version["unique"] = "TARQ_DS114";
         }, 0, "R:0:", Flash::New, Emmc::None, false},
        {"a patch tool that fails", [](Update &u) { u.patch.patchToolExit = 3; }, 0, "R:0:", Flash::New, Emmc::New,
         true, false, R"(updater:\d+ Fail to execute /volume1/upd@te/updater_manutil)"},
        {"the flash buffer refused", [](Update &u) { u.reserve = EPERM; }, 23, "A:-23:", Flash::Old, Emmc::Old,
         false},
        // The boot flash is not written after the eMMC images were: they go
        // back to the old ones, so that both boot the same release.
        {"an unreadable FIS directory", [](Update &u) {
             u.appliance.flash->partitions[5].content = std::string(0x10000, 'A');
         }, 18, "P:-18:", Flash::Old, Emmc::Old, false},
        {"images larger than the flash", [](Update &u) {
             u.patch.files["zImage"] = std::string(0x600000, 'z');
         }, 19, "P:-19:", Flash::Old, Emmc::Old, false},
        {"-g with an unreadable FIS directory", [](Update &u) {
             u.args = {"-g"};
             u.appliance.flash->partitions[5].content = std::string(0x10000, 'A');
         }, 18, "P:-18:", Flash::Old, Emmc::New, false},
        // Nothing may change before the old images are saved.
        {"a failed eMMC backup", [](Update &u) { u.prepare = [] { tarqtest::ReadOnlyDirectory("/volume1/tarqb@ckup"); }; },
         15, "P:-15:", Flash::Old, Emmc::Old, false},
        // Without a backup nothing is put back: the restore would remove
        // every image it has no copy of.
        {"-g with a failed eMMC install", [](Update &u) {
             u.args = {"-g"};
             u.patch.unlisted = {"vendor"};
         }, 16, "P:-16:", Flash::Old, Emmc::Stopped, false},
        {"a failed flash write", [](Update &u) { u.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}}; },
         20, "P:-20:", Flash::Old, Emmc::Old, false},
        {"a failed migration copy on a dual-head system", [=](Update &u) {
             noSystemPartition(u);
             u.appliance.model["support_dual_head"] = "yes";
         }, 61, "C:-61:", Flash::Old, Emmc::Old, false},
        {"a failed migration copy elsewhere", noSystemPartition, 0, "R:0:", Flash::New, Emmc::New, true},
        {"a failed staging", [](Update &u) { u.patch.files["hda1.tgz"] = "not xz data"; }, 26, "C:-26:", Flash::Old,
         Emmc::Old, false},
        {"the flash buffer not released", [](Update &u) { u.release = EBUSY; }, 23, "R:-23:", Flash::New,
         Emmc::New, true},
        {"the flash buffer call missing on release", [](Update &u) { u.release = ENOSYS; }, 0, "R:0:", Flash::New,
         Emmc::New, true},
        // The rollback's erase of zImage fails too: its backup is all that is
        // left of the old kernel.
        {"a failed flash write whose rollback fails", [](Update &u) {
             u.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}, {1, sim::FlashOp::Erase, 13, 13, 5}};
         }, 20, "P:-20:", Flash::Touched, Emmc::Old, false, true},
        {"-g", [](Update &u) { u.args = {"-g"}; }, 0, "R:0:", Flash::New, Emmc::New, false},
        {"-g with a failed flash write", [](Update &u) {
             u.args = {"-g"};
             u.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}};
         }, 20, "P:-20:", Flash::Touched, Emmc::New, false},
        {"noflashupdate", [](Update &u) { u.patch.noFlashUpdate = true; }, 0, "R:0:", Flash::Old, Emmc::Old, true},
        {"noflashupdate with a failed staging", [](Update &u) {
             u.patch.noFlashUpdate = true;
             u.patch.files["hda1.tgz"] = "not xz data";
         }, 26, "C:-26:", Flash::Old, Emmc::Old, false},
    };
}

class UpdateRunCaseTest : public testing::TestWithParam<RunCase> {};

void PrintTo(const RunCase &c, std::ostream *out) { *out << c.name; }

TEST_P(UpdateRunCaseTest, EndsWithItsCodeAndLeavesWhatItShould) {
    const RunCase &c = GetParam();
    Update u;
    c.setup(u);
    const std::map<std::string, std::string> oldPartition = sim::EmmcBootPartition().files;
    std::map<std::string, std::string> oldEmmc;
    for (const auto &[name, content] : oldPartition) {
        if (EmmcNames().count(name)) oldEmmc[name] = content;
    }
    auto outcome = RunUpdate(u, [&](const Left &left) {
        EXPECT_EQ(left.status, c.status);
        EXPECT_EQ(ProgressLine(left.progress), c.progress);
        EXPECT_EQ(!left.staged.empty(), c.staged);
        EXPECT_EQ(left.flashBackup, c.backupKept);
        if (c.backupKept) {
            EXPECT_TRUE(ReadFileText("/volume1/upd@te/b@ckup/mtd_zImage") ==
                        sim::FlashChipImage(*u.appliance.flash).substr(0x40000, 0x200000));
        }
        if (c.emmc == Emmc::Old) {
            EXPECT_TRUE(EmmcTree() == oldPartition) << "the eMMC partition is as it was";
        } else if (c.emmc == Emmc::Stopped) {
            EXPECT_TRUE(left.emmc.count("zImage") && left.emmc.at("zImage") == u.patch.files.at("zImage"));
            for (const char *name : {"rd.gz", "vendor", "checksum.tarq"}) {
                EXPECT_TRUE(left.emmc.count(name) && left.emmc.at(name) == oldEmmc.at(name)) << name;
            }
        } else if (c.emmc == Emmc::New) {
            EXPECT_TRUE(left.emmc.count("zImage") && left.emmc.at("zImage") == u.patch.files.at("zImage"));
        }
        if (c.status == 0) {
            EXPECT_NE(left.log.find("Congratulations!!"), std::string::npos);
        } else {
            EXPECT_NE(left.log.find("Failed to accomplish the update! (errno = " + std::to_string(c.status) + ")"),
                      std::string::npos);
        }
        if (c.status == 23) {
            EXPECT_EQ(left.message, "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
        }
    });
    std::string before = sim::FlashChipImage(*u.appliance.flash);
    bool imagesWritten = outcome.flash.Partition(1).substr(0, 0x190000) == u.patch.files.at("zImage");
    switch (c.flash) {
        case Flash::New: EXPECT_TRUE(imagesWritten); break;
        case Flash::Old: EXPECT_TRUE(outcome.flash.chip == before) << "the flash is as it was"; break;
        case Flash::Touched: EXPECT_FALSE(outcome.flash.chip == before || imagesWritten); break;
    }
    if (c.logged != nullptr) {
        EXPECT_TRUE(tarqtest::HasLogMatching(outcome, c.logged)) << c.logged;
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, UpdateRunCaseTest, testing::ValuesIn(RunCases()),
                         [](const testing::TestParamInfo<RunCase> &info) {
                             std::string name = info.param.name;
                             for (auto &ch : name) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// Whatever stands at the backup directory's name or under a copy's name on
// the volume, a run whose flash write fails leaves the boot partition as it
// was, byte for byte, and nothing written where it should not be; the copies
// of the run stay.
TEST(UpdateRunTest, BootImageBackupsOnAHostileVolume) {
    const std::string dir = "/volume1/tarqb@ckup";
    struct Case {
        const char *what;
        std::function<void()> prepare;  // inside, before the run
        std::function<void()> check;    // inside, after it
        int status = 20;
    } cases[] = {
        {"a link to a system directory",
         [&] { ASSERT_EQ(symlink("/etc.defaults", dir.c_str()), 0); },
         [] { EXPECT_NE(access("/etc.defaults/zImage", F_OK), 0); }},
        // Its owner swaps a kernel of their own in after the backup; the
        // rollback must not take it for the old one.
        {"an ordinary user's directory, swapped into after the backup",
         [&] {
             ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
             ASSERT_EQ(chown(dir.c_str(), 1000, 1000), 0);
             ASSERT_EQ(mkdir("/volume1/mine", 0755), 0);
             sim::WriteFile("/volume1/mine/zImage", "a user's kernel", 0644, 1000, 1000);
             ASSERT_EQ(chown("/volume1/mine", 1000, 1000), 0);
             tarqtest::ReplaceProgram(
                 "/bin/sync", "/tmp/real-sync",
                 "#!/bin/sh\n[ -e /tmp/swapped ] || { : > /tmp/swapped\n"
                 "  /usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups "
                 "/bin/mv -f /volume1/mine/zImage /volume1/tarqb@ckup/zImage 2>/dev/null && : > /tmp/swap-done; }\n"
                 "exec /tmp/real-sync \"$@\"\n");
         },
         [&] {
             EXPECT_EQ(access("/tmp/swapped", F_OK), 0) << "the install ran its sync";
             EXPECT_NE(access("/tmp/swap-done", F_OK), 0) << "the user could write into the backup directory";
             EXPECT_EQ(ReadFileText("/volume1/mine/zImage"), "a user's kernel");
             auto aside = tarqtest::AsideNames("/volume1", "tarqb@ckup");
             ASSERT_EQ(aside.size(), 1u) << "the user's directory is kept";
             struct stat st;
             ASSERT_EQ(lstat(("/volume1/" + aside[0]).c_str(), &st), 0);
             EXPECT_EQ(st.st_uid, 1000u);
         }},
        // A user cannot use up the names it is set aside under.
        {"an ordinary user's directory, with the names of a numbered set-aside planted",
         [&] {
             ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
             ASSERT_EQ(chown(dir.c_str(), 1000, 1000), 0);
             for (int i = 1; i <= 1000; ++i) sim::WriteFile(dir + ".aside." + std::to_string(i), "", 0644, 1000, 1000);
         },
         [&] {
             EXPECT_EQ(tarqtest::AsideNames("/volume1", "tarqb@ckup").size(), 1u);
             EXPECT_EQ(access((dir + ".aside.1000").c_str(), F_OK), 0);
         }},
        {"a directory at the vendor image's copy",
         [&] {
             ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
             ASSERT_EQ(mkdir((dir + "/vendor").c_str(), 0755), 0);
             sim::WriteFile(dir + "/vendor/inside", "left there");
         },
         [&] {
             auto aside = tarqtest::AsideNames(dir, "vendor");
             ASSERT_EQ(aside.size(), 1u);
             EXPECT_EQ(ReadFileText(dir + "/" + aside[0] + "/inside"), "left there");
         }},
        {"a FIFO at the vendor image's copy",
         [&] {
             ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
             ASSERT_EQ(mkfifo((dir + "/vendor").c_str(), 0644), 0);
         },
         nullptr},
        {"a link at the vendor image's copy",
         [&] {
             ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
             sim::WriteFile("/etc.defaults/shadow", "root:precious:0:0\n", 0600);
             ASSERT_EQ(symlink("/etc.defaults/shadow", (dir + "/vendor").c_str()), 0);
         },
         [] { EXPECT_EQ(ReadFileText("/etc.defaults/shadow"), "root:precious:0:0\n"); }},
        // The install would replace it, and the rollback could only remove
        // it: the run ends before anything changes.
        {"a vendor image on the partition that cannot be saved",
         [] { ChangeEmmc([] { ASSERT_EQ(unlink("/mnt/vendor"), 0); ASSERT_EQ(mkfifo("/mnt/vendor", 0644), 0); }); },
         nullptr, 15},
        // The partition has no vendor image: an earlier run's copy must not
        // come back in its place.
        {"an earlier run's copy of an image the partition lacks",
         [&] {
             ChangeEmmc([] { ASSERT_EQ(unlink("/mnt/vendor"), 0); });
             sim::WriteFile(dir + "/vendor", "vendor of an earlier run");
         },
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Update u;
        u.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}};
        std::map<std::string, std::string> before;
        u.prepare = [&] {
            c.prepare();
            before = EmmcTree();
        };
        auto outcome = RunUpdate(u, [&](const Left &left) {
            EXPECT_EQ(left.status, c.status);
            EXPECT_TRUE(EmmcTree() == before) << "the boot partition is as it was";
            struct stat st;
            ASSERT_EQ(lstat(dir.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0755);
            for (const char *name : {"zImage", "rd.gz", "vendor", "checksum.tarq"}) {
                if (c.status != 20) break;
                std::string copy = dir + "/" + name;
                if (before.count(name)) {
                    EXPECT_TRUE(ReadFileText(copy) == before.at(name)) << name << ": the copy stays";
                } else {
                    EXPECT_NE(access(copy.c_str(), F_OK), 0) << name;
                }
            }
            if (c.check) c.check();
        });
        EXPECT_TRUE(outcome.flash.chip == sim::FlashChipImage(*u.appliance.flash)) << "the flash is as it was";
    }
}

// The eMMC boot partition's files by name with their permission bits.
std::map<std::string, mode_t> EmmcModes() {
    std::map<std::string, mode_t> modes;
    EXPECT_EQ(MountEmmc(MS_RDONLY), 0) << strerror(errno);
    for (const auto &[name, content] : tarqtest::TreeOf("/mnt")) {
        struct stat st;
        if (lstat(("/mnt/" + name).c_str(), &st) == 0) modes[name] = st.st_mode & 07777;
    }
    umount("/mnt");
    return modes;
}

// A process of an ordinary user (nobody) that holds files of the mounted
// boot partition open, as any user may: with O_PATH, which needs no
// permission on the file, and with O_RDONLY too. Each time a copy of the
// updater's into the partition ends (a stand-in for "/bin/cp" asks it), it
// opens those of its names that are there, and keeps all open until it is
// stopped.
class BootFileHolder {
public:
    explicit BootFileHolder(const std::vector<std::string> &names) {
        for (const char *fifo : {kAsk, kDone}) {
            EXPECT_EQ(mkfifo(fifo, 0600), 0) << strerror(errno);
            EXPECT_EQ(chown(fifo, kNobody, kNobody), 0) << strerror(errno);
        }
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) Serve(names);
        tarqtest::ReplaceProgram("/bin/cp", "/tmp/real-cp",
                                 std::string("#!/bin/sh\n/tmp/real-cp \"$@\"; status=$?\n"
                                             "case \"$*\" in */tmp/bootmnt*) echo hold > ") +
                                     kAsk + "; read answer < " + kDone + ";; esac\nexit $status\n");
    }
    BootFileHolder(const BootFileHolder &) = delete;
    BootFileHolder &operator=(const BootFileHolder &) = delete;
    BootFileHolder(BootFileHolder &&) = delete;
    BootFileHolder &operator=(BootFileHolder &&) = delete;
    // One not stopped (a test that stopped early) is killed.
    ~BootFileHolder() {
        if (pid_ > 0 && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
    }

    // Ends the holder, which closes everything it held. How many of its
    // names it held at one time or another, or -1.
    int Stop() {
        if (pid_ <= 0) return -1;
        int ask = open(kAsk, O_WRONLY | O_CLOEXEC);
        if (ask < 0 || write(ask, "stop\n", 5) != 5) return -1;
        close(ask);
        int status = 0;
        pid_t ended = waitpid(pid_, &status, 0);
        pid_ = -1;
        return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static constexpr char kAsk[] = "/tmp/hold-ask";
    static constexpr char kDone[] = "/tmp/hold-done";
    static constexpr uid_t kNobody = 65534;

    [[noreturn]] static void Serve(const std::vector<std::string> &names) {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            _exit(255);
        }
        std::set<std::string> held;
        std::vector<int> kept;  // open until the holder ends
        for (;;) {
            int ask = open(kAsk, O_RDONLY | O_CLOEXEC);
            char word[8] = {};
            ssize_t n = ask < 0 ? -1 : read(ask, word, sizeof word - 1);
            if (ask >= 0) close(ask);
            if (n <= 0 || strncmp(word, "hold", 4) != 0) _exit(int(held.size()));
            for (const auto &name : names) {
                const std::string path = "/tmp/bootmnt/" + name;
                kept.push_back(open(path.c_str(), O_PATH | O_CLOEXEC));
                if (kept.back() >= 0) held.insert(name);
                kept.push_back(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            }
            int done = open(kDone, O_WRONLY | O_CLOEXEC);
            if (done < 0 || write(done, "1\n", 2) != 2) _exit(254);
            close(done);
        }
    }

    pid_t pid_ = -1;
};

// A nearly full boot partition: a failed run puts every old file back whole,
// although the old kernel is larger than the new one and the install added
// the ramdisk's file and a larger vendor image; and so it does while another
// user holds one, two or all of the partition's files open, which keep their
// blocks when their names go. The partition holds about `free` bytes more
// than the old files and a filler.
TEST(UpdateRunTest, ARollbackOnANearlyFullBootPartitionPutsTheOldFilesBackWhole) {
    struct Case {
        const char *what;
        unsigned long long free;
        int status;
        const char *progress;
        bool taken;  // another process fills the partition while the ramdisk is copied
    } cases[] = {
        // The install fits, with little to spare; then the flash write fails.
        {"a failed flash write", 2800000, 20, "P:-20:", false},
        // The install fits, but then the new ramdisk does not: its copy fails.
        {"a partition too full for the new ramdisk", 2800000, 16, "P:-16:", true},
    };
    const std::vector<std::vector<std::string>> holds = {
        {}, {"zImage"}, {"zImage", "rd.bin"}, {"zImage", "rd.gz", "rd.bin", "vendor", "checksum.tarq"}};
    for (const auto &c : cases) {
        for (const auto &held : holds) {
            SCOPED_TRACE(std::string(c.what) + ", held open: " + testing::PrintToString(held));
            Update u;
            u.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}};
            u.patch.files["zImage"] = tarqtest::RandomBytes(1048576, 31);
            ASSERT_GT(u.patch.files.at("vendor").size(), sim::OldBootImages().at("vendor").size());
            std::map<std::string, std::string> before;
            std::optional<BootFileHolder> holder;
            u.prepare = [&] {
                ChangeEmmc([&] {
                    sim::WriteFile("/mnt/zImage", tarqtest::RandomBytes(1500000, 32));
                    struct statvfs fs;
                    ASSERT_EQ(statvfs("/mnt", &fs), 0);
                    unsigned long long room = static_cast<unsigned long long>(fs.f_bfree) * fs.f_bsize;
                    ASSERT_GT(room, c.free);
                    sim::WriteFile("/mnt/filler", std::string(room - c.free, 'f'));
                });
                before = EmmcTree();
                if (c.taken) {
                    tarqtest::ReplaceProgram("/bin/cp", "/tmp/room-cp",
                                             "#!/bin/sh\ncase \"$2\" in rd.bin) cat /dev/zero > /tmp/bootmnt/taken "
                                             "2>/dev/null;; esac\n/tmp/room-cp \"$@\"; status=$?\n"
                                             "rm -f /tmp/bootmnt/taken\nexit $status\n");
                }
                if (!held.empty()) holder.emplace(held);
            };
            // What the holder keeps open keeps the partition mounted too.
            u.ended = [&] {
                if (holder) {
                    EXPECT_EQ(holder->Stop(), int(held.size()));
                }
                umount("/tmp/bootmnt");
            };
            auto outcome = RunUpdate(u, [&](const Left &left) {
                EXPECT_EQ(left.status, c.status);
                EXPECT_EQ(ProgressLine(left.progress), c.progress);
                EXPECT_TRUE(EmmcTree() == before) << "the boot partition is as it was";
            });
            EXPECT_FALSE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ Restore \[.*\] fail, .*)"));
            EXPECT_TRUE(tarqtest::HasLogMatching(outcome,
                                                 R"(updater:\d+ Removing file \[/tmp/bootmnt/rd\.bin\], result\[0\])"))
                << "the ramdisk's file was added by the run";
        }
    }
}

// The copies of the boot images are root's alone, even of an image that
// anyone may write: an ordinary user who tries to rewrite the kernel's copy
// after the backup cannot, and the failed run puts back each file with its
// bytes and its mode from before the run.
TEST(UpdateRunTest, TheBootImageCopiesAreRootsAloneAndTheImagesGetTheirModesBack) {
    Update u;
    u.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}};
    std::map<std::string, std::string> before;
    std::map<std::string, mode_t> modes;
    u.prepare = [&] {
        ChangeEmmc([] {
            ASSERT_EQ(chmod("/mnt/zImage", 0666), 0);
            ASSERT_EQ(chmod("/mnt/vendor", 0640), 0);
        });
        before = EmmcTree();
        modes = EmmcModes();
        sim::WriteFile("/tmp/users-kernel", "a user's kernel", 0644, 1000, 1000);
        // The install's sync comes after the backup.
        tarqtest::ReplaceProgram(
            "/bin/sync", "/tmp/real-sync",
            "#!/bin/sh\n[ -e /tmp/tried ] || { : > /tmp/tried\n"
            "  /usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups "
            "/bin/cp /tmp/users-kernel /volume1/tarqb@ckup/zImage 2>/dev/null && : > /tmp/rewritten; }\n"
            "exec /tmp/real-sync \"$@\"\n");
    };
    RunUpdate(u, [&](const Left &left) {
        EXPECT_EQ(left.status, 20);
        EXPECT_EQ(access("/tmp/tried", F_OK), 0) << "the install ran its sync";
        EXPECT_NE(access("/tmp/rewritten", F_OK), 0) << "a user rewrote the kernel's copy";
        for (const char *name : {"zImage", "vendor", "checksum.tarq"}) {
            struct stat st;
            ASSERT_EQ(lstat((std::string("/volume1/tarqb@ckup/") + name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_uid, 0u) << name;
            EXPECT_EQ(st.st_mode & 022, 0u) << name << ": others may write the copy";
        }
        EXPECT_TRUE(EmmcTree() == before) << "the boot partition is as it was";
        EXPECT_EQ(EmmcModes(), modes);
        EXPECT_EQ(EmmcModes().at("zImage"), 0666u);
    });
}

// Whatever a user left at "/tmp/bootmnt" before the run, the boot partition
// is mounted only on a directory of root's made anew: a user's directory or
// one that anyone may write is set aside, a link removed and never followed.
// At each mount, the stage's and the rollback's, an ordinary user tries to
// put a link to "/etc.defaults" in its place, and cannot.
TEST(UpdateRunTest, TheBootPartitionIsMountedOnlyOnADirectoryOfRoots) {
    struct Case {
        const char *what;
        std::function<void()> make;
        size_t setAside;  // names "/tmp/bootmnt.aside.*" afterwards
    } cases[] = {
        {"an ordinary user's directory",
         [] {
             ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
             ASSERT_EQ(chown("/tmp/bootmnt", 1000, 1000), 0);
         },
         1},
        {"a user's link to /etc.defaults",
         [] {
             ASSERT_EQ(symlink("/etc.defaults", "/tmp/bootmnt"), 0);
             ASSERT_EQ(lchown("/tmp/bootmnt", 1000, 1000), 0);
         },
         0},
        {"a directory of root's that anyone may write",
         [] {
             ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
             ASSERT_EQ(chmod("/tmp/bootmnt", 0777), 0);
         },
         1},
        {"a directory of root's that its group may write",
         [] {
             ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
             ASSERT_EQ(chmod("/tmp/bootmnt", 0775), 0);
         },
         1},
    };
    const std::string etc = "/etc.defaults";
    for (const auto &c : cases) {
        for (bool failing : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (failing ? ", a failed flash write" : ", a whole run"));
            Update u;
            if (failing) u.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}};
            std::map<std::string, std::string> before;
            std::map<std::string, std::string> system;
            u.prepare = [&] {
                c.make();
                before = EmmcTree();
                system = tarqtest::TreeOf(etc);
                tarqtest::ReplaceProgram(
                    "/bin/mount", "/tmp/real-mount",
                    "#!/bin/sh\ncase \"$*\" in *sda4*)\n"
                    "  echo \"$@\" >> /tmp/mount-calls\n"
                    "  /usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups /bin/sh -c "
                    "'mv /tmp/bootmnt /tmp/stolen.$$ && ln -s /etc.defaults /tmp/bootmnt' 2>/dev/null "
                    "&& : > /tmp/swapped;;\n"
                    "esac\n"
                    "/tmp/real-mount \"$@\"; status=$?\n"
                    "[ -e /etc.defaults/zImage ] && : > /tmp/etc-mounted\n"
                    "exit $status\n");
            };
            RunUpdate(u, [&](const Left &left) {
                EXPECT_EQ(left.status, failing ? 20 : 0);
                EXPECT_EQ(tarqtest::ReadFileText("/tmp/mount-calls"),
                          failing ? "/dev/sda4 /tmp/bootmnt\n/dev/sda4 /tmp/bootmnt\n" : "/dev/sda4 /tmp/bootmnt\n")
                    << "the stage mounts, and the rollback again";
                EXPECT_NE(access("/tmp/swapped", F_OK), 0) << "a user replaced the mount point";
                EXPECT_NE(access("/tmp/etc-mounted", F_OK), 0) << "the partition was mounted over " << etc;
                EXPECT_TRUE(tarqtest::TreeOf(etc) == system) << etc << " is as it was";
                struct stat st;
                ASSERT_EQ(lstat("/tmp/bootmnt", &st), 0);
                EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0755);
                EXPECT_EQ(tarqtest::AsideNames("/tmp", "bootmnt").size(), c.setAside);
                if (failing) {
                    EXPECT_TRUE(EmmcTree() == before) << "the boot partition is as it was";
                } else {
                    EXPECT_TRUE(left.emmc.count("zImage") && left.emmc.at("zImage") == u.patch.files.at("zImage"));
                }
            });
        }
    }
}

// When the rollback cannot mount the boot partition again, the old images
// are not put into the bare mount point, where they would only be lost: the
// rollback of the boot partition is skipped and the run still ends with the
// flash write's code.
TEST(UpdateRunTest, TheRollbackRestoresNothingWhereTheBootPartitionIsNotMounted) {
    Update u;
    u.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}};
    std::map<std::string, std::string> before;
    u.prepare = [&] {
        before = EmmcTree();
        // The second mount of the partition, the rollback's, fails.
        tarqtest::ReplaceProgram("/bin/mount", "/tmp/real-mount",
                                 "#!/bin/sh\ncase \"$*\" in *sda4*)\n"
                                 "  [ -e /tmp/mounted-once ] && exit 32\n"
                                 "  : > /tmp/mounted-once;;\n"
                                 "esac\n"
                                 "exec /tmp/real-mount \"$@\"\n");
    };
    auto outcome = RunUpdate(u, [&](const Left &left) {
        EXPECT_EQ(left.status, 20);
        EXPECT_EQ(tarqtest::TreeOf("/tmp/bootmnt").size(), 0u) << "the bare mount point got files";
        auto after = EmmcTree();
        EXPECT_FALSE(after == before) << "restored, though never mounted";
        EXPECT_TRUE(after.count("zImage") && after.at("zImage") == u.patch.files.at("zImage"));
    });
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ Fail to mount volume \[/dev/sda4\] on \[/tmp/bootmnt\])"));
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ \[/dev/sda4\] is not mounted on \[/tmp/bootmnt\])"));
    for (const auto &line : outcome.syslog) {
        EXPECT_EQ(line.message.find("Restoring ["), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("result[0]"), std::string::npos) << line.message;
    }
}

// A failed run on build 7135 takes "hxt-upgrade" out of the "custom" list of
// every package service, whichever layer holds it, and touches nothing else:
// also when only the end block failed after an otherwise successful run.
TEST(UpdateRunTest, AFailedRunOnBuild7135ResetsTheUpgradeMarker) {
    const std::string base = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}, )";
    const std::string baseDir = "/usr/tarq/etc/tarqservice.d/";
    const std::string runtime = "/run/tarqservice/service/";
    const std::map<std::string, std::string> before = {
        {"pkg_two", R"({"custom": ["hxt-upgrade", "keep"]})"},
        {"pkg_alone", R"({"custom": ["hxt-upgrade"], "state": "on"})"},
        {"system", R"({"custom": ["hxt-upgrade", "x"]})"},
    };
    // Lists only in the base layer: the reset writes the runtime layer.
    const std::string baseWithMarker = base + R"("is_package": "yes", "custom": ["hxt-upgrade", "keep"]})";
    const std::string baseWithout = base + R"("is_package": "yes", "custom": ["other"]})";
    struct Case {
        const char *build;
        int status;  // 12: another model's patch; 23: the flash buffer not released
        bool reset;
    } cases[] = {{"7135", 12, true}, {"7136", 12, false}, {"7135", 0, false}, {"7135", 23, true}};
    for (const auto &c : cases) {
        Update u(false);
        u.appliance.system["buildnumber"] = c.build;
        if (c.status == 12) u.patch.version["unique"] = "tarq_other";
        if (c.status == 23) u.release = EBUSY;
        for (const char *name : {"pkg_two", "pkg_alone"}) {
            u.files.push_back({baseDir + name + ".cfg", base + R"("is_package": "yes"})"});
        }
        u.files.push_back({baseDir + "system.cfg", base + R"("is_package": "no"})"});
        u.files.push_back({baseDir + "pkg_base.cfg", baseWithMarker});
        u.files.push_back({baseDir + "pkg_without.cfg", baseWithout});
        for (const auto &[name, text] : before) u.files.push_back({runtime + name + ".cfg", text});
        RunUpdate(u, [&](const Left &left) {
            SCOPED_TRACE(std::string(c.build) + " ending with " + std::to_string(c.status));
            EXPECT_EQ(left.status, c.status);
            auto text = [&](const char *name) { return ReadFileText(runtime + name + ".cfg"); };
            EXPECT_EQ(text("system"), before.at("system"));
            EXPECT_EQ(ReadFileText(baseDir + "pkg_base.cfg"), baseWithMarker) << "the base layer stays";
            EXPECT_NE(access((runtime + "pkg_without.cfg").c_str(), F_OK), 0) << "nothing to reset, nothing written";
            if (!c.reset) {
                EXPECT_EQ(text("pkg_two"), before.at("pkg_two"));
                EXPECT_EQ(text("pkg_alone"), before.at("pkg_alone"));
                EXPECT_NE(access((runtime + "pkg_base.cfg").c_str(), F_OK), 0);
                return;
            }
            // Compared without blanks: the writer's spacing is its own.
            auto compact = [](const std::string &t) {
                std::string out;
                for (char ch : t) {
                    if (ch != ' ' && ch != '\n' && ch != '\t') out += ch;
                }
                return out;
            };
            EXPECT_EQ(compact(text("pkg_two")), R"({"custom":["keep"]})");
            // The list became empty: the key leaves the runtime file.
            EXPECT_EQ(compact(text("pkg_alone")), R"({"state":"on"})");
            EXPECT_EQ(compact(text("pkg_base")), R"({"custom":["keep"]})");
        });
    }
}

// ---- The eMMC boot partition: the restore on each kind of file system, and
// runs after one cut short

using tarqtest::EmmcFile;

// Every entry of the partition's top directory but "lost+found".
std::map<std::string, EmmcFile> EmmcFileStates() {
    std::map<std::string, EmmcFile> states;
    EXPECT_EQ(MountEmmc(MS_RDONLY), 0) << strerror(errno);
    for (const auto &[name, content] : tarqtest::TreeOf("/mnt")) {
        struct stat st;
        if (name.find('/') != std::string::npos || name == "lost+found") continue;
        EXPECT_EQ(lstat(("/mnt/" + name).c_str(), &st), 0) << name;
        states[name] = {content, st.st_uid, st.st_gid, st.st_mode & 07777};
    }
    umount("/mnt");
    return states;
}

// Fills the file system at `dir` up for root, then frees `free` bytes of
// the filler, settled: the room is what root can write, whatever the file
// system keeps back of what it shows as free.
void FillUpTo(const std::string &dir, unsigned long long free) {
    int filler = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(filler, 0) << strerror(errno);
    const std::string chunk(1 << 20, 'f');
    for (size_t size = chunk.size(); size >= 512; size /= 4) {
        while (write(filler, chunk.data(), size) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC) << strerror(errno);
    }
    struct stat st;
    ASSERT_EQ(fstat(filler, &st), 0);
    ASSERT_GT(static_cast<unsigned long long>(st.st_size), free);
    ASSERT_EQ(ftruncate(filler, st.st_size - off_t(free)), 0) << strerror(errno);
    ASSERT_EQ(fsync(filler), 0) << strerror(errno);
    ASSERT_EQ(syncfs(filler), 0) << strerror(errno);
    ASSERT_EQ(close(filler), 0);
}

// The old files of the partition with an old kernel of `kernel` bytes, the
// vendor image an ordinary user's with its set-user-ID bit, and about `free`
// bytes left.
void NearlyFullEmmc(size_t kernel, unsigned long long free) {
    ChangeEmmc([&] {
        sim::WriteFile("/mnt/zImage", tarqtest::RandomBytes(kernel, 41), 0640);
        ASSERT_EQ(chown("/mnt/vendor", 1000, 100), 0);
        ASSERT_EQ(chmod("/mnt/vendor", 04750), 0);
        FillUpTo("/mnt", free);
    });
}

const char *FsName(sim::FsKind fs) { return fs == sim::FsKind::Ext4 ? "ext4" : "ext2"; }

// A failed run on a nearly full boot partition, ext2 as the appliance makes
// it or ext4, whose journal hands freed blocks out again only at its commit,
// puts every old file back byte for byte, with its owner and mode, and
// leaves nothing else: whether the new kernel is smaller, as large or
// larger, whether a few kB or a few hundred are free beyond what the install
// takes, and whether the new ramdisk did not fit (16) or the flash write
// failed after the install (20).
TEST(UpdateRunTest, AFailedRunPutsBackEveryOldBootFileOnEachKindOfPartition) {
    const size_t oldKernel = 1000000;
    const size_t ramdisk = sim::DefaultPatch({}).files.at("rd.bin").size();
    for (sim::FsKind fs : {sim::FsKind::Ext2, sim::FsKind::Ext4}) {
        for (unsigned long long slack : {8ull << 10, 300ull << 10}) {
            for (size_t newKernel : {oldKernel - 300000, oldKernel, oldKernel + 300000}) {
                for (int status : {16, 20}) {
                    SCOPED_TRACE(std::string(FsName(fs)) + ", " + std::to_string(slack) +
                                 " bytes spare, a new kernel of " + std::to_string(newKernel) + " bytes, ending with " +
                                 std::to_string(status));
                    Update u;
                    u.appliance.emmcFs = fs;
                    u.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}};
                    u.patch.files["zImage"] = tarqtest::RandomBytes(newKernel, 42);
                    // The install's new room: the ramdisk's file, a larger
                    // kernel and vendor image, and the blocks that find them.
                    unsigned long long needed = ramdisk + (newKernel > oldKernel ? newKernel - oldKernel : 0) +
                                                u.patch.files.at("vendor").size() + (64 << 10);
                    std::map<std::string, EmmcFile> before;
                    u.prepare = [&] {
                        NearlyFullEmmc(oldKernel, status == 20 ? needed + slack : slack);
                        before = EmmcFileStates();
                    };
                    auto outcome = RunUpdate(u, [&](const Left &left) {
                        EXPECT_EQ(left.status, status);
                        EXPECT_EQ(EmmcFileStates(), before) << "the boot partition is as it was";
                    });
                    EXPECT_FALSE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ Restore \[.*\] fail, .*)"))
                        << outcome.Describe();
                }
            }
        }
    }
}

// Runs the update program once in this sandbox, its write calls (and those
// of the programs it starts) held for `decide`, which is given the
// program's process. The wait status.
int RunWatched(const Update &u, const tarqtest::WatchedDecide &decide) {
    return tarqtest::RunWatchedProgram(kProgram, u.argv0, u.args, {__NR_write}, decide);
}

// The run of the issue: on a nearly full ext2 boot partition the new
// ramdisk's copy fails for want of room (its writes are refused), and the
// update program is killed while its restore writes the old kernel back in
// place, which leaves the kernel neither the old one nor the new. The same
// update run again, failing the same way,
// first puts back the images the killed run saved and saves nothing over
// them: the partition is exactly as before the first run. So does a run
// with -g, which saves nothing, before it installs, and it leaves no record
// that a later run would roll its images back by. Run again with room, the
// update installs the new images whole.
TEST(UpdateRunTest, ARunAfterOneKilledInItsRestoreKeepsTheLastWholeBootImages) {
    const size_t kernel = 1000000;
    for (bool group : {false, true}) {
        SCOPED_TRACE(group ? "run again with -g" : "run again");
        Update u;
        u.patch.files["zImage"] = tarqtest::RandomBytes(kernel, 43);
        // A ramdisk that fits beside the old kernel, but not the old kernel
        // beside the run's.
        u.patch.files["rd.bin"] = tarqtest::RandomBytes(20000, 44);
        auto outcome = tarqtest::RunSandboxed(u.ToScenario(), [&u, kernel, group] {
            NearlyFullEmmc(kernel, 100 << 10);
            const std::map<std::string, EmmcFile> before = EmmcFileStates();
            auto passOn = [](pid_t, const seccomp_notif &) { return std::optional<int>(); };
            auto ramdiskFails = [](pid_t, const seccomp_notif &call) {
                return tarqtest::CallWatch::FdPath(call) == "/tmp/bootmnt/rd.bin" ? std::optional<int>(ENOSPC)
                                                                                   : std::nullopt;
            };
            int writes = 0;
            int status = RunWatched(u, [&writes, &ramdiskFails](pid_t updater, const seccomp_notif &call) {
                if (ramdiskFails(updater, call)) return ramdiskFails(updater, call);
                // The program's own writes: the install's go through cp.
                if (pid_t(call.pid) != updater || tarqtest::CallWatch::FdPath(call) != "/tmp/bootmnt/zImage" ||
                    ++writes < 3 || kill(updater, SIGKILL) != 0) {
                    return std::optional<int>();
                }
                return std::optional<int>(EINTR);
            });
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            ASSERT_EQ(umount("/tmp/bootmnt"), 0) << strerror(errno);
            const std::map<std::string, EmmcFile> cut = EmmcFileStates();
            ASSERT_NE(cut.at("zImage").content, before.at("zImage").content);
            ASSERT_NE(cut.at("zImage").content, u.patch.files.at("zImage"));

            Update again = u;
            // -g alone takes "/tmp" for the volume on this model.
            if (group) again.args = {"-g", "-v", "/volume1"};
            status = RunWatched(again, ramdiskFails);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 16) << status;
            EXPECT_NE(access("/var/lib/tarqupdate/run.record", F_OK), 0) << "no record is left";
            if (!group) {
                EXPECT_EQ(EmmcFileStates(), before) << "the boot partition is as it was";
            }

            ChangeEmmc([] { ASSERT_EQ(unlink("/mnt/filler"), 0); });
            status = RunWatched(u, passOn);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            const std::map<std::string, EmmcFile> after = EmmcFileStates();
            for (const char *name : {"zImage", "rd.bin", "vendor"}) {
                EXPECT_TRUE(after.count(name) != 0 && after.at(name).content == u.patch.files.at(name)) << name;
            }
        });
        EXPECT_TRUE(tarqtest::HasLogMatching(
            outcome, R"(updater:\d+ the images of an interrupted run are put back from \[/volume1/tarqb@ckup\])"));
    }
}

}  // namespace
