/*
 * Tests the updater's checks before an install: whether the system partition, or a RAID model's
 * array device, can hold the extracted patch, and how UPDTPatchAnalyze refuses a patch, checks
 * room for the package archives on internal volumes, and checks a network install against a system
 * left on the disk. Each test builds a simulated Appliance or Scenario, runs the code under test
 * inside tarqtest::RunSandboxed, and reads the returned Outcome's syslog through Logged or
 * LoggedContaining. ExpectAnalysis is the shared path for analysis runs: it sets the update
 * directory and gIsNetInstall, runs an optional preparation, then checks the return code, the
 * message file, the root mount and, on success, the patch record. Table cases use SCOPED_TRACE so
 * that a failure names its case.
 */
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "appliance.h"
#include "sandbox_test.h"
#include "tarqsdk/fs.h"
#include "test_util.h"
#include "updater.h"

namespace {

constexpr unsigned long long kKiB = 1ull << 10;
constexpr unsigned long long kMiB = 1ull << 20;


constexpr char kSystemVolumeMessage[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
    "default.";

using sim::Appliance;
using sim::KeyValues;
using sim::KeyValueText;

// The default appliance's model identity, used where the disk should hold a system of the same
// model.
const std::string kModel = Appliance().model.at("unique");

std::string MessageFileText(const std::string &message) {
    // An empty message means the analysis must leave the message file empty, with no extramsg line
    // at all.
    return message.empty() ? "" : "extramsg=\"" + message + "\"\n";
}

// A system partition line of the partitioning tool: sectors from start on.
std::string PartitionLine(int number, unsigned long long start, unsigned long long sectors) {
    // Fields are device, first sector, last sector, sector count and type, so the last sector is
    // start plus count minus one; for example, start 2048 and 530082 sectors end at 532129.
    return "/dev/sda" + std::to_string(number) + " " + std::to_string(start) + " " +
           std::to_string(start + sectors - 1) + " " + std::to_string(sectors) + " 83 Linux";
}

// The analysis reads the global gszUpdateDir, so this must run inside the sandbox before each
// analysis call.
void UseUpdateDir() { snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", Appliance().updateDir.c_str()); }

bool RootPartitionMounted() {
    // Fields in /proc/mounts are separated by spaces, so the surrounding spaces match the mount
    // point field only, and never a longer path that starts with it.
    return tarqtest::ReadFileText("/proc/mounts").find(" " UPDT_ROOT_MOUNT " ") != std::string::npos;
}

// Log lines of the analysis, without its source line number, which moves
// with every edit.
bool Logged(const sim::Outcome &out, const std::string &text) {
    const std::string prefix = "updater:";
    for (const auto &line : out.syslog) {
        const std::string &m = line.message;
        // Only error-priority lines that begin with "updater:" are considered.
        if (line.priority != tarqtest::kLogErr || m.rfind(prefix, 0) != 0) continue;
        size_t pos = prefix.size();
        while (pos < m.size() && isdigit(static_cast<unsigned char>(m[pos]))) ++pos;
        // At least one digit must follow the prefix, then one space, then exactly the text, so
        // "updater:412 X" matches "X" but "updater: X" does not.
        if (pos > prefix.size() && pos < m.size() && m[pos] == ' ' &&
            m.compare(pos + 1, std::string::npos, text) == 0) {
            return true;
        }
    }
    return false;
}

bool LoggedContaining(const sim::Outcome &out, const std::string &part) {
    for (const auto &line : out.syslog) {
        // Unlike Logged, this matches any priority and any part of the message.
        if (line.message.find(part) != std::string::npos) return true;
    }
    return false;
}

// Runs the analysis once on the appliance and checks its result, the message
// left for the user, and that the system partition is not left mounted.
sim::Outcome ExpectAnalysis(const Appliance &appliance, int netInstall, int expected, const std::string &message,
                            const std::function<void()> &prepare = {}) {
    return tarqtest::RunSandboxed(appliance.ToScenario(), [&] {
        UseUpdateDir();
        gIsNetInstall = netInstall;
        if (prepare) prepare();
        UPDT_PATCH_VERSION patch;
        // The record is filled with a non-zero pattern, so the field checks below fail if a
        // successful analysis leaves any of them unwritten.
        memset(&patch, 0x5a, sizeof patch);
        EXPECT_EQ(UPDTPatchAnalyze(netInstall, &patch), expected);
        EXPECT_EQ(tarqtest::ReadFileText(UPDT_MESSAGE_PATH), MessageFileText(message));
        // Whatever the outcome, the analysis must unmount whatever it mounted at the root mount
        // point, including on a refusal.
        EXPECT_FALSE(RootPartitionMounted()) << tarqtest::ReadFileText("/proc/mounts");
        if (expected == 0) {
            // The run keeps the record for the staging of the archives.
            EXPECT_EQ(patch.extractsize, std::stoll(appliance.patch.at("extractsize")));
            EXPECT_EQ(patch.packageextractsize, std::stoll(appliance.patch.at("packageextractsize")));
            EXPECT_STREQ(patch.unique, appliance.patch.at("unique").c_str());
        }
    });
}

// ---- UPDTSystemPartitionSufficient, UPDTSystemPartitionResizable ----

struct PartitionCase {
    const char *name;
    // The first partition's size is given in 512-byte sectors, so a partition that cannot grow
    // holds half its sector count in KB.
    unsigned long long sda1Sectors;  // 0: the tool knows no first partition
    unsigned long long sda3Start;    // 0: nor a third one
    int resizable;
    long long capacityKB;   // what the partition is taken to hold
    const char *resizeLog;  // the resizable test's line, if any
};

TEST(SystemPartitionTest, TakesTheFirstPartitionOrWhatItCanGrowTo) {
    // Worked case: 530082 sectors make 265041 KB, so an extract of 254801 KB leaves exactly the
    // 10240 KB margin, while 254802 fails and logs "265041 < 265042". The last case, 20480 sectors
    // (10240 KB), passes only an extract of 0.
    const PartitionCase cases[] = {
        {"grows with the third partition past 1333331", 530082, 1333332, 1, 361431, nullptr},
        {"the smaller growable size", 273042, 1333332, 1, 361431, nullptr},
        {"third partition at 1333331 holds it back", 530082, 1333331, 0, 265041,
         "System Partition is not resizeable. (1333331)"},
        {"one sector more never grows", 530083, 1333332, 0, 265041, nullptr},
        {"no third partition", 530082, 0, 0, 265041, "RCPartitionConfigs(/dev/sda3) failed"},
        {"exactly the margin", 20480, 1333332, 0, 10240, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario s;
        s.partitions.push_back({"/dev/sda", 1, PartitionLine(1, 2048, c.sda1Sectors)});
        // The third partition's size is irrelevant here; only its start sector decides whether the
        // first can grow.
        if (c.sda3Start != 0) s.partitions.push_back({"/dev/sda", 3, PartitionLine(3, c.sda3Start, 1000000)});
        auto out = tarqtest::RunSandboxed(s, [&] {
            EXPECT_EQ(UPDTSystemPartitionResizable(static_cast<int64_t>(c.sda1Sectors)), c.resizable);
            // The partition must keep 10240 KB beyond what is extracted.
            EXPECT_EQ(UPDTSystemPartitionSufficient(c.capacityKB - 10240), 1);
            EXPECT_EQ(UPDTSystemPartitionSufficient(c.capacityKB - 10239), 0);
        });
        std::string capacity = std::to_string(c.capacityKB);
        std::string need = std::to_string(c.capacityKB + 1);
        // The failing call at capacity minus 10239 always logs the capacity against a need one KB
        // larger.
        EXPECT_TRUE(Logged(out, "System Partition is not sufficient. (" + capacity + " < " + need + ")"))
            << out.Describe();
        if (c.resizeLog != nullptr) {
            EXPECT_TRUE(Logged(out, c.resizeLog)) << out.Describe();
        }
    }
}

TEST(SystemPartitionTest, AnUnknownSizeIsNeverSufficient) {
    auto out = tarqtest::RunSandboxed({}, [] {
        // With no partitions known to the tool, even an extract of 0 is refused.
        EXPECT_EQ(UPDTSystemPartitionSufficient(0), 0);
        EXPECT_EQ(UPDTSystemPartitionResizable(530082), 0);
    });
    EXPECT_TRUE(Logged(out, "RCPartitionConfigs(/dev/sda1) failed")) << out.Describe();
    EXPECT_TRUE(Logged(out, "RCPartitionConfigs(/dev/sda3) failed")) << out.Describe();
}

TEST(SystemPartitionTest, HugeExtractSizesAreRefusedWithoutOverflow) {
    sim::Scenario s;
    // The default appliance's first partition; its capacity appears in the log below as 2490368
    // KB.
    s.partitions.push_back(Appliance().partitions.front());
    auto out = tarqtest::RunSandboxed(s, [] {
        EXPECT_EQ(UPDTSystemPartitionSufficient(INT64_MAX), 0);
        // Adding the 10240 KB margin to these would pass INT64_MAX, and the expected line shows
        // the need held at INT64_MAX instead of wrapping.
        EXPECT_EQ(UPDTSystemPartitionSufficient(INT64_MAX - 10239), 0);
    });
    EXPECT_TRUE(Logged(out, "System Partition is not sufficient. (2490368 < 9223372036854775807)")) << out.Describe();
}

struct RaidCase {
    const char *name;
    bool hasMd0;
    bool md0IsBlockDevice;
    unsigned long long md0Bytes;
    int64_t extractKB;
    int sufficient;
    const char *log;
};

TEST(SystemPartitionTest, RaidModelsMeasureTheArrayDevice) {
    const RaidCase cases[] = {
        {"exactly the margin", true, true, 10240 * kKiB, 0, 1, nullptr},
        {"one KB short", true, true, 10239 * kKiB, 0, 0, "System Partition is not sufficient. (10239 < 10240)"},
        {"room for the archive", true, true, 64 * kMiB, 65536 - 10240, 1, nullptr},
        {"no array device", false, false, 0, 0, 0, "Failed to open [/dev/md0]"},
        {"not a block device", true, false, 0, 0, 0, "Failed to ioctl get size [BLKGETSIZE64]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario s;
        s.modelConf = {{"supportraid", "yes"}};
        // "/dev/sda" would answer otherwise; a RAID model never asks it.
        s.partitions.push_back(Appliance().partitions.front());
        if (c.hasMd0 && c.md0IsBlockDevice) s.blockDevices.push_back({"/dev/md0", c.md0Bytes});
        // A regular file at the device path opens, but has no block size to report, so the size
        // query fails.
        if (c.hasMd0 && !c.md0IsBlockDevice) s.files.push_back({"/dev/md0", std::string(4096, '\0')});
        auto out =
            tarqtest::RunSandboxed(s, [&] { EXPECT_EQ(UPDTSystemPartitionSufficient(c.extractKB), c.sufficient); });
        if (c.log != nullptr) {
            EXPECT_TRUE(Logged(out, c.log)) << out.Describe();
        }
        // The RAID path must never consult the partitioning tool.
        EXPECT_FALSE(LoggedContaining(out, "RCPartitionConfigs")) << out.Describe();
    }
}

// ---- UPDTPatchAnalyze: refusals ----

struct RefusalCase {
    const char *name;
    std::function<void(Appliance &)> change;
    int code;
    std::string message;  // left in the message file; empty: none
    std::string log;      // a line the refusal is logged with; empty: not checked
};

TEST(PatchAnalyzeTest, RefusesWithTheCodeOfTheFirstFailingStep) {
    const RefusalCase cases[] = {
        {"patch VERSION missing", [](Appliance &a) { a.hasPatchVersion = false; }, UPDT_ERR_PATCH_VERSION, "", ""},
        {"patch without model identity", [](Appliance &a) { a.patch.erase("unique"); }, UPDT_ERR_PATCH_UNIQUE, "", ""},
        {"system partition too small",
         [](Appliance &a) {
             // 204800 sectors give 102400 KB, and the logged need of 110240 is the default patch's
             // extract size plus the 10240 KB margin.
             a.partitions = {{"/dev/sda", 1, PartitionLine(1, 2048, 204800)}};
         },
         UPDT_ERR_NO_SPACE, kSystemVolumeMessage, "System Partition is not sufficient. (102400 < 110240)"},
        {"RAID model without its array device", [](Appliance &a) { a.model["supportraid"] = "yes"; }, UPDT_ERR_NO_SPACE,
         kSystemVolumeMessage, "Failed to open [/dev/md0]"},
        {"system partition checked before the system's record",
         [](Appliance &a) {
             a.partitions = {{"/dev/sda", 1, PartitionLine(1, 2048, 204800)}};
             // The system record is gone too, yet the space refusal comes first, so the partition
             // is checked before the system's VERSION is read.
             a.system.clear();
         },
         UPDT_ERR_NO_SPACE, kSystemVolumeMessage, ""},
        {"system VERSION missing", [](Appliance &a) { a.system.clear(); }, UPDT_ERR_SYS_VERSION, "", ""},
        {"system model identity missing", [](Appliance &a) { a.model.erase("unique"); }, UPDT_ERR_SYS_UNIQUE, "", ""},
        {"gate: major version too old", [](Appliance &a) { a.patch["majorversion"] = "1"; }, UPDT_ERR_MAJOR_TOO_OLD, "",
         "orgMajorVersion=5, patch version: 1"},
        {"gate: intermediate release first", [](Appliance &a) { a.system["buildnumber"] = "5000"; },
         UPDT_ERR_VERSION_GATE, "Please upgrade to HXT 5.2-5565 first.", "orgHXTVersion=502"},
        {"gate: build not newer", [](Appliance &a) { a.patch["buildnumber"] = "5644"; }, UPDT_ERR_BUILD_NOT_NEWER, "",
         "orgBuildNumber = 5644, newBuildNumber=5644"},
        {"another model", [](Appliance &a) { a.patch["unique"] = "tarq_ds115"; }, UPDT_ERR_OTHER_MODEL, "",
         "Org Unique = [tarq_ds114], New Unique=[tarq_ds115]"},
        {"the model identity before the data volumes",
         [](Appliance &a) {
             // A volume far too small for the packages still yields the model refusal, so the
             // model identity is compared before the volume check.
             a.patch["unique"] = "tarq_ds115";
             a.volumes = {{"/volume1", 1 * kMiB}};
         },
         UPDT_ERR_OTHER_MODEL, "", "Org Unique = [tarq_ds114], New Unique=[tarq_ds115]"},
        {"the gate before the model identity",
         [](Appliance &a) {
             a.patch["unique"] = "tarq_ds115";
             // With both a wrong model and an equal build, the build gate's code wins.
             a.patch["buildnumber"] = "5644";
         },
         UPDT_ERR_BUILD_NOT_NEWER, "", ""},
        {"only ASCII letters fold",
         [](Appliance &a) {
             // The letters differ only in case, which the comparison accepts, but the trailing
             // bytes differ, so the patch is refused as another model.
             a.model["unique"] = "tarq_ds114_\xc3\xa4";
             a.patch["unique"] = "TARQ_DS114_\xc3\x84";
         },
         UPDT_ERR_OTHER_MODEL, "", "Org Unique = [tarq_ds114_\xc3\xa4], New Unique=[TARQ_DS114_\xc3\x84]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a;
        c.change(a);
        auto out = ExpectAnalysis(a, 0, c.code, c.message);
        if (!c.log.empty()) {
            EXPECT_TRUE(Logged(out, c.log)) << out.Describe();
        }
    }
}

TEST(PatchAnalyzeTest, AcceptsTheSameModelInAnotherCase) {
    Appliance a;
    a.patch["unique"] = "TARQ_DS114";
    auto out = ExpectAnalysis(a, 0, 0, "");
    // The model comparison ignores ASCII case, so the mismatch line is never logged.
    EXPECT_FALSE(LoggedContaining(out, "Org Unique")) << out.Describe();
}

// ---- UPDTPatchAnalyze: room for the package archives ----

struct VolumeCase {
    const char *name;
    std::vector<sim::Volume> volumes;
    std::function<void(Appliance &)> change;
    int code;
    std::string message;
    std::vector<std::string> logs;
    std::vector<std::string> absent;
};

// The exact line logged when one internal and no external volume is found.
const char kFindOne[] = "[CheckPackageSize] Find [1] internal volume, external volume count= [0]";
const char kCheckPassed[] = "CheckPackageSize, err=0";
const char kCheckFailed[] = "CheckPackageSize, err=-1";
const char kNeedTwoMB[] =
    "Insufficient capacity for update. Please make sure the volume has at least 2.00 MB available.";

TEST(PatchAnalyzeTest, NeedsTwiceThePackagesOnAnInternalVolume) {
    // The default patch's packages take 1000 KB, so 2000 KB are needed.
    auto none = [](Appliance &) {};
    const VolumeCase cases[] = {
        {"no data volume at all", {}, none, 0, "", {kCheckPassed}, {"Find"}},
        {"only a USB volume", {{"/volumeUSB1", 1 * kMiB}}, none, 0, "", {kCheckPassed}, {"Find"}},
        {"the only internal volume read-only", {{"/volume1", 1 * kMiB, true}}, none, 0, "", {kCheckPassed}, {"Find"}},
        {"a roomy internal volume", {{"/volume1", 64 * kMiB}}, none, 0, "", {kFindOne, kCheckPassed}, {}},
        {"a small internal volume",
         {{"/volume1", 1 * kMiB}},
         none,
         UPDT_ERR_NO_SPACE,
         kNeedTwoMB,
         {kFindOne, kCheckFailed},
         {kCheckPassed}},
        {"a USB volume does not count",
         {{"/volumeUSB1", 64 * kMiB}, {"/volume1", 1 * kMiB}},
         none,
         UPDT_ERR_NO_SPACE,
         kNeedTwoMB,
         {"[CheckPackageSize] Find [2] internal volume, external volume count= [1]", kCheckFailed},
         {}},
        {"any roomy internal volume will do",
         {{"/volume1", 1 * kMiB}, {"/volume2", 64 * kMiB}},
         none,
         0,
         "",
         {"[CheckPackageSize] Find [2] internal volume, external volume count= [0]", kCheckPassed},
         {}},
        {"the message rounds the need up to whole MB",
         {{"/volume1", 64 * kMiB}},
         [](Appliance &a) { a.patch["packageextractsize"] = "300000"; },
         UPDT_ERR_NO_SPACE,
         "Insufficient capacity for update. Please make sure the volume has at least 586.00 MB available.",
         {kCheckFailed},
         {}},
        {"build 7277 is still checked",
         {{"/volume1", 1 * kMiB}},
         [](Appliance &a) { a.system["buildnumber"] = "7277"; },
         UPDT_ERR_NO_SPACE,
         kNeedTwoMB,
         {kFindOne, kCheckFailed},
         {}},
        {"build 7278 skips the check",
         {{"/volume1", 1 * kMiB}},
         [](Appliance &a) { a.system["buildnumber"] = "7278"; },
         0,
         "",
         {},
         {"CheckPackageSize"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a;
        a.volumes = c.volumes;
        c.change(a);
        auto out = ExpectAnalysis(a, 0, c.code, c.message);
        for (const auto &log : c.logs) EXPECT_TRUE(Logged(out, log)) << log << "\n" << out.Describe();
        for (const auto &part : c.absent) EXPECT_FALSE(LoggedContaining(out, part)) << part << "\n" << out.Describe();
    }
}

TEST(PatchAnalyzeTest, FreeSpaceOfExactlyTheNeedIsNotEnough) {
    Appliance a;
    a.volumes = {{"/volume1", 8 * kMiB}};
    tarqtest::RunSandboxed(a.ToScenario(), [&] {
        UseUpdateDir();
        // The patch lies outside the volume, so rewriting it keeps the
        // volume's free space as measured.
        const long long freeKB = static_cast<long long>(TARQFSGetFSAvailSize("/volume1") / 1024);
        ASSERT_GT(freeKB, 0);
        auto analyze = [&](long long packageKB) {
            // A fresh copy per call means each run changes only packageextractsize in the default
            // patch.
            Appliance withSize = a;
            withSize.patch["packageextractsize"] = std::to_string(packageKB);
            // The analysis reads the patch's VERSION from the update directory, so rewriting it is
            // what changes the need.
            std::ofstream(Appliance().updateDir + "/VERSION") << KeyValueText(withSize.patch);
            UPDT_PATCH_VERSION patch = {};
            return UPDTPatchAnalyze(0, &patch);
        };
        // Free space comes in 4 KB pages and the need is even: the free space
        // itself is the largest need that fails, two KB less the smallest that passes.
        EXPECT_EQ(analyze(freeKB / 2), UPDT_ERR_NO_SPACE);
        char expected[256];
        snprintf(expected, sizeof expected,
                 "extramsg=\"Insufficient capacity for update. Please make sure the volume has at least %lld.00 MB "
                 "available.\"\n",
                 freeKB / 1024 + 1);
        EXPECT_EQ(tarqtest::ReadFileText(UPDT_MESSAGE_PATH), expected);
        // A need of freeKB minus 2 KB fits, so the check compares strictly: free space must exceed
        // the need.
        EXPECT_EQ(analyze(freeKB / 2 - 1), 0);
    });
}

// A mount table that cannot be read leaves the volumes unknown: the check
// fails, with nothing the user could act on.
TEST(PatchAnalyzeTest, AnUnreadableMountTableFailsTheVolumeCheck) {
    Appliance a;
    a.volumes = {{"/volume1", 64 * kMiB}};
    auto out = tarqtest::RunSandboxed(a.ToScenario(), [] {
        UseUpdateDir();
        gIsNetInstall = 0;
        // A socket under the table's name cannot be opened, even by root;
        // only this process's view of the table changes.
        int sock = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/mounts.sock");
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
        // /proc/mounts resolves to /proc/self/mounts, so a bind mount over it hides the table from
        // this process only.
        ASSERT_EQ(mount("/tmp/mounts.sock", "/proc/self/mounts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        // cppcheck-suppress leakReturnValNotUsed ; the open must fail, so there is nothing to close
        ASSERT_EQ(fopen("/proc/mounts", "r"), nullptr);
        UPDT_PATCH_VERSION patch = {};
        EXPECT_EQ(UPDTPatchAnalyze(0, &patch), UPDT_ERR_NO_SPACE);
        // Restores the real table for the rest of the sandbox.
        EXPECT_EQ(umount("/proc/self/mounts"), 0) << strerror(errno);
        close(sock);
        // The failure is only logged: no message is left for the user.
        EXPECT_EQ(tarqtest::ReadFileText(UPDT_MESSAGE_PATH), "");
    });
    EXPECT_TRUE(LoggedContaining(out, "Failed to enumerate file system path, errno=")) << out.Describe();
    EXPECT_TRUE(Logged(out, kCheckFailed)) << out.Describe();
    // No Find line, because enumeration failed before any volume was counted.
    EXPECT_FALSE(LoggedContaining(out, "Find [")) << out.Describe();
}

// ---- UPDTPatchAnalyze: network install ----

// Puts a system onto the unmounted disk, as an earlier installation left it.
void PutSystemOnDisk(const char *device, const KeyValues &model, const KeyValues &version) {
    const std::string dir = "/mnt";
    // /mnt must not exist beforehand, and it is removed again afterwards, so the disk is unmounted
    // and the directory gone when the analysis starts.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
    // The device must already hold an ext4 file system, as NetworkInstall provides.
    ASSERT_EQ(mount(device, dir.c_str(), "ext4", 0, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mkdir((dir + "/etc.defaults").c_str(), 0755), 0);
    std::ofstream(dir + "/etc.defaults/tarqinfo.conf") << KeyValueText(model);
    std::ofstream(dir + "/etc.defaults/VERSION") << KeyValueText(version);
    ASSERT_EQ(umount(dir.c_str()), 0) << strerror(errno);
    ASSERT_EQ(rmdir(dir.c_str()), 0) << strerror(errno);
}

// Builds a not-installed appliance with an empty ext4 system device: /dev/sda1 of 16 MiB, or for
// RAID /dev/md0 of 64 MiB with the patch's extract size lowered to 1000 KB.
Appliance NetworkInstall(bool raid = false) {
    Appliance a;
    a.installed = false;
    if (raid) {
        a.model["supportraid"] = "yes";
        a.patch["extractsize"] = "1000";
        a.blockDevices.push_back({"/dev/md0", 64 * kMiB, sim::FsKind::Ext4});
    } else {
        a.blockDevices.push_back({"/dev/sda1", 16 * kMiB, sim::FsKind::Ext4});
    }
    return a;
}

struct DiskCase {
    const char *name;
    bool raid;
    std::string diskModel;
    std::string diskBuild;
    int code;
    std::string log;
};

TEST(PatchAnalyzeTest, GatesTheSystemFoundOnTheDisk) {
    const DiskCase cases[] = {
        {"disk holds a newer build", false, kModel, "7301", UPDT_ERR_BUILD_NOT_NEWER,
         "orgBuildNumber = 7301, newBuildNumber=7300"},
        {"the same build may be installed again", false, kModel, "7300", 0,
         "orgBuildNumber = 7300, newBuildNumber=7300"},
        {"the disk's model is not compared", false, "tarq_other", "7000", 0,
         "orgBuildNumber = 7000, newBuildNumber=7300"},
        {"RAID models keep their system on the array", true, kModel, "7301", UPDT_ERR_BUILD_NOT_NEWER,
         "orgBuildNumber = 7301, newBuildNumber=7300"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a = NetworkInstall(c.raid);
        KeyValues diskVersion = a.system;
        // Major version 6 keeps the disk's record clear of the major-version gate, so only the
        // build comparison decides.
        diskVersion["majorversion"] = "6";
        diskVersion["buildnumber"] = c.diskBuild;
        auto out = ExpectAnalysis(a, 1, c.code, "", [&] {
            // The RAID case writes to the array, which shows that the system is read from /dev/md0
            // rather than /dev/sda1.
            PutSystemOnDisk(c.raid ? "/dev/md0" : "/dev/sda1", {{"unique", c.diskModel}}, diskVersion);
        });
        EXPECT_TRUE(Logged(out, c.log)) << out.Describe();
    }
}

TEST(PatchAnalyzeTest, PassesADiskWithoutASystem) {
    auto out = ExpectAnalysis(NetworkInstall(), 1, 0, "");
    EXPECT_FALSE(LoggedContaining(out, "fail to mount")) << out.Describe();
    // Only the running system's gate ran.
    EXPECT_TRUE(Logged(out, "orgBuildNumber = 5644, newBuildNumber=7300")) << out.Describe();
    // A disk with no system record must not be gated against a zero build.
    EXPECT_FALSE(LoggedContaining(out, "orgBuildNumber = 0")) << out.Describe();
}

TEST(PatchAnalyzeTest, NetworkInstallLeavesNothingMounted) {
    // The disk is mounted at "/tmpRoot" when the analysis starts and fails
    // on the patch at once: the mount is undone all the same.
    Appliance a = NetworkInstall();
    a.blockDevices.clear();
    // The system device is already mounted at the root mount point when the run starts.
    a.volumes.push_back({UPDT_ROOT_MOUNT, 16 * kMiB, false, sim::FsKind::Ext4, "/dev/sda1"});
    a.hasPatchVersion = false;
    // First confirms that the scenario really starts with the disk mounted, so the unmount checked
    // next is the analysis's own.
    tarqtest::RunSandboxed(a.ToScenario(), [] { EXPECT_TRUE(RootPartitionMounted()); });
    // The patch VERSION is missing, so the analysis refuses at its first step, and ExpectAnalysis
    // still requires the root to be unmounted.
    ExpectAnalysis(a, 1, UPDT_ERR_PATCH_VERSION, "");
}

TEST(PatchAnalyzeTest, NetworkInstallWithoutASystemPartitionFails) {
    Appliance a = NetworkInstall();
    a.blockDevices.clear();
    // With no block device to mount, the run is refused with the mount code before any patch
    // check.
    auto out = ExpectAnalysis(a, 1, UPDT_ERR_MOUNT_ROOT, "");
    EXPECT_TRUE(Logged(out, "fail to mount root partition at /tmpRoot")) << out.Describe();
}

}  // namespace
