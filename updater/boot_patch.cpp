// The boot images on the eMMC boot partition. The partition holds the kernel,
// the ramdisk and the vendor image as plain files together with a checksum
// file; an update backs them up to the staging volume, copies the patch's
// images over them, writes the matching checksum lines, and puts the old
// files back when anything after the first change fails.
#include "boot_patch.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "report.h"
#include "tarqsdk/checksum.h"
#include "tarqsdk/proc.h"
#include "updater.h"

namespace {

constexpr char kSourceFile[] = "updater";
constexpr char kBootMount[] = UPDT_BOOT_MOUNT;
constexpr char kBackupDirName[] = UPDT_BOOT_BACKUP_DIR;
constexpr char kChecksumFile[] = TARQ_CHECKSUM_FILE;
// Collects the patch's lines for the installed images. Root writes it at a
// fixed name in "/tmp", where anybody may have planted a link.
constexpr char kCollectPath[] = "/tmp/" TARQ_CHECKSUM_FILE ".tmp";
constexpr char kGrep[] = "/bin/grep";
constexpr char kSync[] = "/bin/sync";
// Command lines and paths of these steps have always fitted 4096 bytes; one
// that does not is refused, never cut.
constexpr size_t kLineSize = 4096;

// What this process's backup did with one file of the boot partition, by the
// file's name there. Restore trusts nothing else: the backup directory
// outlives runs, and a file in it that this run did not write is some other
// run's image.
enum class Kept { Saved, Absent };
std::map<std::string, Kept> gBackupRecord;

bool Fits(const std::string &path) { return path.size() < kLineSize; }

std::string Join(const std::string &dir, const std::string &name) { return dir + "/" + name; }

std::string BackupDir() { return Join(gszVolumePath, kBackupDirName); }

// The space a file occupies, in the table's 32-bit field.
int32_t AllocatedBytes(const struct stat &st) {
    long long bytes = static_cast<long long>(st.st_blocks) * 512;
    return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
}

bool WriteAll(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Appends the lines of the patch's checksum file that match `name` (a
// case-insensitive basic regular expression) to `collectFd`. grep gets the
// name as one argument of its own: nothing in it can become an option or a
// command. No matching line (status 1) is a failure like any error (2).
bool CollectChecksumLines(const char *name, int collectFd) {
    FILE *grep = VORNProcPopen(kGrep, "re", "-i", "-e", name, kChecksumFile, static_cast<char *>(nullptr));
    if (grep == nullptr) return false;
    bool copied = true;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, grep)) > 0) {
        copied = copied && WriteAll(collectFd, buf, n);
    }
    copied = copied && !ferror(grep);
    int status = VORNProcPclose(grep);
    return copied && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Empties the collecting file by removing it; a planted link goes with it
// and its target is never touched. With `create` a new file is made in its
// place, exclusively, so nothing that appears there in between is written
// through. Returns the open file, -1 when it cannot be made, or -2 when no
// file was asked for.
int ResetCollectFile(bool create) {
    unlink(kCollectPath);
    if (!create) return -2;
    return open(kCollectPath, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Runs a command line formed by UPDTCommandFormat; a line that does not fit
// is not run and counts as failed. Returns system()'s raw status, -1 when
// nothing ran.
int RunFormatted(std::string &shown, const char *format, const char *a, const char *b = nullptr) {
    char line[kLineSize];
    int length = b == nullptr ? UPDTCommandFormat(line, sizeof line, format, a)
                              : UPDTCommandFormat(line, sizeof line, format, a, b);
    if (length < 0) {
        // Only for the log: the words as given, unquoted.
        shown.clear();
        const char *args[] = {a, b};
        size_t next = 0;
        for (const char *p = format; *p != '\0'; ++p) {
            if (p[0] == '%' && p[1] == 's' && next < 2 && args[next] != nullptr) {
                shown += args[next++];
                ++p;
            } else {
                shown += *p;
            }
        }
        return -1;
    }
    shown = line;
    // NOLINTNEXTLINE(cert-env33-c): a line from UPDTCommandFormat: every argument is one quoted shell word
    return system(line);
}

enum class Saving { Saved, Absent, Failed };

// Backs up one file of the boot partition into the backup directory, where
// the copy keeps its name, and records the outcome. A file the partition
// does not hold is no failure: there is nothing to lose, and restore then
// knows to remove what the install puts there.
Saving SaveFile(const std::string &name, std::string &command) {
    std::string source = Join(kBootMount, name);
    struct stat st;
    if (Fits(source) && lstat(source.c_str(), &st) != 0 && errno == ENOENT) {
        gBackupRecord[name] = Kept::Absent;
        command.clear();
        return Saving::Absent;
    }
    std::string dir = BackupDir();
    // The copy lands on the volume: cp would write through a link there and
    // wait on a FIFO.
    std::string copy = Join(dir, name);
    if (lstat(copy.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        command = "cp -f " + source + " " + dir;
        return Saving::Failed;
    }
    if (RunFormatted(command, "cp -f %s %s", source.c_str(), dir.c_str()) != 0) return Saving::Failed;
    gBackupRecord[name] = Kept::Saved;
    return Saving::Saved;
}

const Kept *Recorded(const std::string &name) {
    auto found = gBackupRecord.find(name);
    return found == gBackupRecord.end() ? nullptr : &found->second;
}

// Puts the saved copy back over the target, or removes the target when there
// is none this run made. 0 or a failure code, as logged.
int PutBack(const std::string &name) {
    std::string backup = Join(BackupDir(), name);
    std::string target = Join(kBootMount, name);
    const Kept *kept = Recorded(name);
    struct stat st;
    // A saved copy that is no longer a regular file cannot be put back; the
    // target is kept rather than removed.
    if (kept != nullptr && *kept == Kept::Saved && Fits(backup) && lstat(backup.c_str(), &st) == 0 &&
        !S_ISREG(st.st_mode)) {
        UPDT_LOG("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(), -1);
        return -1;
    }
    if (kept != nullptr && *kept == Kept::Saved && Fits(backup) && access(backup.c_str(), F_OK) == 0) {
        std::string command;
        int status = RunFormatted(command, "/bin/cp -f %s %s", backup.c_str(), target.c_str());
        UPDT_LOG("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(), status);
        return status;
    }
    int result = Fits(target) ? unlink(target.c_str()) : -1;
    UPDT_LOG("Removing file [%s], result[%d]", target.c_str(), result);
    return result;
}

// For the files restore looks after beyond the rows' names: only what this
// run's backup saw is acted on, and a file that was absent and still is needs
// nothing.
int PutBackKnown(const std::string &name) {
    const Kept *kept = Recorded(name);
    if (kept == nullptr) return 0;
    struct stat st;
    std::string target = Join(kBootMount, name);
    if (*kept == Kept::Absent && lstat(target.c_str(), &st) != 0 && errno == ENOENT) return 0;
    UPDT_LOG("Restoring [%s]", name.c_str());
    return PutBack(name);
}

bool IsRemovedFile(const char *file) {
    return strcmp(file, "updater") == 0 || strcmp(file, "VERSION") == 0 ||
           (strcmp(file, "hda1.tgz") == 0 && gSupportEmmcBoot == 0);
}

bool Usable(const PATCH_INFO &row) { return row.name != nullptr && row.file != nullptr; }

// Closes the collecting file on every way out of the install.
struct FdCloser {
    int fd;
    explicit FdCloser(int descriptor) : fd(descriptor) {}
    FdCloser(const FdCloser &) = delete;
    FdCloser &operator=(const FdCloser &) = delete;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

int TARQBootInitPatch(PATCH_INFO *table, int count) {
    if (table == nullptr && count > 0) return -1;
    for (int i = 0; i < count; ++i) {
        PATCH_INFO &row = table[i];
        if (!Usable(row)) return -1;
        struct stat st;
        if (lstat(row.file, &st) == 0) {
            // The image is copied as it stands in the patch: a link would
            // copy what it leads to, a FIFO or a device would block the copy.
            if (!S_ISREG(st.st_mode)) {
                syslog(LOG_ERR, "%s(%d): failed to stat file %s", __func__, __LINE__, row.file);
                return -1;
            }
            row.fneedupdate = 1;
            row.datalen = AllocatedBytes(st);
            continue;
        }
        row.fneedupdate = 0;
        if (row.required == 1) {
            UPDT_LOG("Lake of %s for upgrade", row.file);
            return -1;
        }
        std::string current = Join(kBootMount, row.file);
        if (Fits(current) && stat(current.c_str(), &st) == 0) {
            row.datalen = AllocatedBytes(st);
        } else if (Fits(current) && errno == ENOENT) {
            row.datalen = 0;
        } else {
            UPDT_LOG("Failed to stat file %s", current.c_str());
            return -1;
        }
    }
    return 0;
}

int TARQBootBackupPatch(const PATCH_INFO *table, int count) {
    gBackupRecord.clear();
    if (table == nullptr && count > 0) return -1;
    std::string dir = BackupDir();
    std::string command;
    if (RunFormatted(command, "/bin/mkdir -p %s", dir.c_str()) != 0) {
        UPDT_LOG("fail to create %s.", kBackupDirName);
        return -1;
    }
    // A required image is one the appliance cannot boot without. Install
    // overwrites it next, so a copy that failed for any reason but the file
    // being absent ends the update here (-1): going on would overwrite the
    // only copy, and a later restore would have nothing to put back. An
    // optional image whose copy fails is passed over without a word.
    for (int i = 0; i < count; ++i) {
        const PATCH_INFO &row = table[i];
        if (!Usable(row)) return -1;
        if (row.fneedupdate != 1) continue;
        // The ramdisk is saved under its partition name, but the install
        // writes it under its file name: that file is saved as well.
        const char *names[] = {row.name, strcmp(row.file, row.name) != 0 ? row.file : nullptr};
        for (const char *name : names) {
            if (name == nullptr) continue;
            if (SaveFile(name, command) == Saving::Failed && row.required == 1) {
                UPDT_LOG("fail to backup images. %s", command.c_str());
                return -1;
            }
        }
    }
    // The install replaces the partition's checksum file as well.
    if (SaveFile(kChecksumFile, command) == Saving::Failed) {
        UPDT_LOG("fail to backup images. %s", command.c_str());
        return -1;
    }
    return 0;
}

int TARQBootInstallPatch(const PATCH_INFO *table, int count, int small) {
    if (table == nullptr && count > 0) return -1;
    UPDT_SYS_INFO running{};
    int error = 0;
    if (UPDTSysInfoGet("/", &running, &error) != 0) {
        UPDT_LOG("Failed to get sys (/) info");
        return error != 0 ? error : -1;
    }
    UPDT_PATCH_VERSION patch{};
    error = 0;
    if (UPDTPatchVersionGet(gszUpdateDir, &patch, &error) != 0) {
        UPDT_LOG("Failed to get patch (%s) info", gszUpdateDir);
        return error != 0 ? error : -1;
    }

    FdCloser collect{ResetCollectFile(small == 0)};
    if (small == 0 && collect.fd < 0) {
        UPDT_LOG("fail to create %s.", kCollectPath);
        return -1;
    }

    for (int i = 0; i < count; ++i) {
        const PATCH_INFO &row = table[i];
        if (!Usable(row)) return -1;
        if (row.fneedupdate != 1 || strcmp(row.name, kChecksumFile) == 0) continue;
        bool remove = IsRemovedFile(row.file);
        if (!remove && small == 0) {
            char shown[kLineSize];
            if (UPDTCommandFormat(shown, sizeof shown, "/bin/grep -i -e %s %s >> %s", row.name, kChecksumFile,
                                  kCollectPath) < 0) {
                UPDT_LOG("Fail to get checksum. [%s]", row.name);
                return -1;
            }
            // grep would wait for ever on a FIFO in the checksum file's place.
            if (!UPDTIsRegularFile(kChecksumFile) || !CollectChecksumLines(row.name, collect.fd)) {
                UPDT_LOG("Fail to get checksum. [%s]", shown);
                return -1;
            }
            UPDT_LOG("checksum generated by [%s]", shown);
        }
        std::string command;
        int status;
        if (!remove) {
            UPDT_LOG("file [%s] is being copied to [%s]", row.file, kBootMount);
            // Checked again here: the name may have changed since init.
            status = UPDTIsRegularFile(row.file) ? RunFormatted(command, "/bin/cp -f %s %s", row.file, kBootMount)
                                                 : -1;
        } else {
            UPDT_LOG("file [%s/%s] is being removed", kBootMount, row.file);
            std::string target = Join(kBootMount, row.file);
            status = RunFormatted(command, "/bin/rm -f %s", target.c_str());
        }
        if (status != 0) {
            UPDT_LOG("fail to install patch.");
            return -1;
        }
        UPDT_LOG("file [%s/%s] process done.", kBootMount, row.file);
    }

    if (small == 0) {
        close(collect.fd);
        collect.fd = -1;
        char command[kLineSize];
        std::string target = Join(kBootMount, kChecksumFile);
        int result = UPDTCommandFormat(command, sizeof command, "/bin/cp -f %s %s", kCollectPath, target.c_str()) < 0
                         ? -1
                         : UPDTExecute(command);
        if (result != 0) {
            UPDT_LOG("Cmd [%s] fail, ret = %d [%m]", command, result);
            return -1;
        }
        UPDT_LOG("checksum file updated by [%s]", command);
    }

    // NOLINTNEXTLINE(cert-env33-c): a fixed command
    int status = system(kSync);
    if (status != 0) {
        UPDT_LOG("Cmd [%s] fail, ret = %d", kSync, status);
        return -1;
    }
    return 0;
}

int TARQBootVerifyPatch(const char *directory) {
    if (TARQChecksumVerify(directory) == 0) return 0;
    syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
    return -1;
}

int TARQBootRestorePatch(const PATCH_INFO *table, int count) {
    if (table == nullptr && count > 0) return -1;
    int result = 0;
    std::set<std::string> done;
    auto fail = [&result](const char *name) {
        UPDT_LOG("Restore [%s] fail, remove it from tarqboot", name);
        result = -1;
    };
    for (int i = 0; i < count; ++i) {
        const PATCH_INFO &row = table[i];
        if (!Usable(row)) {
            result = -1;
            continue;
        }
        if (row.fneedupdate != 1) {
            UPDT_LOG("Skip restoring [%s]", row.name);
            continue;
        }
        UPDT_LOG("Restoring [%s]", row.name);
        if (PutBack(row.name) != 0) fail(row.name);
        done.insert(row.name);
        if (done.insert(row.file).second && PutBackKnown(row.file) != 0) fail(row.file);
    }
    if (done.insert(kChecksumFile).second && PutBackKnown(kChecksumFile) != 0) fail(kChecksumFile);
    return result;
}
