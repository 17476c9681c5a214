// Updating the MSys boot flash: read its division, plan the rows against it,
// divide the flash anew when an image has outgrown its partition, write the
// rows with "/bin/dd", and put the backup back after a failure.
#include "msys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "flash_write.h"
#include "run_record.h"
#include "updater.h"

namespace {

constexpr char kMSysDevice[] = "/dev/mtd0";
constexpr uint32_t kE = kMSysEraseBlockSize;
// Paths and command lines were always formatted into 256 bytes; one that
// would not have fitted is refused rather than used cut.
constexpr size_t kLineLimit = 256;
// Room for the same lines once every path is quoted.
constexpr int kQuotedLineSize = 4096;
constexpr int kFirstProgress = 65;
constexpr int kProgressStep = 5;
constexpr size_t kNameLimit = sizeof(FIS_IMAGE_DESC::name) - 1;

uint64_t BlocksOf(uint64_t bytes) { return static_cast<uint64_t>(UPDTBlocksOf(bytes, kE)); }

// The steps pair row i with partition i and divide the flash by the sizes of
// rows 0 to 7, so anything but eight named rows, each name fitting a
// partition record, and a list of eight records would read or write past
// what is there.
bool TableUsable(const char *fn, int count) {
    bool usable = gPatchCount == kMSysPartitionCount && count >= kMSysPartitionCount;
    for (int i = 0; usable && i < kMSysPartitionCount; ++i) {
        const char *name = gPatchInfo[i].name;
        usable = name != nullptr && name[0] != '\0' && strlen(name) <= kNameLimit && gPatchInfo[i].file != nullptr;
    }
    if (!usable) {
        syslog(LOG_ERR, "%s(%d): the table needs eight named rows and eight partitions (rows %d, partitions %d)", fn,
               __LINE__, static_cast<int>(gPatchCount), count);
    }
    return usable;
}

std::string Device(int index) { return "/dev/mtd" + std::to_string(index); }

// "<upd@te directory>/<file>" and "<upd@te directory>/b@ckup/mtd_<name>";
// false when either would be cut.
bool SourcePaths(const PATCH_INFO &row, const FIS_IMAGE_DESC &entry, char (&image)[kLineLimit],
                 char (&backup)[kLineLimit]) {
    int a = snprintf(image, sizeof image, "%s/%s", gszUpdateDir, row.file);
    // A record's name need not hold a terminator within its 16 bytes.
    int b = snprintf(backup, sizeof backup, "%s/%s/mtd_%.*s", gszUpdateDir, UPDT_BACKUP_DIR,
                     static_cast<int>(strnlen(entry.name, sizeof entry.name)), entry.name);
    return a >= 0 && size_t(a) < sizeof image && b >= 0 && size_t(b) < sizeof backup;
}

// Whether the "/bin/dd" line of a source and device would have fitted.
bool DdLineFits(const char *source, int index) {
    char line[kLineLimit];
    int n = snprintf(line, sizeof line, "/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384", source, index);
    return n >= 0 && size_t(n) < sizeof line;
}

bool Exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// An image or backup that is present must be a regular file itself: dd
// would copy what a link leads to, and wait for ever on a FIFO.
bool Unusable(const char *fn, const char *path) {
    if (!Exists(path) || UPDTIsRegularFile(path)) return false;
    syslog(LOG_ERR, "%s(%d): file [%s] is not a regular file", fn, __LINE__, path);
    return true;
}

// The "/bin/dd" line that copies `source` onto the partition's device;
// `blocks` > 0 stops after that many blocks. Every path is one quoted word,
// so no name can add a command or an option. False when it does not fit.
bool DdCommand(char (&command)[kQuotedLineSize], const char *source, int index, uint32_t blocks) {
    std::string device = Device(index);
    int n = blocks > 0 ? UPDTCommandFormat(command, sizeof command, "/bin/dd if=%s of=%s bs=16384 count=%s", source,
                                           device.c_str(), std::to_string(blocks).c_str())
                       : UPDTCommandFormat(command, sizeof command, "/bin/dd if=%s of=%s bs=16384", source,
                                           device.c_str());
    return n >= 0;
}

uint32_t BlocksForSize(uint32_t size) { return static_cast<uint32_t>(BlocksOf(size)); }

// A group update keeps no backup, so nothing could be put back: the plan
// must be one that can be written in full. Every row to be written (all of
// them once the flash is divided anew) needs its image in the patch, and
// its partition must hold it. The resize plan never grows a fixed
// partition, so an image past one would fail its "/bin/dd" halfway through
// the rows, after the format had emptied the rest of the flash. The image
// itself is measured: a link put in its place would be refused only at its
// own row, after the rows before it were written.
bool WritableWithoutBackup(const char *fn, const FIS_IMAGE_DESC *entries, bool everyRow) {
    for (int i = 0; i < gPatchCount; ++i) {
        const PATCH_INFO &row = gPatchInfo[i];
        if (!everyRow && row.fneedupdate == 0) continue;
        char path[kLineLimit];
        char backup[kLineLimit];
        struct stat image;
        if (!SourcePaths(row, entries[i], path, backup) || lstat(path, &image) != 0 || !S_ISREG(image.st_mode)) {
            syslog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", fn, __LINE__, row.file);
            return false;
        }
        if (BlocksOf(static_cast<uint64_t>(image.st_size)) > row.size / kE) {
            syslog(LOG_ERR, "%s(%d): no backup, and [%s] cannot hold its image", fn, __LINE__, row.name);
            return false;
        }
    }
    return true;
}

}  // namespace

const PATCH_INFO gMSysPatchTemplate[kMSysPartitionCount] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 0},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 0},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 0},
    {"zImage.rescue", "zImage.rescue", 0, 0, 0, 0, 0, 0, 0},
    {"rd.rescue", "rd.rescue.bin", 0, 0, 0, 0, 0, 0, 0},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 0},
    {"spare", "spare", 0, 0, 0, 0, 0, 0, 0},
};

const PART_DEVICE_MAP gMSysDeviceTemplate[kMSysPartitionCount + 1] = {
    {"RedBoot", "/dev/mtd0"},       {"zImage", "/dev/mtd1"},         {"rd.gz", "/dev/mtd2"},
    {"zImage.rescue", "/dev/mtd3"}, {"rd.rescue", "/dev/mtd4"},      {"vendor", "/dev/mtd5"},
    {"RedBoot Config", "/dev/mtd6"}, {"spare", "/dev/mtd7"},         {nullptr, nullptr},
};

static_assert(kMSysPartitionCount < kPatchTableRows, "the table keeps an end row behind its rows");
static_assert(kMSysPartitionCount + 1 <= kPartDeviceMapRows, "the device map holds the MSys devices");

void UPDTMSysTablesInit() {
    memset(gPatchInfo, 0, sizeof gPatchInfo);
    memcpy(gPatchInfo, gMSysPatchTemplate, sizeof gMSysPatchTemplate);
    gPatchCount = kMSysPartitionCount;
    memset(gPartDeviceMap, 0, sizeof gPartDeviceMap);
    memcpy(gPartDeviceMap, gMSysDeviceTemplate, sizeof gMSysDeviceTemplate);
    memset(gszDevMtdPartition, 0, sizeof gszDevMtdPartition);
}

int UPDTMSysGetPartitionInfo(FIS_IMAGE_DESC *entries) {
    if (entries == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (!TableUsable(__func__, kMSysPartitionCount)) return -1;
    MSYS_PARTITION_INFO info;
    memset(&info, 0, sizeof info);
    int fd = open(kMSysDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "%s(%d): fail to open /dev/mtd0, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    if (ioctl(fd, MTD_REQ_MSYS_PARTITION_INFO, &info) == -1) {
        syslog(LOG_ERR, "%s(%d): fail to get partition information, errno = %d", __func__, __LINE__, errno);
        close(fd);
        return -1;
    }
    uint32_t base = 0;
    for (int i = 0; i < kMSysPartitionCount; ++i) {
        FIS_IMAGE_DESC &entry = entries[i];
        memset(entry.name, 0, sizeof entry.name);
        memcpy(entry.name, gPatchInfo[i].name, strlen(gPatchInfo[i].name));
        entry.flash_base = base;
        entry.size = info.entry[i].size;
        entry.data_length = info.entry[i].data_length;
        base += info.entry[i].size;
    }
    close(fd);
    return kMSysPartitionCount;
}

int UPDTMSysInitPatchInfo(const FIS_IMAGE_DESC *entries, int count) {
    if (entries == nullptr || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    gEraseBlockSize = kE;
    syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", static_cast<int>(kMSysFlashBlocks),
           static_cast<int>(kE));
    if (gPatchCount <= 0) return 0;
    if (!TableUsable(__func__, count)) return -1;

    // Every row counts against the flash, kept or written: a new division
    // has to hold them all. Block counts in 64 bits, so that a length near
    // 4 GiB never wraps to a handful of blocks.
    uint64_t total = 0;
    for (int i = 0; i < gPatchCount; ++i) {
        PATCH_INFO &row = gPatchInfo[i];
        const FIS_IMAGE_DESC &entry = entries[i];
        struct stat image;
        bool write = lstat(row.file, &image) == 0;
        if (write && !S_ISREG(image.st_mode)) {
            syslog(LOG_ERR, "%s(%d): file [%s] is not a regular file", __func__, __LINE__, row.file);
            return -1;
        }
        if (!write) {
            syslog(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", __func__, __LINE__, row.file);
        }
        row.start = entry.flash_base;
        row.size = entry.size;
        row.resize = 0;
        uint64_t nblock;
        if (write) {
            row.datalen = static_cast<int32_t>(static_cast<uint32_t>(image.st_size));
            nblock = BlocksOf(static_cast<uint64_t>(image.st_size));
            row.fneedupdate = 1;
        } else {
            row.datalen = static_cast<int32_t>(entry.data_length);
            nblock = BlocksOf(entry.data_length);
            row.fneedupdate = 0;
        }
        row.balance = UPDTClampInt32(static_cast<int64_t>(row.size / kE) - static_cast<int64_t>(nblock));
        syslog(LOG_ERR,
               "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
               "balance[%d] fneedupdate[%d]",
               row.name, row.file, row.start, static_cast<int>(row.size),
               static_cast<unsigned long>(static_cast<uint32_t>(row.datalen)), UPDTClampInt32(static_cast<int64_t>(nblock)),
               row.balance, row.fneedupdate);
        total += nblock;
    }
    if (total > kMSysFlashBlocks) {
        syslog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d blocks)", __func__, __LINE__,
               UPDTClampInt32(static_cast<int64_t>(total)));
        return -1;
    }
    return 0;
}

int UPDTMSysFormat(const uint32_t *counts, int n) {
    if (n != kMSysPartitionCount || counts == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    MSYS_PARTITION_BLOCKS blocks;
    memcpy(blocks.count, counts, sizeof blocks.count);
    int fd = open(kMSysDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "%s(%d): failed to open /dev/mtd0, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    // The driver takes the block count itself, not a pointer to it.
    if (ioctl(fd, MTD_REQ_MSYS_FORMAT, static_cast<unsigned long>(kMSysFlashBlocks)) == -1) {
        syslog(LOG_ERR, "%s(%d): failed to format, errno = %d", __func__, __LINE__, errno);
        close(fd);
        return -1;
    }
    if (ioctl(fd, MTD_REQ_MSYS_PARTITION, &blocks) == -1) {
        syslog(LOG_ERR, "%s(%d): failed to partition, errno = %d", __func__, __LINE__, errno);
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

int UPDTMSysDoPatch(const FIS_IMAGE_DESC *entries, int count, int *repartitioned) {
    const char *fn = __func__;
    if (entries == nullptr || count <= 0 || repartitioned == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error ", fn, __LINE__);
        return -1;
    }
    if (gPatchCount <= 0) return 0;
    if (!TableUsable(fn, count)) return -1;

    // Every path and line is checked before the flash is touched.
    for (int i = 0; i < gPatchCount; ++i) {
        char image[kLineLimit];
        char backup[kLineLimit];
        if (!SourcePaths(gPatchInfo[i], entries[i], image, backup) || !DdLineFits(image, i) ||
            !DdLineFits(backup, i)) {
            syslog(LOG_ERR, "%s(%d): the paths of [%s] are too long", fn, __LINE__, gPatchInfo[i].name);
            return -1;
        }
    }

    bool repartition = false;
    for (int i = 0; i < gPatchCount; ++i) repartition = repartition || gPatchInfo[i].balance < 0;
    if (repartition) {
        syslog(LOG_ERR, "%s(%d): NEED RE-PARTITION!!", fn, __LINE__);
        // A new division empties the whole flash: each row must have
        // something to be written from, the patch's image or else (outside a
        // group update, which keeps none) its backup.
        for (int i = 0; i < gPatchCount; ++i) {
            char image[kLineLimit];
            char backup[kLineLimit];
            SourcePaths(gPatchInfo[i], entries[i], image, backup);
            if (Unusable(fn, image) || (!Exists(image) && Unusable(fn, backup))) return -1;
            if (gIsGroupUpdate == 1 && !Exists(gPatchInfo[i].file)) {
                syslog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", fn, __LINE__, gPatchInfo[i].file);
                return -1;
            }
            if (gIsGroupUpdate != 1 && !Exists(image) && !Exists(backup)) {
                syslog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", fn, __LINE__, backup);
                return -1;
            }
        }
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchCount) == -1) {
            syslog(LOG_ERR, "%s(%d): fail to resize", fn, __LINE__);
            return -1;
        }
    }
    if (gIsGroupUpdate == 1 && !WritableWithoutBackup(fn, entries, repartition || *repartitioned != 0)) return -1;
    if (repartition) {
        uint32_t counts[kMSysPartitionCount];
        for (int k = 0; k < kMSysPartitionCount; ++k) counts[k] = BlocksForSize(gPatchInfo[k].size);
        // Set before the requests: once the format has been asked for, the
        // old division may be gone even when dividing anew then fails, and
        // the rollback has to restore it.
        *repartitioned = 1;
        if (UPDTMSysFormat(counts, kMSysPartitionCount) == -1) {
            syslog(LOG_ERR, "%s(%d): fail to resize", fn, __LINE__);
            return -1;
        }
    }

    int progress = kFirstProgress;
    for (int i = 0; i < gPatchCount; ++i, progress += kProgressStep) {
        const PATCH_INFO &row = gPatchInfo[i];
        if (*repartitioned == 0 && row.fneedupdate == 0) {
            syslog(LOG_ERR, "%s: skip updating [%s]", fn, row.name);
            continue;
        }
        char image[kLineLimit];
        char backup[kLineLimit];
        SourcePaths(row, entries[i], image, backup);
        // A row kept from its backup goes back only as far as its new size:
        // a partition that gave blocks away is smaller than its backup, and
        // its data lies in the part that stayed.
        if (Unusable(fn, image)) return -1;
        bool fromPatch = Exists(image);
        if (!fromPatch && Unusable(fn, backup)) return -1;
        char command[kQuotedLineSize];
        if (!DdCommand(command, fromPatch ? image : backup, i, fromPatch ? 0 : BlocksForSize(row.size))) {
            syslog(LOG_ERR, "%s(%d): the command for [%s] is too long", fn, __LINE__, row.name);
            return -1;
        }
        syslog(LOG_ERR, "szCmd=[%s]", command);
        if (UPDTExecute(command) != 0) return -1;
        UPDTProgressSet('P', progress);
        syslog(LOG_ERR, "%s: Finish updating [%s]", fn, row.name);
    }
    return 0;
}

int UPDTMSysRollBack(const FIS_IMAGE_DESC *entries, int count, int repartitioned) {
    const char *fn = __func__;
    if (entries == nullptr || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", fn, __LINE__);
        return -1;
    }
    if (gPatchCount > 0 && !TableUsable(fn, count)) return -1;
    if (repartitioned == 1) {
        if (count < kMSysPartitionCount) {
            syslog(LOG_ERR, "%s(%d): the old division needs eight partitions (partitions %d)", fn, __LINE__, count);
            return -1;
        }
        uint32_t counts[kMSysPartitionCount];
        for (int k = 0; k < kMSysPartitionCount; ++k) counts[k] = BlocksForSize(entries[k].size);
        // Without the old division no backup fits its partition: stop here.
        if (UPDTMSysFormat(counts, kMSysPartitionCount) == -1) {
            syslog(LOG_ERR, "%s(%d): fail to resize", fn, __LINE__);
            return -1;
        }
    }

    // Every row, written or not, goes back; one that cannot is reported at
    // the end and does not keep the others from theirs.
    int result = 0;
    int progress = kFirstProgress;
    for (int i = 0; i < gPatchCount; ++i, progress += kProgressStep) {
        char image[kLineLimit];
        char backup[kLineLimit];
        char command[kQuotedLineSize];
        if (!SourcePaths(gPatchInfo[i], entries[i], image, backup) || !DdLineFits(backup, i) ||
            !DdCommand(command, backup, i, 0)) {
            syslog(LOG_ERR, "%s(%d): the backup path of [%s] is too long", fn, __LINE__, gPatchInfo[i].name);
            result = -1;
            continue;
        }
        if (Unusable(fn, backup)) {
            result = -1;
            continue;
        }
        syslog(LOG_ERR, "%s(%d): command=[%s]", fn, __LINE__, command);
        if (UPDTExecute(command) != 0) {
            result = -1;
            continue;
        }
        UPDTProgressSet('P', progress);
        syslog(LOG_ERR, "%s: Finish updating [%s]", fn, gPatchInfo[i].name);
    }
    // Only a flash put back whole drops its backup from the run's record.
    if (result == 0 && UPDTRecordFlashDrop() != 0) result = -1;
    return result;
}
