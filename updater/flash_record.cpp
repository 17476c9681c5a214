// The boot flash's part in the run's record: the backed-up FIS entries as
// the record keeps them, the check that their backups are whole, and the
// putting back of a flash that a run cut short may have left half written.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>

#include "flash_write.h"
#include "internal/fixed_name.h"
#include "updater.h"

namespace {

// Flash base, size and data length in eight hex digits each, then the name
// up to the line's end, since FIS names hold blanks ("RedBoot Config").
constexpr size_t kHexDigits = 8;
constexpr size_t kNameAt = 3 * (kHexDigits + 1);
constexpr size_t kFisNameSize = sizeof(FIS_IMAGE_DESC::name);

bool ParseHex(const std::string &line, size_t at, uint32_t &value) {
    value = 0;
    for (size_t i = at; i < at + kHexDigits; ++i) {
        char c = line[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        value = value << 4 | uint32_t(digit);
    }
    return line[at + kHexDigits] == ' ';
}

// The backup directory, only as a directory that root alone may change: a
// copy anyone else could have replaced is no backup. -1 when there is none.
int OpenBackupDir(const std::string &path) {
    const char *name = nullptr;
    int parent = tarq::ParentOpen(path.c_str(), &name);
    if (parent < 0) return -1;
    int dir = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(parent);
    struct stat st;
    if (dir >= 0 && (fstat(dir, &st) != 0 || !tarq::IsOwnDirectory(st))) {
        close(dir);
        return -1;
    }
    return dir;
}

}  // namespace

int UPDTFlashEntryRecordable(const std::string &name) {
    if (name.empty() || name.size() > kFisNameSize) return 0;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return 0;
    }
    return 1;
}

std::string UPDTFlashEntryLine(const UPDT_SAVED_ENTRY &entry) {
    char line[kNameAt + kFisNameSize + 2];
    snprintf(line, sizeof line, "%08" PRIx32 " %08" PRIx32 " %08" PRIx32 " %s\n", entry.base, entry.size,
             entry.datalen, entry.name.c_str());
    return line;
}

int UPDTFlashEntriesParse(const std::string &text, std::vector<UPDT_SAVED_ENTRY> &entries) {
    entries.clear();
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) return 0;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        UPDT_SAVED_ENTRY entry;
        if (line.size() <= kNameAt || !ParseHex(line, 0, entry.base) || !ParseHex(line, kHexDigits + 1, entry.size) ||
            !ParseHex(line, 2 * (kHexDigits + 1), entry.datalen)) {
            return 0;
        }
        entry.name = line.substr(kNameAt);
        if (!UPDTFlashEntryRecordable(entry.name)) return 0;
        entries.push_back(entry);
    }
    return entries.empty() ? 0 : 1;
}

int UPDTFlashBackupCheck(const std::string &backupDir, const std::vector<UPDT_SAVED_ENTRY> &entries) {
    int dir = OpenBackupDir(backupDir);
    if (dir < 0) {
        syslog(LOG_ERR, "%s(%d): the backup [%s] cannot be read", __func__, __LINE__, backupDir.c_str());
        return -1;
    }
    int result = 0;
    for (const UPDT_SAVED_ENTRY &entry : entries) {
        // dd copied the whole partition: a shorter copy was cut short.
        struct stat st;
        std::string name = "mtd_" + entry.name;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size != off_t(entry.size)) {
            syslog(LOG_ERR, "%s(%d): the backup [%s/%s] is gone or not whole", __func__, __LINE__, backupDir.c_str(),
                   name.c_str());
            result = -1;
        }
    }
    close(dir);
    return result;
}

int UPDTFlashRecoverInterrupted(const std::string &backupDir, std::vector<UPDT_SAVED_ENTRY> entries) {
    const char *fn = __func__;
    syslog(LOG_ERR, "%s(%d): the boot flash of an interrupted run is put back from [%s]", fn, __LINE__,
           backupDir.c_str());
    // The directory's own partition first: the others' entries are rewritten
    // in it, and a recovery cut short may have left it erased.
    std::stable_partition(entries.begin(), entries.end(), [](const UPDT_SAVED_ENTRY &entry) {
        const char *device = SzUPDTGetDeviceByName(entry.name.c_str());
        return device != nullptr && strcmp(device, gszDevMtdPartition) == 0;
    });
    int result = 0;
    for (const UPDT_SAVED_ENTRY &entry : entries) {
        if (UPDTFlashPartitionRestore(fn, backupDir, entry, 1) != 0) result = -1;
    }
    if (result != 0) {
        syslog(LOG_ERR, "%s(%d): the boot flash was not put back whole, [%s] is kept", fn, __LINE__,
               backupDir.c_str());
    }
    return result;
}
