// The plan of the boot-flash write: where each partition lies, how much its
// new data occupies, whether it is written at all, and, when an image has
// outgrown its partition, which erase blocks move to it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "flash.h"
#include "report.h"

uint32_t gEraseBlockSize;

namespace {

constexpr char kSourceFile[] = "updater";
constexpr char kRedBootName[] = "RedBoot";
constexpr char kFisDirectoryName[] = "FIS Directory";
constexpr char kBootloaderFile[] = "RedBoot.msys";
constexpr char kBootloaderDeviceBase[] = "/dev/mtd";
constexpr int kBootloaderDeviceNumber = 0;
// The padded copy of the bootloader image lives in a file of our own: root
// writes it, and anybody may plant a link in /tmp under a fixed name.
constexpr char kPaddedImageTemplate[] = "/tmp/imgbuff.tmp.XXXXXX";
constexpr const char *kFixedPartitions[] = {"vendor", "RedBoot Config", "FIS Directory"};

enum class FlashMatch { Same, Differs, Unknown };

// Appends `count` bytes of 0xff at the end of the file.
bool AppendErased(int fd, unsigned long long count) {
    // cp wrote through a description of its own: ours still stands at 0.
    if (lseek(fd, 0, SEEK_END) < 0) return false;
    char fill[16384];
    memset(fill, 0xff, sizeof fill);
    while (count > 0) {
        size_t chunk = count < sizeof fill ? static_cast<size_t>(count) : sizeof fill;
        ssize_t written = write(fd, fill, chunk);
        if (written <= 0) return false;
        count -= static_cast<unsigned long long>(written);
    }
    return true;
}

// Pads the copy held by `fd` with 0xff to the partition's length, as the
// flash holds a shorter image, and compares its checksum with the flash's.
FlashMatch PadAndCompare(int fd, const char *path, const char *flashChecksum, const char *flashSize) {
    struct stat copy;
    char *end = nullptr;
    unsigned long long partitionLength = strtoull(flashSize, &end, 10);
    bool padded = fstat(fd, &copy) == 0 && end != flashSize && *end == '\0';
    if (padded && partitionLength > static_cast<unsigned long long>(copy.st_size)) {
        padded = AppendErased(fd, partitionLength - static_cast<unsigned long long>(copy.st_size));
    }
    if (!padded) {
        UPDT_LOG("fail to pad %s", path);
        return FlashMatch::Unknown;
    }
    char checksum[16] = "";
    char size[16] = "";
    if (UPDTChecksumGet(path, checksum, size) != 0) return FlashMatch::Unknown;
    return strcmp(checksum, flashChecksum) == 0 ? FlashMatch::Same : FlashMatch::Differs;
}

// Whether the bootloader partition already holds the image `file`.
FlashMatch CompareWithFlash(const char *file) {
    char device[32];
    snprintf(device, sizeof device, "%s%d", kBootloaderDeviceBase, kBootloaderDeviceNumber);
    char flashChecksum[16] = "";
    char flashSize[16] = "";
    if (UPDTChecksumGet(device, flashChecksum, flashSize) != 0) return FlashMatch::Unknown;

    char path[sizeof kPaddedImageTemplate];
    memcpy(path, kPaddedImageTemplate, sizeof path);
    int fd = mkstemp(path);
    if (fd < 0) {
        UPDT_LOG("fail to open %s", kPaddedImageTemplate);
        return FlashMatch::Unknown;
    }
    FlashMatch match = FlashMatch::Unknown;
    char command[256];
    int status = -1;
    // cp writes onto the file we own; the image's name can add no word.
    if (UPDTCommandFormat(command, sizeof command, "/bin/cp %s %s", file, path) >= 0) {
        // NOLINTNEXTLINE(cert-env33-c): every argument is one quoted shell word (UPDTCommandFormat)
        int waitStatus = system(command);
        status = UPDTShellStatus(waitStatus);
    }
    if (status != 0) {
        UPDT_LOG("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", file, status);
    } else {
        match = PadAndCompare(fd, path, flashChecksum, flashSize);
    }
    close(fd);
    unlink(path);
    return match;
}

// A row that may give erase blocks to another.
bool MayDonate(const PATCH_INFO &row) {
    return row.name != nullptr && !UPDTIsFixedPartition(row.name) && strcasecmp(row.name, kBootloaderFile) != 0;
}

}  // namespace

int UPDTIsFixedPartition(const char *name) {
    if (name == nullptr) return 0;
    for (const char *fixed : kFixedPartitions) {
        if (strcasecmp(name, fixed) == 0) return 1;
    }
    return 0;
}

int UPDTInitPatchInfo(const FIS_IMAGE_DESC *entries, int count) {
    if (entries == nullptr || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    struct mtd_info_user info;
    const char *device = SzUPDTGetDeviceByName(kFisDirectoryName);
    if (device == nullptr || TARQMTDGetDeviceInfo(device, &info, sizeof info) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to get device info", __func__, __LINE__);
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        syslog(LOG_ERR, "%s(%d): gEraseBlockSize == 0", __func__, __LINE__);
        return -1;
    }
    const uint32_t eraseSize = gEraseBlockSize;

    // The span the new images must fit in. The first entry of a name counts,
    // as for the rows below.
    bool haveFis = false;
    bool haveRedBoot = false;
    uint32_t fisBase = 0;
    uint32_t fisSize = 0;
    uint32_t redBootBase = 0;
    for (int i = 0; i < count; ++i) {
        if (!haveFis && UPDTFisNameEquals(entries[i], kFisDirectoryName)) {
            haveFis = true;
            fisBase = entries[i].flash_base;
            fisSize = entries[i].size;
        } else if (!haveRedBoot && UPDTFisNameEquals(entries[i], kRedBootName)) {
            haveRedBoot = true;
            redBootBase = entries[i].flash_base;
        }
    }
    if (fisSize == 0 || fisBase <= redBootBase) {
        syslog(LOG_ERR, "%s(%d): ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", __func__, __LINE__,
               static_cast<unsigned long>(fisBase), static_cast<unsigned long>(redBootBase),
               static_cast<unsigned long>(fisSize));
        syslog(LOG_ERR, "%s(%d): flashsize == 0", __func__, __LINE__);
        return -1;
    }
    const uint32_t flashSize = fisBase + fisSize - redBootBase;
    if (flashSize == 0) {
        syslog(LOG_ERR, "%s(%d): flashsize == 0", __func__, __LINE__);
        return -1;
    }
    syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, eraseSize);
    if (gPatchCount <= 0) return 0;

    // Only the images that are written count against the flash.
    int64_t total = 0;
    const int rows = gPatchCount < kPatchTableRows ? gPatchCount : kPatchTableRows;
    for (int j = 0; j < rows; ++j) {
        PATCH_INFO &row = gPatchInfo[j];
        int idx = GetIdxByName(row.name, entries, count);
        if (idx < 0) {
            syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, j,
                   row.name != nullptr ? row.name : "(null)");
            return -1;
        }
        const FIS_IMAGE_DESC &entry = entries[idx];
        const char *file = row.file != nullptr ? row.file : "(null)";
        struct stat image;
        bool write = row.file != nullptr && lstat(row.file, &image) == 0;
        // Whatever stands under an image's name must be the image itself: a
        // link would have another file written to the flash, and reading a
        // FIFO or a device would wait for ever. Keeping the partition instead
        // would install half of the patch.
        if (write && !S_ISREG(image.st_mode)) {
            syslog(LOG_ERR, "%s(%d): file [%s] is not a regular file", __func__, __LINE__, file);
            return -1;
        }
        if (!write) {
            syslog(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", __func__, __LINE__, file);
        } else if (strcmp(row.file, kBootloaderFile) == 0) {
            // A comparison that cannot be completed writes the image: the
            // patch asks for it, and the write is verified and can be rolled
            // back, while keeping a bootloader we could not check cannot.
            if (CompareWithFlash(row.file) == FlashMatch::Same) {
                syslog(LOG_ERR, "Skipping %s due to the checksum matches", file);
                write = false;
            }
        }
        row.start = entry.flash_base;
        row.size = entry.size;
        row.resize = 0;
        int64_t nblock;
        if (write) {
            row.datalen = static_cast<int32_t>(static_cast<uint32_t>(image.st_size));
            nblock = UPDTBlocksOf(static_cast<uint64_t>(image.st_size), eraseSize);
            row.fneedupdate = 1;
        } else {
            row.datalen = static_cast<int32_t>(entry.data_length);
            nblock = UPDTBlocksOf(entry.data_length, eraseSize);
            row.fneedupdate = 0;
        }
        row.balance = UPDTClampInt32(static_cast<int64_t>(row.size / eraseSize) - nblock);
        const int64_t counted = write ? nblock : 0;
        total += counted;
        syslog(LOG_ERR,
               "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] "
               "fneedupdate[%d]",
               row.name, file, row.start, static_cast<int>(row.size),
               static_cast<unsigned long>(static_cast<uint32_t>(row.datalen)), UPDTClampInt32(counted), row.balance,
               row.fneedupdate);
    }
    if (static_cast<uint64_t>(total) > flashSize / eraseSize) {
        syslog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d)", __func__, __LINE__,
               UPDTClampInt32(total));
        return -1;
    }
    return 0;
}

int ErrUPDTAdjustPartitionSize(PATCH_INFO *table, int count) {
    if (table == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // One block at a time from the row with the most to spare (the earlier on
    // a tie). The candidate is drawn only from rows that may give: a fixed
    // partition keeps its place in the second pass, so a block taken from it
    // would make its neighbour grow into it.
    for (int i = 0; i < count; ++i) {
        while (table[i].balance < 0) {
            int donor = -1;
            for (int j = 0; j < count; ++j) {
                if (j == i || !MayDonate(table[j])) continue;
                if (donor < 0 || table[j].balance > table[donor].balance) donor = j;
            }
            if (donor < 0 || table[donor].balance < 1) {
                syslog(LOG_ERR, "%s(%d): negative balance", __func__, __LINE__);
                return -1;
            }
            --table[donor].balance;
            --table[donor].resize;
            ++table[i].balance;
            ++table[i].resize;
        }
    }

    // Lay the movable partitions out again: each one moves by what the rows
    // before it gained or lost. Unsigned arithmetic: a negative shift moves a
    // partition down.
    const uint32_t eraseSize = gEraseBlockSize;
    int32_t shift = 0;
    for (PATCH_INFO *row = table; row->name != nullptr; ++row) {
        if (UPDTIsFixedPartition(row->name)) continue;
        if (shift == 0 && row->resize == 0) continue;
        row->fneedupdate = 1;
        row->start += eraseSize * static_cast<uint32_t>(shift);
        row->size += eraseSize * static_cast<uint32_t>(row->resize);
        shift += row->resize;
    }
    return 0;
}
