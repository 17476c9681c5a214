// The boot flash is backed up whole before it is touched, then each planned
// partition gets its new place and size, is erased, written and read back,
// and only then described anew in the FIS directory. A failed run puts the
// backup back.
#include "flash_write.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/fixed_name.h"
#include "report.h"
#include "run_record.h"
#include "tarqsdk/mtd.h"
#include "updater.h"

UPDT_FLASH_PROGRESS gFlashProgress;

namespace {

constexpr char kSourceFile[] = "updater";
constexpr int kAttempts = 3;
constexpr uint32_t kEraseStep = 0x80000;
constexpr uint64_t kEraseWeight = 5;
constexpr int kCopyBufferSize = 16384;
constexpr int kCompareBufferSize = 8192;
// The command lines and paths of the flash steps were always formatted into
// 256 bytes; a line that would not have fitted is refused rather than run cut
// or differently.
constexpr size_t kLineLimit = 256;
// Room for the same lines once every path is quoted.
constexpr int kQuotedLineSize = 4096;

// cppcheck 2.10 cannot expand __VA_OPT__, so it reads the caller's format and
// arguments without the prefix, which is the part worth checking.
#ifdef __CPPCHECK__
#define FLASH_LOG(...) syslog(LOG_ERR, __VA_ARGS__)
#define FLASH_LOG_AT(fn, ...) ((void)(fn), syslog(LOG_ERR, __VA_ARGS__))
#else
#define FLASH_LOG(fmt, ...) syslog(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define FLASH_LOG_AT(fn, fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, kSourceFile, __LINE__, (fn)__VA_OPT__(, ) __VA_ARGS__)
#endif

// What a FIS entry calls itself: its name field need not hold a terminator.
std::string EntryName(const FIS_IMAGE_DESC &entry) {
    return std::string(entry.name, strnlen(entry.name, sizeof entry.name));
}

bool FitsLine(const char *format, const std::string &a, const std::string &b, const std::string &c,
              const std::string &d) {
    char line[kLineLimit];
    int n = snprintf(line, sizeof line, format, a.c_str(), b.c_str(), c.c_str(), d.c_str());
    return n >= 0 && size_t(n) < sizeof line;
}

std::string BackupDir() { return std::string(gszUpdateDir) + "/" + UPDT_BACKUP_DIR; }
std::string BackupFile(const std::string &dir, const std::string &name) { return dir + "/mtd_" + name; }

UPDT_SAVED_ENTRY SavedOf(const FIS_IMAGE_DESC &entry) {
    return {EntryName(entry), entry.flash_base, entry.size, entry.data_length};
}

// A copy that is no regular file is no copy of a partition.
bool SyncFile(int dirFd, const std::string &name) {
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool synced = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fsync(fd) == 0;
    return close(fd) == 0 && synced;
}

// Records the backup as the last whole contents of the flash, which is
// about to change. Every copy, its directory and the upd@te directory are on
// the disk first: the record must never outlive the copies it vouches for.
int BackupRecordSet(const char *fn, const std::vector<UPDT_SAVED_ENTRY> &saved) {
    int dir = open(BackupDir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int parent = open(gszUpdateDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    bool ok = dir >= 0 && parent >= 0 && fstat(dir, &st) == 0 && tarq::IsOwnDirectory(st);
    std::string record;
    for (size_t i = 0; ok && i < saved.size(); ++i) {
        ok = SyncFile(dir, "mtd_" + saved[i].name);
        if (!ok) syslog(LOG_ERR, "%s(%d): the backup of [%s] is no whole file", fn, __LINE__, saved[i].name.c_str());
        record += UPDTFlashEntryLine(saved[i]);
    }
    ok = ok && fsync(dir) == 0 && fsync(parent) == 0;
    if (!ok) syslog(LOG_ERR, "%s(%d): fail to sync the backup [%s]", fn, __LINE__, BackupDir().c_str());
    // The MSys flash has no FIS directory; its partitions go back only
    // through its own rollback.
    ok = ok && UPDTRecordFlashSet(gszDevMtdPartition[0] != '\0' ? "fis" : "msys", BackupDir(), record) == 0;
    if (parent >= 0) close(parent);
    if (dir >= 0) close(dir);
    return ok ? 0 : -1;
}

bool LineFits(const std::string &line) { return line.size() < kLineLimit; }

// Both "/bin/dd" lines of a partition, the backup's and the rollback's, as
// they would have been formatted: when either does not fit, the partition
// must not be backed up, since it could not be put back.
bool DdLinesFit(const std::string &device, const std::string &dir, const std::string &name) {
    const std::string backup = BackupFile(dir, name);
    return LineFits("/bin/dd if=\"" + device + "\" of=\"" + backup + "\" bs=16384") &&
           LineFits("/bin/dd if=\"" + backup + "\" of=\"" + device + "\" bs=131072");
}

// Copies one partition with "/bin/dd" in blocks of `blockSize`.
int RunDd(const char *fn, int line, const std::string &from, const std::string &to, const char *blockSize) {
    char command[kQuotedLineSize];
    std::string format = std::string("/bin/dd if=%s of=%s bs=") + blockSize;
    if (UPDTCommandFormat(command, sizeof command, format.c_str(), from.c_str(), to.c_str()) < 0) return -1;
    syslog(LOG_ERR, "%s(%d): command=[%s]", fn, line, command);
    return UPDTExecute(command);
}

// The last value ReportProgress wrote; -1 before the write's first.
int gLastReported = -1;

// 60 to 100 across the write; on models whose eMMC stage comes first the
// write has 80 to 100, so that the figure never falls back. The file is
// rewritten only when the figure changes: the copy and the comparison report
// after every buffer, thousands of times for a large image.
void ReportProgress() {
    uint64_t base = gSupportEmmcBoot ? 80 : 60;
    uint64_t span = 100 - base;
    uint64_t value = gFlashProgress.total == 0 ? base : base + gFlashProgress.done * span / gFlashProgress.total;
    int percent = value > 100 ? 100 : int(value);
    if (percent == gLastReported) return;
    gLastReported = percent;
    UPDTProgressSet('P', percent);
}

// "<upd@te directory>/<file>" of a row; false when it would be cut.
bool ImagePath(const PATCH_INFO &row, char (&path)[kLineLimit]) {
    int n = snprintf(path, sizeof path, "%s/%s", gszUpdateDir, row.file);
    return n >= 0 && size_t(n) < sizeof path;
}

uint32_t BlocksFor(uint64_t bytes, uint32_t eraseSize) { return uint32_t((bytes + eraseSize - 1) / eraseSize); }

// The image paths of all rows to write, checked before the first change.
bool ImagePathsFit(const char *fn) {
    for (int i = 0; i < gPatchCount; ++i) {
        const PATCH_INFO &row = gPatchInfo[i];
        if (!row.fneedupdate) continue;
        char path[kLineLimit];
        if (!ImagePath(row, path)) {
            syslog(LOG_ERR, "%s(%d): image path of [%s] is too long", fn, __LINE__, row.name);
            return false;
        }
    }
    return true;
}

// Without a backup nothing can be put back, so the plan must be one that can
// be written in full: every marked partition's image present, and no fixed
// partition left too small for its image.
bool WritableWithoutBackup(const char *fn) {
    for (int i = 0; i < gPatchCount; ++i) {
        const PATCH_INFO &row = gPatchInfo[i];
        if (!row.fneedupdate) continue;
        char path[kLineLimit];
        if (!ImagePath(row, path) || !UPDTIsRegularFile(path)) {
            syslog(LOG_ERR, "%s(%d): no backup, and the image of [%s] is missing", fn, __LINE__, row.name);
            return false;
        }
        if (UPDTIsFixedPartition(row.name) && gEraseBlockSize != 0 &&
            BlocksFor(uint32_t(row.datalen), gEraseBlockSize) > row.size / gEraseBlockSize) {
            syslog(LOG_ERR, "%s(%d): no backup, and [%s] cannot hold its image", fn, __LINE__, row.name);
            return false;
        }
    }
    return true;
}

// `total` of the progress: 7.7 units per byte of every image to write.
uint64_t EstimatedTotal() {
    int64_t bytes = 0;
    for (int i = 0; i < gPatchCount; ++i) {
        if (gPatchInfo[i].fneedupdate == 1) bytes += gPatchInfo[i].datalen;
    }
    return bytes > 0 ? uint64_t(double(bytes) * 7.7) : 0;
}

uint64_t WrittenBefore(int row) {
    uint64_t bytes = 0;
    for (int i = 0; i < row; ++i) {
        if (gPatchInfo[i].fneedupdate == 1 && gPatchInfo[i].datalen > 0) bytes += uint64_t(gPatchInfo[i].datalen);
    }
    return 2 * bytes;
}

enum class Attempt { Written, Failed, GiveUp };

// One erase of a partition as the flash code does it: whole 512 KiB steps,
// then the rest in erase blocks. A failed step is only logged: the read-back
// shows what it left.
Attempt ErasePartition(const char *device) {
    const char *fn = "UPDTDoPatch";
    mtd_info_user info;
    if (TARQMTDGetDeviceInfo(device, &info, sizeof info) == -1) {
        FLASH_LOG("Failed to get information of the device [%s]!!\n", device);
        return Attempt::GiveUp;
    }
    if (info.erasesize > kEraseStep) {
        FLASH_LOG_AT(fn, "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!");
        return Attempt::GiveUp;
    }
    uint32_t steps = info.size >> 19;
    uint32_t rest = info.size & (kEraseStep - 1);
    if (info.erasesize == 0 || rest % info.erasesize != 0) {
        FLASH_LOG("%s: TARQMTDErasePartition() fail, Erase MTD rest of size fail !!", fn);
        return Attempt::Failed;
    }
    uint32_t offset = 0;
    for (uint32_t step = 0; step < steps; ++step, offset += kEraseStep) {
        if (TARQMTDErasePartitionRange(device, offset, kEraseStep) != 0) {
            FLASH_LOG("%s: TARQMTDErasePartitionRange() %d - %d fail", fn, int(offset), int(offset + kEraseStep));
        }
        gFlashProgress.done += kEraseWeight * kEraseStep;
        ReportProgress();
    }
    for (uint32_t end = steps * kEraseStep + rest; offset < end; offset += info.erasesize) {
        if (TARQMTDErasePartitionRange(device, offset, info.erasesize) != 0) {
            FLASH_LOG("%s: TARQMTDErasePartitionRange() %d - %d fail", fn, int(offset), int(offset + info.erasesize));
        }
        gFlashProgress.done += kEraseWeight * info.erasesize;
        ReportProgress();
    }
    gFlashProgress.erased += kEraseWeight * info.size;
    return Attempt::Written;
}

Attempt TryWrite(const PATCH_INFO &row, const char *device, ssize_t attempt, uint64_t writtenBefore) {
    const char *fn = "UPDTDoPatch";
    gFlashProgress.done = writtenBefore + gFlashProgress.erased;
    ReportProgress();
    if (TARQMTDUnlock(device) != 0) {
        FLASH_LOG("%s: unlock [%s] fail", fn, device);
        return Attempt::Failed;
    }
    FLASH_LOG_AT(fn, "Try to Erase MTD Partition(%s), [%zd/%d]...", device, attempt, kAttempts);
    Attempt erased = ErasePartition(device);
    if (erased != Attempt::Written) return erased;

    char path[kLineLimit];
    if (!ImagePath(row, path)) return Attempt::GiveUp;  // refused before the first change
    FLASH_LOG_AT(fn, "Try to Write MTD Partition(%s), [%zd/%d]...", device, attempt, kAttempts);
    if (UPDTCopyFile(path, device, row.datalen, kCopyBufferSize) == -1) return Attempt::Failed;
    FLASH_LOG_AT(fn, "Try to Verify MTD Partition(%s), [%zd/%d]...", device, attempt, kAttempts);
    if (UPDTVerifyFile(path, device, row.datalen, kCompareBufferSize) == -1) return Attempt::Failed;
    return Attempt::Written;
}

int RewriteFisEntry(const char *name, uint32_t start, uint32_t size, uint32_t datalen) {
    MTD_FIS_ENTRY_REQ request;
    memset(&request, 0, sizeof request);
    strncpy(request.name, name, sizeof request.name - 1);
    request.flash_base = start;
    request.size = size;
    request.data_length = datalen;
    return TARQMTDModifyFISEntry(gszDevMtdPartition, &request);
}

// What a comparison is for: the write's read-back counts into the progress;
// a check whether a partition still holds its backup finds a difference
// without calling it an error.
enum class CompareUse { Write, Restore, Check };

// Compares the file with the first bytes of the device, chunk by chunk.
int CompareWithDevice(const char *fn, const char *src, const char *dst, int64_t length, int bufsize,
                      CompareUse use) {
    if (src == nullptr || dst == nullptr || length == 0 || bufsize <= 0) return -1;
    // The image or backup lies on the volume: only a regular file itself is
    // read, never what a link leads to, and a FIFO is refused, not waited on.
    int in = UPDTOpenRegularFile(src, O_RDONLY);
    if (in < 0) {
        FLASH_LOG_AT(fn, "open [%s] error: (%d) %s.", src, errno, strerror(errno));
        return -1;
    }
    int device = open(dst, O_RDONLY | O_CLOEXEC);
    if (device < 0) {
        FLASH_LOG_AT(fn, "open [%s] error: (%d) %s.", dst, errno, strerror(errno));
        close(in);
        return -1;
    }
    char *expected = static_cast<char *>(malloc(size_t(bufsize)));
    char *actual = static_cast<char *>(malloc(size_t(bufsize)));
    int result = 0;
    if (expected == nullptr || actual == nullptr) {
        FLASH_LOG_AT(fn, "malloc [%zd] fail: (%d) %s.", ssize_t(bufsize), errno, strerror(errno));
        result = -1;
    }
    long long compared = 0;
    while (result == 0) {
        errno = 0;
        ssize_t n = read(in, expected, size_t(bufsize));
        if (n == 0) break;
        if (n < 0) {
            FLASH_LOG_AT(fn, "read file [%s] error: (%d) %s.", src, errno, strerror(errno));
            result = -1;
            break;
        }
        ssize_t m = read(device, actual, size_t(n));
        if (m != n) {
            FLASH_LOG_AT(fn, "read file [%s] error: (%d) %s.", dst, errno, strerror(errno));
            result = -1;
            break;
        }
        if (memcmp(expected, actual, size_t(n)) != 0) {
            if (use != CompareUse::Check) {
                FLASH_LOG_AT(fn, "compare file [%s] vs [%s] error at offset 0x%lld", src, dst, compared);
            }
            result = -1;
            break;
        }
        compared += n;
        if (use == CompareUse::Write) {
            gFlashProgress.done += uint64_t(n);
            ReportProgress();
        }
    }
    if (result == 0 && compared != length) {
        FLASH_LOG_AT(fn, "read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", src, compared,
                     (long long)length, errno, strerror(errno));
    }
    free(expected);
    free(actual);
    close(device);
    close(in);
    return result;
}

// The device of the partition `name`, once it has the place and size given;
// nullptr (logged) when there is none or it cannot be placed.
const char *PlacePartition(const char *fn, const char *name, uint32_t base, uint32_t size) {
    const char *device = SzUPDTGetDeviceByName(name);
    if (device == nullptr) {
        syslog(LOG_ERR, "%s(%d): fail to get device path", fn, __LINE__);
        return nullptr;
    }
    if (TARQMTDModifyPartitionSize(device, base, size) != 0) {
        FLASH_LOG("%s: TARQMTDModifyPartitionSize() fail", fn);
        return nullptr;
    }
    return device;
}

// Whether the FIS directory describes the entry as the backup saved it.
bool DirectoryHolds(const UPDT_SAVED_ENTRY &saved) {
    int bytes = 0;
    int count = TARQMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes);
    if (count <= 0) return false;
    std::vector<FIS_IMAGE_DESC> entries(static_cast<size_t>(count));
    if (TARQMTDGetPartitionInfo(gszDevMtdPartition, entries.data(), int(count * sizeof(FIS_IMAGE_DESC)), &bytes) !=
        count) {
        return false;
    }
    int index = GetIdxByName(saved.name.c_str(), entries.data(), count);
    if (index < 0) return false;
    const FIS_IMAGE_DESC &entry = entries[size_t(index)];
    return EntryName(entry) == saved.name && entry.flash_base == saved.base && entry.size == saved.size &&
           entry.data_length == saved.datalen;
}

}  // namespace

// Puts one partition back as the backup saved it: its old place and size,
// its contents from "mtd_<name>", read back, and its directory entry. With
// `keepWhole`, a partition that still holds its backup under its old entry
// is left as it is: an erase of a partition the cut run never reached (the
// bootloader's among them) only risks it.
int UPDTFlashPartitionRestore(const char *fn, const std::string &backupDir, const UPDT_SAVED_ENTRY &saved,
                              int keepWhole) {
    // Nothing is erased before the partition is back in its old place, nor
    // without a backup line that can be run.
    const char *device = PlacePartition(fn, saved.name.c_str(), saved.base, saved.size);
    if (device == nullptr) return -1;
    if (!DdLinesFit(device, backupDir, saved.name)) {
        syslog(LOG_ERR, "%s(%d): the backup path of [%s] is too long", fn, __LINE__, saved.name.c_str());
        return -1;
    }
    // dd would wait for ever on a FIFO put in the backup's place, with the
    // partition erased.
    std::string backup = BackupFile(backupDir, saved.name);
    struct stat st;
    if (lstat(backup.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        syslog(LOG_ERR, "%s(%d): the backup [%s] is not a regular file", fn, __LINE__, backup.c_str());
        return -1;
    }
    if (keepWhole &&
        CompareWithDevice(fn, backup.c_str(), device, st.st_size, kCompareBufferSize, CompareUse::Check) == 0 &&
        DirectoryHolds(saved)) {
        FLASH_LOG("%s: [%s] holds its backup", fn, saved.name.c_str());
        return 0;
    }
    if (TARQMTDUnlock(device) != 0) {
        FLASH_LOG("%s: unlock [%s] fail", fn, device);
        return -1;
    }
    FLASH_LOG_AT(fn, "TARQMTDErasePartition(%s)...", device);
    if (TARQMTDErasePartition(device) != 0) {
        FLASH_LOG("%s: TARQMTDErasePartition() fail", fn);
        return -1;
    }
    if (RunDd(fn, __LINE__, backup, device, "131072") != 0) return -1;
    int result = CompareWithDevice(fn, backup.c_str(), device, st.st_size, kCompareBufferSize, CompareUse::Restore);
    if (RewriteFisEntry(saved.name.c_str(), saved.base, saved.size, saved.datalen) != 0) {
        FLASH_LOG("%s: TARQMTDModifyFISEntry() fail", fn);
        result = -1;
    }
    return result;
}


int UPDTCopyFile(const char *src, const char *dst, int64_t length, int bufsize) {
    const char *fn = __func__;
    if (src == nullptr || dst == nullptr || length == 0 || bufsize <= 0) return -1;
    // The image or backup lies on the volume: only a regular file itself is
    // read, never what a link leads to, and a FIFO is refused, not waited on.
    int in = UPDTOpenRegularFile(src, O_RDONLY);
    if (in < 0) {
        FLASH_LOG_AT(fn, "open [%s] error: (%d) %s.", src, errno, strerror(errno));
        return -1;
    }
    int out = open(dst, O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        FLASH_LOG_AT(fn, "open [%s] error: (%d) %s.", dst, errno, strerror(errno));
        close(in);
        return -1;
    }
    char *buffer = static_cast<char *>(malloc(size_t(bufsize)));
    int result = 0;
    if (buffer == nullptr) {
        FLASH_LOG_AT(fn, "malloc [%zd] fail: (%d) %s.", ssize_t(bufsize), errno, strerror(errno));
        result = -1;
    }
    long long copied = 0;
    while (result == 0) {
        errno = 0;
        ssize_t n = read(in, buffer, size_t(bufsize));
        if (n == 0) break;
        if (n < 0 || errno != 0) {
            FLASH_LOG_AT(fn, "read file [%s] error: (%d) %s.", src, errno, strerror(errno));
            result = -1;
            break;
        }
        if (write(out, buffer, size_t(n)) != n) {
            FLASH_LOG_AT(fn, "write file [%s] error: (%d) %s.", dst, errno, strerror(errno));
            result = -1;
            break;
        }
        copied += n;
        gFlashProgress.done += uint64_t(n);
        ReportProgress();
    }
    if (result == 0 && copied != length) {
        FLASH_LOG_AT(fn, "read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", src, copied,
                     (long long)length, errno, strerror(errno));
    }
    free(buffer);
    close(out);
    close(in);
    return result;
}

int UPDTVerifyFile(const char *src, const char *dst, int64_t length, int bufsize) {
    return CompareWithDevice(__func__, src, dst, length, bufsize, CompareUse::Write);
}

int UPDTBackupOldPartition(const FIS_IMAGE_DESC *entries, int count) {
    if (entries == nullptr || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    std::string dir = BackupDir();
    // The backups of a run cut short hold the last whole flash: every run
    // puts them back first, and nothing is saved over them here.
    if (UPDTRecordForeign()) {
        syslog(LOG_ERR, "%s(%d): [%s] names the backups of an interrupted run", __func__, __LINE__, UPDT_RECORD_PATH);
        return -1;
    }
    std::vector<UPDT_SAVED_ENTRY> saved;
    for (int i = 0; i < count; ++i) {
        saved.push_back(SavedOf(entries[i]));
        if (!UPDTFlashEntryRecordable(saved.back().name)) {
            syslog(LOG_ERR, "%s(%d): the partition name [%s] cannot be recorded", __func__, __LINE__,
                   saved.back().name.c_str());
            return -1;
        }
    }
    char command[kQuotedLineSize];
    if (!FitsLine("/bin/rm -rf %s/%s; /bin/mkdir -p %s/%s", gszUpdateDir, UPDT_BACKUP_DIR, gszUpdateDir,
                  UPDT_BACKUP_DIR) ||
        UPDTCommandFormat(command, sizeof command, "/bin/rm -rf %s; /bin/mkdir -p %s", dir.c_str(), dir.c_str()) < 0) {
        syslog(LOG_ERR, "%s(%d): the backup directory's path is too long", __func__, __LINE__);
        return -1;
    }
    syslog(LOG_ERR, "szCmd=[%s]", command);
    if (UPDTExecute(command) != 0) return -1;

    for (int i = 0; i < count; ++i) {
        const std::string &name = saved[size_t(i)].name;
        const char *device = SzUPDTGetDeviceByName(name.c_str());
        if (device == nullptr) {
            syslog(LOG_ERR, "%s(%d): fail to get device path", __func__, __LINE__);
            return -1;
        }
        if (!DdLinesFit(device, dir, name)) {
            syslog(LOG_ERR, "%s(%d): the backup path of [%s] is too long", __func__, __LINE__, name.c_str());
            return -1;
        }
        if (RunDd(__func__, __LINE__, device, BackupFile(dir, name), "16384") != 0) return -1;
        // On models whose eMMC stage comes first the plan has reported 70
        // already and the write starts at 80.
        int value = gSupportEmmcBoot ? 71 + (i < 8 ? i : 8) : 30 + 5 * i;
        UPDTProgressSet('P', value);
    }
    return BackupRecordSet(__func__, saved);
}

int UPDTDoPatch(const FIS_IMAGE_DESC *entries, int count) {
    const char *fn = __func__;
    if (entries == nullptr || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", fn, __LINE__);
        return -1;
    }
    for (int i = 0; i < gPatchCount; ++i) {
        if (gPatchInfo[i].balance >= 0) continue;
        syslog(LOG_ERR, "%s(%d): NEED RESIZE THE PARTITION", fn, __LINE__);
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchCount) != 0) {
            syslog(LOG_ERR, "%s(%d): fail to resize", fn, __LINE__);
            return -1;
        }
        break;
    }
    if (!ImagePathsFit(fn)) return -1;
    if (gIsGroupUpdate && !WritableWithoutBackup(fn)) return -1;
    gFlashProgress.total = EstimatedTotal();
    gLastReported = -1;

    for (int i = 0; i < gPatchCount; ++i) {
        const PATCH_INFO &row = gPatchInfo[i];
        if (row.fneedupdate == 0) {
            FLASH_LOG("%s: skip updating [%s]", fn, row.name);
            continue;
        }
        const char *device = PlacePartition(fn, row.name, row.start, row.size);
        if (device == nullptr) return -1;
        uint64_t writtenBefore = WrittenBefore(i);
        Attempt outcome = Attempt::Failed;
        ssize_t attempt = 0;
        for (; attempt < kAttempts; ++attempt) {
            outcome = TryWrite(row, device, attempt, writtenBefore);
            if (outcome != Attempt::Failed) break;
        }
        if (outcome != Attempt::Written) {
            FLASH_LOG_AT(fn, "Try to Update [%s] %zd counts failed ...", device, attempt);
            return -1;
        }
        if (RewriteFisEntry(row.name, row.start, row.size, uint32_t(row.datalen)) != 0) {
            FLASH_LOG("%s: TARQMTDModifyFISEntry() fail", fn);
            return -1;
        }
        FLASH_LOG("%s: Finish updating [%s]", fn, row.name);
    }
    return 0;
}

// Every marked partition gets its old place, size, contents and directory
// entry back. A partition that cannot be restored is reported and the others
// are restored all the same: stopping would leave them erased or half written.
// Only a flash put back whole drops the backup from the run's record.
int UPDTRollBack(const FIS_IMAGE_DESC *entries, int count) {
    const char *fn = __func__;
    if (entries == nullptr || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", fn, __LINE__);
        return -1;
    }
    int result = 0;
    for (int i = 0; i < gPatchCount; ++i) {
        const PATCH_INFO &row = gPatchInfo[i];
        if (row.fneedupdate == 0) {
            FLASH_LOG("%s: skip recoverying [%s]", fn, row.name);
            continue;
        }
        int index = GetIdxByName(row.name, entries, count);
        if (index < 0) {
            syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", fn, __LINE__, i, row.name);
            result = -1;
        } else if (UPDTFlashPartitionRestore(fn, BackupDir(), SavedOf(entries[index]), 0) != 0) {
            result = -1;
        }
    }
    if (result == 0 && UPDTRecordFlashDrop() != 0) result = -1;
    return result;
}
