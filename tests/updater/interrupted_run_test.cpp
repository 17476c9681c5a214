// Update runs of the real program killed while they write the boot flash or
// put it back, and the runs of the same update after them, as a user starts
// them: one that fails leaves the flash exactly as it was before the first
// run, one that succeeds writes the new images whole.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appliance.h"
#include "call_watch.h"
#include "patch.h"
#include "sandbox_test.h"
#include "sandbox_util.h"
#include "tarqsdk/checksum.h"
#include "seccomp_filter.h"
#include "tarqsdk/mtd.h"
#include "test_util.h"
#include "watched_run.h"

namespace {

constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr char kProgram[] = "/volume1/upd@te/updater";
constexpr char kBackup[] = "/volume1/upd@te/b@ckup";
constexpr char kRecord[] = "/var/lib/tarqupdate/run.record";
constexpr char kPutBack[] =
    R"(UPDTFlashRecoverInterrupted\(\d+\): the boot flash of an interrupted run is put back from \[/volume1/upd@te/b@ckup\])";

enum class Call { Write, Erase, Resize, FisEntry, Exec, Unlink, Rename };

// The n-th call of a kind on one target in a run, counted from 1 over the
// program and the commands it starts: for Write and the MTD requests the
// file the descriptor names, for Exec the program with its second argument
// ("/bin/rm <dir>"), for Unlink the name removed and for Rename the new name,
// as the call gives them. With `after`, only the calls after the first one
// on that target count.
struct At {
    const char *target;
    Call call;
    int n;
    const char *after = nullptr;
};

// How one run of the update goes.
struct Attempt {
    std::optional<At> cut;  // the program and its commands are killed just before this call
    bool badStaging = false;  // the patch's system archive is no xz data: the staging fails (26)
    bool failWrite = false;   // the program's own writes to "/dev/mtd1" fail: the flash write fails (20)
    bool group = false;       // -g
    bool noFlash = false;     // the patch has "noflashupdate"
    bool badKernel = false;   // the patch's kernel does not match its checksum line: the eMMC stage fails (21)
    const char *dir = kPatchDir;  // the patch directory the program is started from
    int exit = -1;                // the exit status expected, where -1 leaves it to the fields above
};

const std::vector<long> kWatched = {
    __NR_write, __NR_writev, __NR_pwrite64, __NR_ioctl, __NR_execve, __NR_unlinkat, __NR_renameat,
#ifdef __NR_renameat2
    __NR_renameat2,
#endif
#ifdef __NR_rename
    __NR_rename,
#endif
#ifdef __NR_unlink
    __NR_unlink,
#endif
};

sim::Appliance TheAppliance(bool emmc = false) {
    sim::Appliance appliance;
    appliance.emmcBoot = emmc;
    appliance.updateDir = kPatchDir;
    appliance.volumes = {{"/volume1", 256ull << 20}};
    appliance.blockDevices.push_back({"/dev/sda1", 32ull << 20, sim::FsKind::Ext4});
    // The patch builder writes "VERSION" with the other files.
    appliance.hasPatchVersion = false;
    return appliance;
}

sim::Patch ThePatch(bool badStaging, bool emmc = false) {
    sim::Patch patch = sim::DefaultPatch(TheAppliance().patch);
    patch.dir = kPatchDir;
    patch.program = UPDATER_PROGRAM;
    if (badStaging) patch.files["hda1.tgz"] = "not xz data";
    // The boot partition's ramdisk is checked under its own name, which no
    // image of the patch replaces: the patch lists it as it is.
    if (emmc) patch.files["rd.gz"] = sim::OldBootImages().at("rd.gz");
    return patch;
}

// The device a descriptor of the calling process names.
std::string DeviceOf(pid_t pid, uint64_t fd) {
    char target[64];
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? "" : std::string(target, size_t(n));
}

// The program an exec starts and its second argument, read from the
// caller's memory: the program is built for the tests' own architecture.
std::string ExecTarget(const seccomp_notif &req) {
    uintptr_t argv[3] = {};
    iovec local{argv, sizeof argv};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the caller's memory, as the kernel hands it on
    iovec remote{reinterpret_cast<void *>(uintptr_t(req.data.args[1])), sizeof argv};
    if (process_vm_readv(pid_t(req.pid), &local, 1, &remote, 1, 0) != ssize_t(sizeof argv) || argv[1] == 0) return "";
    seccomp_notif second = req;
    second.data.args[5] = argv[2];
    return tarqtest::CallWatch::ReadString(req, 0) + " " + tarqtest::CallWatch::ReadString(second, 5);
}

std::optional<Call> CallOf(const seccomp_notif &req) {
    const int nr = req.data.nr;
    if (nr == __NR_execve) return Call::Exec;
    if (nr == __NR_unlinkat) return Call::Unlink;
    if (nr == __NR_renameat) return Call::Rename;
#ifdef __NR_renameat2
    if (nr == __NR_renameat2) return Call::Rename;
#endif
#ifdef __NR_rename
    if (nr == __NR_rename) return Call::Rename;
#endif
#ifdef __NR_unlink
    if (nr == __NR_unlink) return Call::Unlink;
#endif
    if (nr != __NR_ioctl) return Call::Write;
    switch (uint32_t(req.data.args[1])) {
        case MEMERASE: return Call::Erase;
        case MTD_REQ_PARTITION_SIZE: return Call::Resize;
        case MTD_REQ_FIS_ENTRY: return Call::FisEntry;
        default: return std::nullopt;
    }
}

// The name a call of `kind` acts on, as At counts it.
std::string TargetOf(const seccomp_notif &req, Call kind) {
    using tarqtest::CallWatch;
    const int nr = req.data.nr;
    switch (kind) {
        case Call::Exec: return ExecTarget(req);
        case Call::Unlink: return CallWatch::ReadString(req, nr == __NR_unlinkat ? 1 : 0);
        case Call::Rename: {
#ifdef __NR_rename
            if (nr == __NR_rename) return CallWatch::ReadString(req, 1);
#endif
            return CallWatch::ReadString(req, 3);
        }
        default: return DeviceOf(pid_t(req.pid), req.data.args[0]);
    }
}

// Runs the program as a user would, under a watch that carries out `run`.
// Its wait status.
int RunProgram(const Attempt &run) {
    std::map<std::pair<std::string, Call>, int> counts;
    bool counting = !run.cut || run.cut->after == nullptr;
    const std::string program = std::string(run.dir) + "/updater";
    return tarqtest::RunWatchedProgram(
        program, program, run.group ? std::vector<std::string>{"-g"} : std::vector<std::string>{}, kWatched,
        [&](pid_t child, const seccomp_notif &req) -> std::optional<int> {
            std::optional<Call> call = CallOf(req);
            if (!call) return std::nullopt;
            std::string target = TargetOf(req, *call);
            if (!counting && target == run.cut->after) counting = true;
            int n = counting ? ++counts[{target, *call}] : 0;
            if (run.cut && target == run.cut->target && *call == run.cut->call && n == run.cut->n) {
                kill(-child, SIGKILL);
                return EIO;  // never made, whenever the kill lands
            }
            if (run.failWrite && target == "/dev/mtd1" && *call == Call::Write && pid_t(req.pid) == child) return EIO;
            return std::nullopt;
        });
}

// The files by which a patch whose staging fails differs from the good one:
// the system archive and the checksum file that lists it.
std::vector<sim::FileSpec> StagingFiles(bool badStaging, bool emmc) {
    std::vector<sim::FileSpec> files;
    for (auto &file : sim::BuildPatch(ThePatch(badStaging, emmc))) {
        if (file.path == std::string(kPatchDir) + "/hda1.tgz" || file.path == std::string(kPatchDir) + "/checksum.tarq") {
            files.push_back(file);
        }
    }
    return files;
}

int ExitOf(const Attempt &run) {
    if (run.cut) return -1;
    if (run.exit >= 0) return run.exit;
    return run.badStaging ? 26 : run.failWrite ? 20 : 0;
}

// Runs the update once per entry of `runs` in one appliance (an eMMC-boot
// model with `emmc`); `between` runs inside it after each, `first` before
// the first.
sim::Outcome RunAll(const std::vector<Attempt> &runs, const std::function<void(size_t)> &between = {},
                    bool emmc = false, const std::function<void()> &first = {}) {
    sim::Scenario scenario = TheAppliance(emmc).ToScenario();
    for (auto &file : sim::BuildPatch(ThePatch(false, emmc))) scenario.files.push_back(file);
    const std::vector<sim::FileSpec> staging[] = {StagingFiles(false, emmc), StagingFiles(true, emmc)};
    return tarqtest::RunSandboxed(scenario, [&] {
        if (first) first();
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE("run " + std::to_string(i + 1));
            for (const auto &file : staging[runs[i].badStaging ? 1 : 0]) sim::WriteFile(file.path, file.content, file.mode);
            const std::string noFlash = std::string(kPatchDir) + "/noflashupdate";
            if (runs[i].noFlash) {
                sim::WriteFile(noFlash, "");
            } else if (access(noFlash.c_str(), F_OK) == 0) {
                ASSERT_EQ(unlink(noFlash.c_str()), 0);
            }
            int status = RunProgram(runs[i]);
            if (runs[i].cut) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not cut: " << status;
                if (runs[i].cut->call != Call::Exec) {
                    EXPECT_EQ(access(kRecord, F_OK), 0) << "a cut run leaves its record";
                }
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ExitOf(runs[i])) << status;
            }
            if (between) between(i);
        }
    });
}

const sim::Flash &TheFlash() {
    static const sim::Flash flash = *TheAppliance().flash;
    return flash;
}

void ExpectFlashAsBefore(const sim::Outcome &outcome) {
    ASSERT_TRUE(outcome.flash.Present());
    EXPECT_TRUE(outcome.flash.chip == sim::FlashChipImage(TheFlash())) << "the chip differs from before the first run";
    EXPECT_EQ(sim::ReadFisDirectory(outcome.flash.chip, TheFlash()),
              sim::ReadFisDirectory(sim::FlashChipImage(TheFlash()), TheFlash()));
    std::vector<sim::FlashState::Window> windows;
    uint32_t offset = 0;
    for (const auto &p : TheFlash().partitions) {
        windows.push_back({offset, p.size});
        offset += p.size;
    }
    EXPECT_EQ(outcome.flash.windows, windows);
}

// The images of the patch, each in its partition and described by its
// entry, as the program wrote and read them back.
void ExpectNewImages(const sim::Outcome &outcome) {
    ASSERT_TRUE(outcome.flash.Present());
    const auto files = ThePatch(false).files;
    const auto fis = sim::ReadFisDirectory(outcome.flash.chip, TheFlash());
    ASSERT_EQ(fis.size(), 6u);
    const char *images[] = {"RedBoot.msys", "zImage", "rd.bin", "vendor"};
    for (size_t d = 0; d < 4; ++d) {
        const std::string &image = files.at(images[d]);
        EXPECT_TRUE(outcome.flash.Partition(int(d)).substr(0, image.size()) == image) << images[d];
        EXPECT_EQ(fis[d].dataLength, image.size()) << images[d];
    }
}

// zImage's image goes to "/dev/mtd1" in this many writes of 16 KiB.
int KernelWrites() { return int(ThePatch(false).files.at("zImage").size() / 16384); }

struct Case {
    const char *what;
    std::vector<Attempt> cut;  // the runs killed first
    Attempt failing;           // how the same update then fails
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.what; }

std::vector<Case> Cases() {
    const Attempt staging{std::nullopt, true};
    const Attempt write{std::nullopt, false, true};
    return {
        {"mid-erase of the kernel", {{At{"/dev/mtd1", Call::Erase, 2}}}, staging},
        // The run the issue tells of: 32 KiB of the kernel written.
        {"at the third write of the kernel", {{At{"/dev/mtd1", Call::Write, 3}}}, staging},
        {"at the third write of the kernel, failing in the write", {{At{"/dev/mtd1", Call::Write, 3}}}, write},
        {"the kernel written, its entry not yet", {{At{"/dev/mtd5", Call::FisEntry, 2}}}, staging},
        {"between the kernel and the ramdisk", {{At{"/dev/mtd2", Call::Resize, 1}}}, write},
        {"mid-write of the ramdisk", {{At{"/dev/mtd2", Call::Write, 40}}}, staging},
        {"in the rollback of a failed staging",
         {{At{"/dev/mtd1", Call::Write, KernelWrites() + 3}, true}}, staging},
        {"in the putting back of the run before",
         {{At{"/dev/mtd1", Call::Write, 3}}, {At{"/dev/mtd1", Call::Write, 2}}}, write},
        // The directory's own partition erased and not yet written again.
        {"in the putting back of the directory",
         {{At{"/dev/mtd5", Call::FisEntry, 2}}, {At{"/dev/mtd5", Call::Write, 1}}}, staging},
    };
}

class InterruptedRunTest : public testing::TestWithParam<Case> {};

TEST_P(InterruptedRunTest, TheNextFailedRunLeavesTheFlashAsBeforeTheFirst) {
    const Case &c = GetParam();
    std::vector<Attempt> runs = c.cut;
    runs.push_back(c.failing);
    auto outcome = RunAll(runs, [&](size_t i) {
        if (i + 1 == runs.size()) {
            EXPECT_NE(access(kBackup, F_OK), 0) << "a whole rollback removes the backup";
        }
    });
    ExpectFlashAsBefore(outcome);
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, kPutBack));
}

TEST_P(InterruptedRunTest, TheNextRunWritesTheNewImagesWhole) {
    const Case &c = GetParam();
    std::vector<Attempt> runs = c.cut;
    runs.push_back(Attempt{});
    auto outcome = RunAll(runs, [&](size_t i) {
        if (i + 1 == runs.size()) {
            EXPECT_NE(access(kBackup, F_OK), 0) << "the backup is removed";
        }
    });
    ExpectNewImages(outcome);
}

INSTANTIATE_TEST_SUITE_P(CutAt, InterruptedRunTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case> &info) {
                             std::string name = info.param.what;
                             for (auto &ch : name) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// A group update takes no backup of its own, but first puts back the flash
// of a run cut short before it: here that run's recovery left the directory
// erased, which the group update could not even read.
TEST(InterruptedRunTest, AGroupUpdatePutsBackARunCutShortFirst) {
    Attempt group;
    group.group = true;
    auto outcome = RunAll({{At{"/dev/mtd5", Call::FisEntry, 2}}, {At{"/dev/mtd5", Call::Write, 1}}, group});
    ExpectNewImages(outcome);
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, kPutBack));
}

// A run that succeeded ends its record before it removes its backup: cut
// just as it starts the removal, it leaves no record, and the next run puts
// nothing back over the new images. That run, failing, rolls back to them.
TEST(InterruptedRunTest, ARunCutInTheRemovalOfItsBackupAfterSuccessLeavesNoRecord) {
    const std::string removal = std::string("/bin/rm ") + kBackup;
    // The first such start is the backup's emptying, before the write.
    auto outcome = RunAll({{At{removal.c_str(), Call::Exec, 2}}, {std::nullopt, true}}, [](size_t i) {
        if (i == 0) {
            EXPECT_NE(access(kRecord, F_OK), 0) << "no record is left";
            EXPECT_EQ(access((std::string(kBackup) + "/mtd_zImage").c_str(), F_OK), 0) << "cut before the removal";
        }
    });
    ExpectNewImages(outcome);
    EXPECT_FALSE(tarqtest::HasLogMatching(outcome, kPutBack));
}

// A run that skips the flash stage puts back the flash of a run cut short
// first all the same, and ends with no record left.
TEST(InterruptedRunTest, ARunWithoutFlashUpdatePutsBackTheFlashOfARunCutShort) {
    Attempt skipping;
    skipping.noFlash = true;
    auto outcome = RunAll({{At{"/dev/mtd1", Call::Write, 3}}, skipping}, [](size_t i) {
        if (i == 1) {
            EXPECT_NE(access(kRecord, F_OK), 0) << "the record ends";
        }
    });
    ExpectFlashAsBefore(outcome);
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, kPutBack));
}

// A file's bytes as a line shows them: its size and a hash.
std::string Described(const std::string &content) {
    return std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(content));
}

// The backups of a run cut in its flash write take room on the volume, and
// may leave too little for the next run's analysis: that run puts the flash
// back first, before the analysis refuses the patch (16).
TEST(InterruptedRunTest, ARunThatRefusesThePatchForWantOfRoomPutsBackTheFlashFirst) {
    Attempt refused;
    refused.exit = 16;
    auto outcome = RunAll({{At{"/dev/mtd1", Call::Write, 3}}, refused}, [](size_t i) {
        if (i == 0) {
            struct statvfs fs;
            ASSERT_EQ(statvfs("/volume1", &fs), 0);
            int fd = open("/volume1/filler", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(fallocate(fd, 0, 0, off_t(fs.f_bavail * fs.f_frsize) - (64 << 10)), 0) << strerror(errno);
            close(fd);
        } else {
            EXPECT_NE(access(kRecord, F_OK), 0) << "the record ends";
        }
    });
    ExpectFlashAsBefore(outcome);
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, kPutBack));
}

// The eMMC boot partition's files, read with it mounted read-only: for each
// its size and a hash of its bytes, which a difference shows in a line.
std::map<std::string, std::string> EmmcFiles() {
    EXPECT_EQ(mkdir("/mnt", 0755) == 0 || errno == EEXIST, true) << strerror(errno);
    EXPECT_EQ(mount("/dev/sda4", "/mnt", "ext2", MS_RDONLY, nullptr), 0) << strerror(errno);
    std::map<std::string, std::string> files;
    for (const auto &[name, content] : tarqtest::TreeOf("/mnt")) {
        if (name == "lost+found") continue;
        files[name] = Described(content);
    }
    EXPECT_EQ(umount("/mnt"), 0) << strerror(errno);
    return files;
}

// On a model that boots from eMMC the run replaces the partition's images
// before it writes the flash. Cut in the flash write, it leaves both changed
// and its record set; the same update run again and failing puts both back
// as they were before the first run, and the boot partition's images and
// the flash boot the same release again.
TEST(InterruptedRunTest, OnAnEmmcModelTheNextFailedRunLeavesTheBootPartitionAndTheFlashAsBeforeTheFirst) {
    std::map<std::string, std::string> before;
    auto outcome = RunAll(
        {{At{"/dev/mtd1", Call::Write, 3}}, {std::nullopt, true}},
        [&before](size_t i) {
            if (i == 0) {
                EXPECT_NE(EmmcFiles(), before) << "the cut run had replaced the images";
                EXPECT_EQ(access(kRecord, F_OK), 0) << "the cut run leaves its record";
            } else {
                EXPECT_EQ(EmmcFiles(), before) << "the boot partition is as before the first run";
                EXPECT_NE(access(kRecord, F_OK), 0) << "a whole restore ends the record";
            }
        },
        true, [&before] { before = EmmcFiles(); });
    ExpectFlashAsBefore(outcome);
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, kPutBack));
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ the images of an interrupted run are put back from .*)"));
}

// A record left while the system was updated by other means names another
// system: it is stale, and the next run puts nothing back. That run backs up
// the flash as the cut run left it and, failing, rolls back to just that.
TEST(InterruptedRunTest, AStaleRecordRestoresNothing) {
    sim::KeyValues updated = TheAppliance().system;
    updated["buildnumber"] = "5645";
    auto outcome = RunAll({{At{"/dev/mtd1", Call::Write, 3}}, {std::nullopt, true}}, [&updated](size_t i) {
        if (i == 0) sim::WriteFile("/etc.defaults/VERSION", sim::KeyValueText(updated));
    });
    const std::string zImage = ThePatch(false).files.at("zImage");
    EXPECT_TRUE(outcome.flash.Partition(1) == zImage.substr(0, 0x8000) + std::string(0x200000 - 0x8000, '\xff'))
        << "two writes of 16 KiB, the rest erased";
    EXPECT_TRUE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ stale record \[/var/lib/tarqupdate/run\.record\] of \[.*5644.*\]: removed)"));
    EXPECT_FALSE(tarqtest::HasLogMatching(outcome, kPutBack));
}

// ---- Whatever the next run is, after a run cut short.

// The release the boot images are on: the one before the update, the
// update's, or neither (half written, or partly of each).
enum class Release { Old, New, Mixed };

std::ostream &operator<<(std::ostream &out, Release release) {
    return out << (release == Release::Old ? "the old release" : release == Release::New ? "the new release" : "mixed");
}

Release ReleaseOf(bool old, bool fresh) { return old ? Release::Old : fresh ? Release::New : Release::Mixed; }

// The boot flash's images, as its devices show them.
Release FlashRelease() {
    const std::string chip = sim::FlashChipImage(TheFlash());
    const auto files = ThePatch(false, true).files;
    const char *images[] = {"RedBoot.msys", "zImage", "rd.bin", "vendor"};
    bool old = true;
    bool fresh = true;
    uint32_t offset = 0;
    for (size_t d = 0; d < 4; ++d) {
        const std::string now = tarqtest::ReadFileText("/dev/mtd" + std::to_string(d));
        const uint32_t size = TheFlash().partitions[d].size;
        old = old && now == chip.substr(offset, size);
        offset += size;
        const std::string &image = files.at(images[d]);
        fresh = fresh && now.compare(0, image.size(), image) == 0;
    }
    return ReleaseOf(old, fresh);
}

// The eMMC boot partition's images, against what it held before the first
// run.
Release EmmcRelease(const std::map<std::string, std::string> &before) {
    const std::map<std::string, std::string> now = EmmcFiles();
    const auto files = ThePatch(false, true).files;
    bool fresh = true;
    for (const char *name : {"zImage", "rd.bin", "vendor"}) {
        fresh = fresh && now.count(name) != 0 && now.at(name) == Described(files.at(name));
    }
    return ReleaseOf(now == before, fresh);
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

const char *const kStagedNames[] = {"TarqUpgrade.tar", "TarqUpgrade.tar.gz", "TarqUpgradePackages",
                                    "TarqUpgradeIndexdb.txz", "TarqUpgradeTarqhdpackImg.txz", "checksum.tarq"};

// The patch's archives are staged whole, in one form, with a checksum line
// that matches the system archive.
void ExpectStagedWhole() {
    const bool tar = Exists("/volume1/TarqUpgrade.tar");
    const bool tgz = Exists("/volume1/TarqUpgrade.tar.gz");
    EXPECT_NE(tar, tgz) << "one form of the system archive";
    EXPECT_EQ(TARQChecksumVerify("/volume1"), 0) << "the checksum line matches the staged archive";
    const auto files = ThePatch(false, true).files;
    if (tgz) {
        EXPECT_TRUE(tarqtest::ReadFileText("/volume1/TarqUpgrade.tar.gz") == files.at("hda1.tgz"));
    } else {
        EXPECT_TRUE(tarqtest::ReadFileText("/volume1/TarqUpgrade.tar") ==
                    sim::RunCapture({"/usr/bin/xz", "-dc", "hda1.tgz"}, kPatchDir));
    }
    EXPECT_TRUE(tarqtest::ReadFileText("/volume1/TarqUpgradeIndexdb.txz") == files.at("indexdb.txz"));
    EXPECT_TRUE(tarqtest::ReadFileText("/volume1/TarqUpgradePackages/Backup.spk") == files.at("packages/Backup.spk"));
}

// Nothing is staged, and the patch holds its archives again.
void ExpectNothingStagedAndThePatchWhole() {
    for (const char *name : kStagedNames) EXPECT_FALSE(Exists(std::string("/volume1/") + name)) << name;
    const auto files = ThePatch(false, true).files;
    for (const char *name : {"hda1.tgz", "indexdb.txz", "tarqhdpack_img.txz", "packages/Media.spk"}) {
        EXPECT_TRUE(tarqtest::ReadFileText(std::string(kPatchDir) + "/" + name) == files.at(name)) << name;
    }
}

bool TmpRootMounted() { return tarqtest::ReadFileText("/proc/mounts").find(" /tmpRoot ") != std::string::npos; }

constexpr char kAgainDir[] = "/volume1/again/upd@te";

// Where the first run is cut.
struct Cut {
    const char *what;
    Attempt run;
    bool moved = false;  // the volume has no room to decompress: the system archive is moved
};

// What runs after it, and what the boot images and the volume are left with.
struct Then {
    const char *what;
    std::vector<Attempt> runs;
    Release release;
    bool staged;  // the last run staged the patch's archives
};

struct Sequence {
    Cut cut;
    Then then;
};

void PrintTo(const Sequence &s, std::ostream *out) { *out << s.cut.what << ", then " << s.then.what; }

std::vector<Cut> Cuts() {
    Attempt restore{At{"/tmp/bootmnt/zImage", Call::Rename, 1, "/dev/mtd1"}};
    restore.failWrite = true;
    Attempt rollback{At{"/dev/mtd1", Call::Write, KernelWrites() + 3}};
    rollback.badStaging = true;
    return {
        {"in the eMMC install", {At{"/tmp/bootmnt/zImage", Call::Write, 2}}},
        {"in the eMMC restore", restore},
        {"in the flash write", {At{"/dev/mtd1", Call::Write, 3}}},
        {"in the flash rollback", rollback},
        {"as a run that ended whole ends its record", {At{"run.record", Call::Unlink, 1}}},
        {"in the decompression", {At{"/volume1/TarqUpgrade.tar", Call::Write, 2}}},
        {"after the decompression, before the checksum line", {At{"/usr/bin/cksum 3", Call::Exec, 1}}},
        {"after the move of the system archive", {At{"/usr/bin/cksum 3", Call::Exec, 1}}, true},
        {"after the move of the packages", {At{"/volume1/TarqUpgradeIndexdb.txz", Call::Rename, 1}}},
        {"in the system-migration copy", {At{"/bin/cp ./zImage", Call::Exec, 1}}},
    };
}

std::vector<Then> Thens() {
    Attempt group;
    group.group = true;
    Attempt failing;
    failing.failWrite = true;
    Attempt noFlash;
    noFlash.noFlash = true;
    Attempt badKernel;
    badKernel.badKernel = true;
    Attempt elsewhere = failing;
    elsewhere.dir = kAgainDir;
    return {
        {"a -g run and a failing run", {group, failing}, Release::New, false},
        {"a run with noflashupdate", {noFlash}, Release::Old, true},
        {"a run whose eMMC stage fails", {badKernel}, Release::Old, false},
        {"a failing run from another directory", {elsewhere}, Release::Old, false},
        {"a failing run", {failing}, Release::Old, false},
        {"the same update, succeeding", {Attempt{}}, Release::New, true},
    };
}

// Every cut followed by every kind of next run; on machines emulated whole,
// each cut by one kind in turn, so that each cut and each kind still runs.
std::vector<Sequence> Sequences() {
    std::vector<Sequence> all;
    const std::vector<Cut> cuts = Cuts();
    const std::vector<Then> thens = Thens();
    for (size_t c = 0; c < cuts.size(); ++c) {
        for (size_t t = 0; t < thens.size(); ++t) {
            if (!tarqtest::kTablesDiagonal || t == c % thens.size()) all.push_back({cuts[c], thens[t]});
        }
    }
    return all;
}

int ExitOfNext(const Attempt &run) { return run.badKernel ? 21 : ExitOf(run); }

class UnfinishedRunTest : public testing::TestWithParam<Sequence> {};

// On a model that boots from eMMC, a run is cut at a point of its eMMC
// stage, flash write, rollback, staging, system-migration copy or end, and
// another run follows, of whatever mode and from whatever directory: that
// run first puts back what the cut run changed. The eMMC boot partition and
// the flash then always boot one release, neither half written, no run
// reports success over half-written images, and a run that succeeded
// staged the system archive whole with a matching checksum line.
TEST_P(UnfinishedRunTest, LeavesTheBootImagesOnOneReleaseAndTheStagingWholeOrNone) {
    const Sequence &s = GetParam();
    sim::Patch patch = ThePatch(false, true);
    if (s.cut.moved) patch.version["indexdbextractsize"] = "1099511627776";
    sim::Scenario scenario = TheAppliance(true).ToScenario();
    for (auto &file : sim::BuildPatch(patch)) scenario.files.push_back(file);
    // Built here: the program the patch carries is read from the build.
    sim::Patch again = patch;
    again.dir = kAgainDir;
    const std::vector<sim::FileSpec> againFiles = sim::BuildPatch(again);
    sim::Patch bad = patch;
    bad.files["hda1.tgz"] = "not xz data";
    const std::vector<sim::FileSpec> goodFiles = sim::BuildPatch(patch);
    const std::vector<sim::FileSpec> badFiles = sim::BuildPatch(bad);
    auto outcome = tarqtest::RunSandboxed(scenario, [&] {
        const std::map<std::string, std::string> before = EmmcFiles();
        auto patchFiles = [](const std::vector<sim::FileSpec> &files) {
            for (auto &file : files) {
                for (const char *name : {"/hda1.tgz", "/checksum.tarq"}) {
                    if (file.path == kPatchDir + std::string(name)) sim::WriteFile(file.path, file.content, file.mode);
                }
            }
        };
        std::vector<Attempt> runs{s.cut.run};
        runs.insert(runs.end(), s.then.runs.begin(), s.then.runs.end());
        for (size_t i = 0; i < runs.size(); ++i) {
            const Attempt &run = runs[i];
            SCOPED_TRACE("run " + std::to_string(i + 1));
            if (run.badStaging) patchFiles(badFiles);
            if (i > 0 && runs[i - 1].badStaging) patchFiles(goodFiles);
            if (run.noFlash) sim::WriteFile(std::string(kPatchDir) + "/noflashupdate", "");
            if (run.badKernel) {
                std::string kernel = patch.files.at("zImage");
                kernel[kernel.size() / 2] = char(kernel[kernel.size() / 2] ^ 1);
                sim::WriteFile(std::string(kPatchDir) + "/zImage", kernel);
            }
            if (std::string(run.dir) == kAgainDir) {
                for (auto &file : againFiles) sim::WriteFile(file.path, file.content, file.mode);
            }
            int status = RunProgram(run);
            if (run.cut) {
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not cut: " << status;
                ASSERT_TRUE(Exists(kRecord)) << "a cut run leaves its record";
                continue;
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ExitOfNext(run)) << status;
            const Release emmc = EmmcRelease(before);
            const Release flash = FlashRelease();
            EXPECT_NE(emmc, Release::Mixed);
            EXPECT_EQ(flash, emmc) << "the flash boots the eMMC's release";
            EXPECT_FALSE(Exists(kRecord)) << "a run that ended whole ends the record";
            EXPECT_FALSE(TmpRootMounted());
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !run.group) ExpectStagedWhole();
        }
        EXPECT_EQ(EmmcRelease(before), s.then.release);
        if (s.then.staged) {
            ExpectStagedWhole();
        } else if (!runs.back().badKernel) {
            ExpectNothingStagedAndThePatchWhole();
        }
    });
    EXPECT_TRUE(tarqtest::HasLogMatching(
        outcome, R"(updater:\d+ the unfinished run recorded in \[/var/lib/tarqupdate/run\.record\] is put back)"));
    if (s.then.release == Release::Old) {
        ExpectFlashAsBefore(outcome);
    } else {
        ExpectNewImages(outcome);
    }
}

INSTANTIATE_TEST_SUITE_P(CutThen, UnfinishedRunTest, testing::ValuesIn(Sequences()),
                         [](const testing::TestParamInfo<Sequence> &info) {
                             std::string name = std::string(info.param.cut.what) + "__" + info.param.then.what;
                             for (auto &ch : name) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

}  // namespace
