// The room on the eMMC boot partition: the install refuses, before any
// change, a partition without room for the new images and the old ones' way
// back, and where it goes ahead a failed run puts every old file back. Whole
// runs of the real program on an eMMC-boot model, on ext2 and on ext4 made
// by an image builder; and the exact block count of ext2 files.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "appliance.h"
#include "emmc_file.h"
#include "boot_room.h"
#include "call_watch.h"
#include "patch.h"
#include "sandbox_test.h"
#include "sandbox_util.h"
#include "seccomp_filter.h"
#include "tarqsdk/checksum.h"
#include "test_util.h"

namespace {

// ---- The blocks of an ext2 file

struct Ext2Count {
    unsigned long blockSize;
    unsigned long long data;
    unsigned long long blocks;
};

// The last count of data blocks that each level of the block map holds,
// and the first that needs the next: with P pointers a block, 12 direct
// blocks, then P under the single-indirect block, P * P under the double-
// and P * P * P under the triple-indirect one.
TEST(BootRoomTest, AnExt2FileTakesItsIndirectBlocksBesideItsData) {
    const Ext2Count counts[] = {
        {1024, 0, 0},
        {1024, 12, 12},
        {1024, 13, 13 + 1},
        {1024, 12 + 256, 12 + 256 + 1},
        {1024, 12 + 256 + 1, 12 + 256 + 1 + 1 + 1 + 1},
        {1024, 12 + 256 + 65536, 12 + 256 + 65536 + 1 + 1 + 256},
        {1024, 12 + 256 + 65536 + 1, 12 + 256 + 65536 + 1 + 1 + 1 + 256 + 1 + 1 + 1},
        {4096, 12, 12},
        {4096, 13, 13 + 1},
        {4096, 12 + 1024, 12 + 1024 + 1},
        {4096, 12 + 1024 + 1, 12 + 1024 + 1 + 1 + 1 + 1},
        {4096, 12 + 1024 + 1048576, 12 + 1024 + 1048576 + 1 + 1 + 1024},
        {4096, 12 + 1024 + 1048576 + 1, 12 + 1024 + 1048576 + 1 + 1 + 1 + 1024 + 1 + 1 + 1},
    };
    for (const auto &c : counts) {
        EXPECT_EQ(bootimages::Ext2FileBlocks(c.data, c.blockSize), c.blocks)
            << c.data << " data blocks of " << c.blockSize << " bytes";
    }
}

// ---- Whole runs

constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr char kProgram[] = "/volume1/upd@te/updater";
constexpr size_t kOldKernel = 1 << 20;
// What ext4 keeps back of the 16 MiB partition's 1 kB blocks from every
// writer: its reserved clusters, 2% of them.
constexpr unsigned long long kKeptBack = (16ull << 20) / 1024 / 50 * 1024;

const char *FsName(sim::FsKind fs) { return fs == sim::FsKind::Ext4 ? "ext4" : "ext2"; }

// An eMMC-boot appliance and a patch, as the update runs take them; the boot
// partition holds `boot` and, with `free`, filler that leaves exactly that
// room, as an image builder leaves it.
struct RoomRun {
    sim::Appliance appliance;
    sim::Patch patch;
    std::map<std::string, std::string> boot = sim::OldBootImages();
    std::optional<unsigned long long> free;

    explicit RoomRun(sim::FsKind fs) {
        appliance.updateDir = kPatchDir;
        appliance.emmcBoot = true;
        appliance.emmcFs = fs;
        appliance.volumes = {{"/volume1", 256ull << 20}};
        appliance.blockDevices.push_back({"/dev/sda1", 32ull << 20, sim::FsKind::Ext4});
        appliance.hasPatchVersion = false;
        patch = sim::DefaultPatch(appliance.patch);
        patch.dir = kPatchDir;
        patch.program = UPDATER_PROGRAM;
        // The partition's ramdisk is checked under its own name, which no
        // image of the patch replaces: the patch lists it as it is.
        patch.files["rd.gz"] = boot.at("rd.gz");
        boot["zImage"] = tarqtest::RandomBytes(kOldKernel, 51);
    }

    sim::Scenario ToScenario() const {
        sim::Scenario s = appliance.ToScenario();
        for (auto &device : s.blockDevices) {
            if (device.path != "/dev/sda4") continue;
            device = sim::EmmcBootPartition(boot, appliance.emmcFs);
            device.freeBytes = free;
        }
        for (auto &file : sim::BuildPatch(patch)) s.files.push_back(file);
        return s;
    }
};

using tarqtest::EmmcFile;

void MountEmmc(sim::FsKind fs, unsigned long flags) {
    mkdir("/mnt", 0755);
    ASSERT_EQ(mount("/dev/sda4", "/mnt", FsName(fs), flags, nullptr), 0) << strerror(errno);
}

// Every entry of the partition's top directory but "lost+found".
std::map<std::string, EmmcFile> EmmcFileStates(sim::FsKind fs) {
    std::map<std::string, EmmcFile> states;
    MountEmmc(fs, MS_RDONLY);
    for (const auto &[name, content] : tarqtest::TreeOf("/mnt")) {
        struct stat st;
        if (name.find('/') != std::string::npos || name == "lost+found") continue;
        EXPECT_EQ(lstat(("/mnt/" + name).c_str(), &st), 0) << name;
        states[name] = {content, st.st_uid, st.st_gid, st.st_mode & 07777};
    }
    umount("/mnt");
    return states;
}

// The kernel readable by its group only and the vendor image an ordinary
// user's with its set-user-ID bit, which a change of owner after the mode
// would clear; neither change takes a block.
void GiveOwnersAndModes(sim::FsKind fs) {
    MountEmmc(fs, 0);
    ASSERT_EQ(chmod("/mnt/zImage", 0640), 0);
    ASSERT_EQ(chown("/mnt/vendor", 1000, 100), 0);
    ASSERT_EQ(chmod("/mnt/vendor", 04750), 0);
    ASSERT_EQ(umount("/mnt"), 0) << strerror(errno);
}

// What statfs shows free on the partition, in bytes.
unsigned long long ShownFree(sim::FsKind fs) {
    MountEmmc(fs, MS_RDONLY);
    struct statvfs st;
    EXPECT_EQ(statvfs("/mnt", &st), 0);
    umount("/mnt");
    return static_cast<unsigned long long>(st.f_bfree) * st.f_frsize;
}

// Runs the update program to its end: its exit status.
int RunUpdater() {
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        tarqtest::ExecInChild(kProgram, kProgram, {});
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Refusal {
    unsigned long long needed;
    unsigned long long free;
};

// The figures of the line that refused the install, if one did.
std::optional<Refusal> RefusalOf(const sim::Outcome &outcome) {
    const std::regex line(R"(updater:\d+ no room on \[/tmp/bootmnt\] for the new boot images and the old ones' )"
                          R"(way back: (\d+) bytes needed, (\d+) bytes free)");
    std::smatch match;
    for (const auto &entry : outcome.syslog) {
        if (std::regex_match(entry.message, match, line)) {
            return Refusal{std::stoull(match[1].str()), std::stoull(match[2].str())};
        }
    }
    return std::nullopt;
}

enum class Kernel { Smaller, Same, Larger };

struct RoomCase {
    sim::FsKind fs;
    unsigned long long free;  // bytes free on the partition, as statfs shows them
    Kernel kernel;            // the new kernel against the old one of 1 MiB
    // The partition holds an earlier run's "rd.bin" and the patch's ramdisk
    // and vendor image are no larger than what the partition holds; else the
    // patch's ramdisk, 2.5 MiB, is new on the partition.
    bool ramdiskThere;
    int status;
};

// Which runs go ahead: ext2 gives root every free block, and a run goes
// ahead with room for what it adds, and at least a block; ext4 made by an
// image builder with no more than 100 kB free keeps all of it back, with
// 1 MiB free not.
int ExpectedStatus(sim::FsKind fs, unsigned long long free, Kernel kernel, bool ramdiskThere) {
    if (!ramdiskThere) return 16;
    if (free >= (1 << 20)) return 20;
    if (fs == sim::FsKind::Ext4 || free == 0) return 16;
    return kernel != Kernel::Larger || free >= (64 << 10) + 1024 ? 20 : 16;
}

std::vector<RoomCase> RoomCases() {
    std::vector<RoomCase> cases;
    unsigned combination = 0;
    for (sim::FsKind fs : {sim::FsKind::Ext2, sim::FsKind::Ext4}) {
        for (unsigned long long free : {0ull, 1ull << 10, 2ull << 10, 100ull << 10, 1ull << 20}) {
            for (Kernel kernel : {Kernel::Smaller, Kernel::Same, Kernel::Larger}) {
                for (bool there : {false, true}) {
                    // On machines emulated whole every fifth combination,
                    // which still takes every value of each dimension.
                    if (tarqtest::kTablesDiagonal && combination++ % 5 != 0) continue;
                    cases.push_back({fs, free, kernel, there, ExpectedStatus(fs, free, kernel, there)});
                }
            }
        }
    }
    // The last room refused and the first that lets the run go ahead: on
    // ext2 the larger kernel's 64 kB and the indirect block one more of them
    // takes; on ext4 beyond what it keeps back, a block for each of the
    // kernel, the ramdisk and the vendor image written, and for each written
    // back, where an extent tree may need one.
    cases.push_back({sim::FsKind::Ext2, 64 << 10, Kernel::Larger, true, 16});
    cases.push_back({sim::FsKind::Ext2, 65 << 10, Kernel::Larger, true, 20});
    cases.push_back({sim::FsKind::Ext4, kKeptBack + (5 << 10), Kernel::Same, true, 16});
    cases.push_back({sim::FsKind::Ext4, kKeptBack + (6 << 10), Kernel::Same, true, 20});
    return cases;
}

std::string CaseName(const RoomCase &c) {
    const char *kernels[] = {"smaller", "same", "larger"};
    return std::string(FsName(c.fs)) + "_" + std::to_string(c.free >> 10) + "kB_free_kernel_" +
           kernels[static_cast<int>(c.kernel)] + (c.ramdiskThere ? "_ramdisk_there" : "_ramdisk_new") + "_" +
           std::to_string(c.status);
}

void PrintTo(const RoomCase &c, std::ostream *out) { *out << CaseName(c); }

class BootRoomRunTest : public testing::TestWithParam<RoomCase> {};

// A run on a nearly full boot partition, ext2 or ext4 as an image builder
// fills it, leaves every old file byte for byte with its owner and mode,
// and nothing else: refused before any change where the new images or the
// old ones' way back do not fit, which it logs with the room needed and the
// room there; and where they fit, put back after the failed flash write.
TEST_P(BootRoomRunTest, LeavesEveryOldBootFileWhole) {
    const RoomCase &c = GetParam();
    RoomRun r(c.fs);
    r.free = c.free;
    r.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}};
    const long change = c.kernel == Kernel::Smaller ? -(64 << 10) : c.kernel == Kernel::Larger ? (64 << 10) : 0;
    r.patch.files["zImage"] = tarqtest::RandomBytes(size_t(long(kOldKernel) + change), 52);
    if (c.ramdiskThere) {
        r.boot["rd.bin"] = tarqtest::RandomBytes(r.patch.files.at("rd.bin").size(), 53);
        r.patch.files["vendor"] = tarqtest::RandomBytes(r.boot.at("vendor").size(), 54);
    }
    auto outcome = tarqtest::RunSandboxed(r.ToScenario(), [&c] {
        GiveOwnersAndModes(c.fs);
        const auto before = EmmcFileStates(c.fs);
        ASSERT_EQ(ShownFree(c.fs), c.free);
        EXPECT_EQ(RunUpdater(), c.status);
        EXPECT_EQ(EmmcFileStates(c.fs), before) << "the boot partition is as it was";
    });
    EXPECT_FALSE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ Restore \[.*\] fail, .*)")) << outcome.Describe();
    std::optional<Refusal> refusal = RefusalOf(outcome);
    if (c.status == 20) {
        EXPECT_FALSE(refusal) << outcome.Describe();
        return;
    }
    ASSERT_TRUE(refusal) << outcome.Describe();
    // ext2's free blocks are root's. ext4 keeps some back, and what it grants
    // a file in pieces, a few blocks of their map take.
    if (c.fs == sim::FsKind::Ext2) {
        EXPECT_EQ(refusal->free, c.free);
    } else {
        unsigned long long usable = c.free > kKeptBack ? c.free - kKeptBack : 0;
        EXPECT_LE(refusal->free, usable);
        EXPECT_GE(refusal->free + (4 << 10), usable);
    }
    EXPECT_GT(refusal->needed, refusal->free);
    EXPECT_FALSE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ file \[.*\] is being copied to .*)"))
        << "the install began";
}

INSTANTIATE_TEST_SUITE_P(Partitions, BootRoomRunTest, testing::ValuesIn(RoomCases()),
                         [](const testing::TestParamInfo<RoomCase> &info) { return CaseName(info.param); });

// The partition's checksum file is counted too, by the patch's, whose lines
// it takes: here three blocks longer than the old one where two are free,
// while every image fits where the old one was.
TEST(BootRoomTest, TheLongerChecksumFileIsCounted) {
    RoomRun r(sim::FsKind::Ext2);
    r.free = 2 << 10;
    r.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}};
    r.patch.files["zImage"] = tarqtest::RandomBytes(kOldKernel, 52);
    r.boot["rd.bin"] = tarqtest::RandomBytes(r.patch.files.at("rd.bin").size(), 53);
    r.patch.files["vendor"] = tarqtest::RandomBytes(r.boot.at("vendor").size(), 54);
    for (int i = 0; i < 150; ++i) r.patch.extraChecksumText += "0 0 zImage.sig" + std::to_string(i) + " 0 0\n";
    auto outcome = tarqtest::RunSandboxed(r.ToScenario(), [] {
        const auto before = EmmcFileStates(sim::FsKind::Ext2);
        EXPECT_EQ(RunUpdater(), 16);
        EXPECT_EQ(EmmcFileStates(sim::FsKind::Ext2), before) << "the boot partition is as it was";
    });
    std::optional<Refusal> refusal = RefusalOf(outcome);
    ASSERT_TRUE(refusal) << outcome.Describe();
    EXPECT_EQ(refusal->free, 2u << 10);
    EXPECT_FALSE(tarqtest::HasLogMatching(outcome, R"(updater:\d+ file \[.*\] is being copied to .*)"))
        << "the install began";
}

// On a roomy partition of either kind the run installs the new images,
// which verify against the partition's checksum file; with a failed flash
// write after the install, every old file is put back.
TEST(BootRoomTest, ARoomyPartitionUpdatesOrIsPutBack) {
    for (sim::FsKind fs : {sim::FsKind::Ext2, sim::FsKind::Ext4}) {
        for (bool failing : {false, true}) {
            SCOPED_TRACE(std::string(FsName(fs)) + (failing ? ", a failed flash write" : ", a whole run"));
            RoomRun r(fs);
            if (failing) r.appliance.flash->faults = {{1, sim::FlashOp::Write, 1, 3, 5}};
            auto outcome = tarqtest::RunSandboxed(r.ToScenario(), [&r, fs, failing] {
                GiveOwnersAndModes(fs);
                const auto before = EmmcFileStates(fs);
                EXPECT_EQ(RunUpdater(), failing ? 20 : 0);
                auto after = EmmcFileStates(fs);
                if (failing) {
                    EXPECT_EQ(after, before) << "the boot partition is as it was";
                    return;
                }
                for (const char *name : {"zImage", "rd.bin", "vendor"}) {
                    EXPECT_TRUE(after.count(name) != 0 && after.at(name).content == r.patch.files.at(name)) << name;
                }
                MountEmmc(fs, MS_RDONLY);
                EXPECT_EQ(TARQChecksumVerify("/mnt"), 0);
                umount("/mnt");
            });
            EXPECT_FALSE(RefusalOf(outcome));
        }
    }
}

// Runs the update program to its end with its calls numbered `calls`, and
// those of the programs it starts, held for `decide`: its exit status.
int RunUpdaterWatched(const std::vector<long> &calls, const tarqtest::CallWatch::Decide &decide) {
    int sockets[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        int listener =
            tarqtest::InstallFilter(tarqtest::AnswerCalls(calls, SECCOMP_RET_USER_NOTIF), SECCOMP_FILTER_FLAG_NEW_LISTENER);
        if (listener < 0 || !sim::SendFd(sockets[1], listener)) _exit(126);
        close(listener);
        tarqtest::ExecInChild(kProgram, kProgram, {});
    }
    close(sockets[1]);
    int status = -1;
    {
        tarqtest::CallWatch watch(tarqtest::CallWatch::Listener{sim::ReceiveFd(sockets[0])}, decide);
        EXPECT_TRUE(watch.Ready());
        EXPECT_EQ(waitpid(child, &status, 0), child);
    }
    close(sockets[0]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool OnBoot(const std::string &path) { return path.rfind("/tmp/bootmnt/", 0) == 0; }

// Whether the file at `path`, as the held call's process sees it, holds
// data: a file of the partition that such a call empties gives blocks back.
bool HoldsData(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// The file that the held openat call names, as an absolute path.
std::string OpenedPath(const seccomp_notif &call) {
    std::string name = tarqtest::CallWatch::ReadString(call, 1);
    if (name.rfind('/', 0) == 0) return name;
    std::string dir;
    if (int(call.data.args[0]) == AT_FDCWD) {
        char link[4096];
        ssize_t n = readlink(("/proc/" + std::to_string(call.pid) + "/cwd").c_str(), link, sizeof link);
        dir = n > 0 ? std::string(link, size_t(n)) : "";
    } else {
        dir = tarqtest::CallWatch::FdPath(call, 0);
    }
    return dir + "/" + name;
}

// On a journalled file system of an older kernel the blocks an emptied file
// gives back come back only at the journal's next commit, which a sync of
// the partition forces; until then a write into a file of the partition
// finds no room. The install empties each file and syncs the partition
// before its copy, so that the copies of a whole run go through.
TEST(BootRoomTest, TheInstallEmptiesEachFileAndSyncsThePartitionBeforeItsCopy) {
    RoomRun r(sim::FsKind::Ext4);
    auto outcome = tarqtest::RunSandboxed(r.ToScenario(), [&r] {
        std::vector<long> calls = {__NR_write, __NR_ftruncate, __NR_openat, __NR_syncfs};
#ifdef __NR_ftruncate64
        calls.push_back(__NR_ftruncate64);
#endif
        bool unsettled = false;  // blocks given back since the last sync; only the watch's thread
        int refused = 0;
        int status = RunUpdaterWatched(calls, [&unsettled, &refused](const seccomp_notif &call) {
            const long nr = static_cast<long>(call.data.nr);
            if (nr == __NR_syncfs) {
                unsettled = false;
            } else if (nr == __NR_openat) {
                std::string path = OpenedPath(call);
                if ((call.data.args[2] & O_TRUNC) != 0 && OnBoot(path) && HoldsData(path)) unsettled = true;
            } else if (nr != __NR_write) {
                std::string fd = "/proc/" + std::to_string(call.pid) + "/fd/" + std::to_string(int(call.data.args[0]));
                if (OnBoot(tarqtest::CallWatch::FdPath(call)) && call.data.args[1] == 0 && HoldsData(fd)) {
                    unsettled = true;
                }
            } else if (unsettled && OnBoot(tarqtest::CallWatch::FdPath(call))) {
                ++refused;
                return std::optional<int>(ENOSPC);
            }
            return std::optional<int>();
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(refused, 0) << "writes that found no room";
        auto after = EmmcFileStates(sim::FsKind::Ext4);
        for (const char *name : {"zImage", "rd.bin", "vendor"}) {
            EXPECT_TRUE(after.count(name) != 0 && after.at(name).content == r.patch.files.at(name)) << name;
        }
    });
    EXPECT_FALSE(RefusalOf(outcome));
}

}  // namespace
