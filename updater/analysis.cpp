// Analysis phase of an update run: may this patch be applied to this system?
// The system partition must hold the extracted system archive, the version
// gate must agree, the patch must be built for this model, and an internal
// data volume must have room for the package archives. During a network
// install the system found on the disk is gated as well.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "report.h"
#include "tarqsdk/conf.h"
#include "tarqsdk/error.h"
#include "tarqsdk/file.h"
#include "tarqsdk/fs.h"
#include "tarqsdk/list.h"
#include "tarqsdk/volume.h"
#include "updater.h"

namespace {
constexpr char kSourceFile[] = "updater";

constexpr char kRaidSystemDevice[] = "/dev/md0";
constexpr char kSystemDisk[] = "/dev/sda";

// The partition must keep this much room beyond what the archive extracts to.
constexpr int64_t kSystemMarginKB = 10240;
// A first partition of one of these sizes is grown to kResizedCapacityKB by
// the new release, provided the third partition leaves it room.
constexpr int64_t kResizableSectors[] = {530082, 273042};
constexpr uint64_t kLastFixedThirdStart = 1333331;
constexpr uint32_t kResizedCapacityKB = 361431;

// Builds after this one stage their packages without the space test here.
constexpr int32_t kLastBuildWithPackageCheck = 7277;
constexpr int kVolumeListSize = 1024;
constexpr char kPackageCheckLabel[] = "CheckPackageSize";

constexpr char kSystemVolumeMessage[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
    "default.";

constexpr int kAsciiCaseBit = 0x20;

// The capacity is a 32-bit KB count; a size beyond it is held at the top
// rather than wrapped, so a huge partition never reads as a small one.
uint32_t CapacityKB(uint64_t kb) { return kb > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kb); }

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? (b > 0 ? INT64_MAX : INT64_MIN) : sum;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | kAsciiCaseBit) : c; }

// Model identities compare without regard to the case of ASCII letters only,
// whatever the process's locale says.
bool SameModel(const char *a, const char *b, size_t limit) {
    for (size_t i = 0; i < limit; ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
        if (a[i] == '\0') return true;
    }
    return true;
}

void WriteUserMessage(const char *text) {
    if (VORNFileSetKeyValue(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, text, UPDT_MESSAGE_FORMAT) < 0) {
        UPDT_LOG("Failed to VORNFileSetKeyValue[0x%04X %s:%d]", UPDT_LAST_ERROR_ARGS);
    }
}

// The size of the RAID system device, or false when it cannot be learnt.
bool RaidCapacityKB(uint32_t *capacity) {
    int fd = open(kRaidSystemDevice, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        UPDT_LOG("Failed to open [%s]", kRaidSystemDevice);
        return false;
    }
    uint64_t bytes = 0;
    bool known = ioctl(fd, BLKGETSIZE64, &bytes) == 0;
    if (!known) UPDT_LOG("Failed to ioctl get size [BLKGETSIZE64]");
    close(fd);
    if (known) *capacity = CapacityKB(bytes / 1024);
    return known;
}

// The data-volume check: an internal volume, mounted read-write, must have
// more than twice the package archives' size free. Without any internal
// volume there is nothing to stage onto here, and the check passes.
bool PackageSpaceSufficient(const UPDT_PATCH_VERSION *patch) {
    int64_t need = 0;
    UPDT_SPACE_CHECK result = UPDTPackageSpaceCheck(patch, kSourceFile, kPackageCheckLabel, &need);
    if (result == UPDT_SPACE_INSUFFICIENT) {
        char message[256];
        snprintf(message, sizeof message,
                 "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
                 // NOLINTNEXTLINE(bugprone-integer-division): the system's figure drops the remainder, so it always ends in .00
                 static_cast<double>(need / 1024 + 1));
        WriteUserMessage(message);
    }
    return result == UPDT_SPACE_SUFFICIENT;
}

// During a network install the disk may already hold a system; the patch
// must not be older than that one either. A disk without a readable system
// is a fresh install and passes.
int CheckSystemOnDisk(const UPDT_PATCH_VERSION *patch) {
    char device[32] = {};
    TARQDiskSysDevicePathGet(device, sizeof device);
    if (UPDTRootPartitionMount(device) != 0) {
        UPDT_LOG("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        return UPDT_ERR_MOUNT_ROOT;
    }
    UPDT_SYS_INFO disk = {};
    int error = UPDT_ERR_SYS_VERSION;
    if (UPDTSysInfoGet(UPDT_ROOT_MOUNT, &disk, &error) != 0) return UPDT_OK;
    error = UPDT_ERR_VERSION_GATE;
    if (UPDTVersionCheck(&disk, patch, 1, 1, &error) != 0) return error;
    return UPDT_OK;
}

int Analyze(int isNetInstall, UPDT_PATCH_VERSION *patch) {
    if (patch == nullptr) return UPDT_ERR_PATCH_VERSION;
    *patch = {};
    int error = UPDT_ERR_PATCH_VERSION;
    if (UPDTPatchVersionGet(gszUpdateDir, patch, &error) != 0) return error;

    if (!UPDTSystemPartitionSufficient(patch->extractsize)) {
        WriteUserMessage(kSystemVolumeMessage);
        return UPDT_ERR_NO_SPACE;
    }

    UPDT_SYS_INFO system = {};
    error = UPDT_ERR_SYS_VERSION;
    if (UPDTSysInfoGet("/", &system, &error) != 0) return error;

    error = UPDT_ERR_VERSION_GATE;
    if (UPDTVersionCheck(&system, patch, isNetInstall, 0, &error) != 0) return error;

    if (!SameModel(system.unique, patch->unique, sizeof system.unique - 1)) {
        UPDT_LOG("Org Unique = [%s], New Unique=[%s]", system.unique, patch->unique);
        return UPDT_ERR_OTHER_MODEL;
    }

    if (system.buildnumber <= kLastBuildWithPackageCheck && !PackageSpaceSufficient(patch)) {
        return UPDT_ERR_NO_SPACE;
    }

    if (isNetInstall) return CheckSystemOnDisk(patch);
    return UPDT_OK;
}

}  // namespace

int UPDTSystemPartitionResizable(int64_t firstPartitionSectors) {
    uint64_t start = 0;
    uint32_t id = 0;
    if (RCPartitionConfigs(3, kSystemDisk, &start, &id) < 0) {
        UPDT_LOG("RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (start <= kLastFixedThirdStart) {
        UPDT_LOG("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return 0;
    }
    for (int64_t sectors : kResizableSectors) {
        if (firstPartitionSectors == sectors) return 1;
    }
    return 0;
}

int UPDTSystemPartitionSufficient(int64_t extractSizeKB) {
    uint32_t capacity = 0;
    if (TARQConfSupportRaid()) {
        if (!RaidCapacityKB(&capacity)) return 0;
    } else {
        uint64_t start = 0;
        uint32_t id = 0;
        int64_t sectors = RCPartitionConfigs(1, kSystemDisk, &start, &id);
        if (sectors < 0) {
            UPDT_LOG("RCPartitionConfigs(/dev/sda1) failed");
            return 0;
        }
        capacity =
            UPDTSystemPartitionResizable(sectors) ? kResizedCapacityKB : CapacityKB(static_cast<uint64_t>(sectors) / 2);
    }
    // extract + margin - 1 < capacity, arranged so that no sum can overflow.
    if (extractSizeKB < static_cast<int64_t>(capacity) - (kSystemMarginKB - 1)) return 1;
    UPDT_LOG("System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(capacity),
             static_cast<long long>(SaturatingAdd(extractSizeKB, kSystemMarginKB)));
    return 0;
}

int UPDTPatchAnalyze(int isNetInstall, UPDT_PATCH_VERSION *patch) {
    int result = Analyze(isNetInstall, patch);
    // The disk's system partition is never left mounted behind the run.
    if (isNetInstall) UPDTUnmount(UPDT_ROOT_MOUNT);
    return result;
}

UPDT_SPACE_CHECK UPDTPackageSpaceCheck(const UPDT_PATCH_VERSION *patch, const char *source, const char *label,
                                       int64_t *needKB) {
    int64_t need;
    if (__builtin_mul_overflow(patch->packageextractsize, int64_t{2}, &need)) {
        need = patch->packageextractsize > 0 ? INT64_MAX : INT64_MIN;
    }
    *needKB = need;
    UPDT_SPACE_CHECK result = UPDT_SPACE_UNKNOWN;
    VORN_LIST *list = VORNListAlloc(kVolumeListSize);
    if (list != nullptr) {
        FS_PATH_FILTER filter = {"/volume", FS_PATH_FILTER_RW};
        if (TARQFSPathEnum(&filter, &list) < 0) {
            syslog(LOG_ERR, "%s:%d Failed to enumerate file system path, errno=%d \n", source, __LINE__,
                   VORNErrorCodeGet());
        } else {
            int external = 0;
            int i = 0;
            for (; i < list->count; ++i) {
                const char *path = list->items[i];
                VOLUME_PATH_INFO info = {};
                if (TARQVolumePathParse(path, &info) != 1 || info.type != VOLUME_TYPE_INTERNAL) {
                    ++external;
                    continue;
                }
                uint64_t availKB = TARQFSGetFSAvailSize(path) / 1024;
                if (need < 0 || availKB > static_cast<uint64_t>(need)) break;
            }
            bool roomy = i < list->count;
            if (roomy || external != list->count) {
                syslog(LOG_ERR, "%s:%d [%s] Find [%d] internal volume, external volume count= [%d]", source, __LINE__,
                       label, list->count, external);
            }
            result = roomy || external == list->count ? UPDT_SPACE_SUFFICIENT : UPDT_SPACE_INSUFFICIENT;
        }
        VORNListFree(list);
    }
    syslog(LOG_ERR, "%s:%d %s, err=%d", source, __LINE__, label, result == UPDT_SPACE_SUFFICIENT ? 0 : -1);
    return result;
}
