// What the backup of the boot images and their restore share: the record of
// what this process's backup saved, the backup directory it wrote to, and
// small helpers for the files of the partition. Internal to the update
// program's boot-image files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "boot_patch.h"
#include "flash.h"
#include "internal/fixed_name.h"
#include "tarqsdk/checksum.h"

namespace bootimages {

inline constexpr char kBootMount[] = UPDT_BOOT_MOUNT;
inline constexpr char kBackupDirName[] = UPDT_BOOT_BACKUP_DIR;
inline constexpr char kChecksumFile[] = TARQ_CHECKSUM_FILE;
// Command lines and paths of these steps have always fitted 4096 bytes; one
// that does not is refused, never cut.
inline constexpr size_t kLineSize = 4096;

// What this process's backup did with one file of the boot partition, by the
// file's name there: saved (as the copy with this identity, of a file with
// this mode and owner) or found absent. Restore trusts nothing else: the backup
// directory outlives runs, and a file in it that this run did not write is
// some other run's image.
struct Kept {
    bool saved;
    dev_t device;
    ino_t inode;
    mode_t mode;
    uid_t uid;
    gid_t gid;
};
extern std::map<std::string, Kept> gBackupRecord;
// The backup directory this run checked and wrote into, held open so that
// restore reads from that directory even if its name is moved meanwhile.
extern int gBackupDirFd;
// Its path, for the log.
extern std::string gBackupDirPath;

// Forgets the backup: no record, no directory.
void ResetBackupState();

// The record as the run's record keeps it (run_record.h), one line a file;
// and read back, for copies in the directory gBackupDirFd. False for text
// that is no such record.
std::string RecordText();
bool RecordLoad(const std::string &text);

// Removes what a restore cut short left beside the partition's files of
// these names while it wrote them.
void RemoveLeftovers(const std::vector<std::string> &names);

// Closes a descriptor on every way out.
struct FdCloser {
    int fd;
    explicit FdCloser(int descriptor) : fd(descriptor) {}
    FdCloser(const FdCloser &) = delete;
    FdCloser &operator=(const FdCloser &) = delete;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
    // Closes now, for a caller that must know whether the close failed.
    int Close() {
        int result = fd >= 0 ? close(fd) : 0;
        fd = -1;
        return result;
    }
};

inline bool Fits(const std::string &path) { return path.size() < kLineSize; }

inline bool Usable(const PATCH_INFO &row) { return row.name != nullptr && row.file != nullptr; }

inline std::string Join(const std::string &dir, const std::string &name) { return dir + "/" + name; }

std::string BackupDir();

const Kept *Recorded(const std::string &name);

// An existing file of the partition, opened only when it is a regular
// file: no link followed, nothing that could block.
int OpenTarget(const std::string &path, int flags);

bool WriteAll(int fd, const char *data, size_t length);

// Copies what is left to read of `from` to `to`.
bool CopyContents(int from, int to);

}  // namespace bootimages
