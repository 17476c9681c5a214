// The boot images on the eMMC boot partition. The partition holds the kernel,
// the ramdisk and the vendor image as plain files together with a checksum
// file; an update backs them up to the staging volume, copies the patch's
// images over them and writes the matching checksum lines. The way back to
// the old files, when anything after the first change fails, is
// boot_restore.cpp's.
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

#include <string>
#include <vector>

#include "boot_record.h"
#include "boot_room.h"
#include "report.h"
#include "run_record.h"
#include "tarqsdk/checksum.h"
#include "tarqsdk/proc.h"
#include "updater.h"

using namespace bootimages;

namespace {

constexpr char kSourceFile[] = "updater";
// Collects the patch's lines for the installed images. Root writes it at a
// fixed name in "/tmp", where anybody may have planted a link.
constexpr char kCollectPath[] = "/tmp/" TARQ_CHECKSUM_FILE ".tmp";
constexpr char kGrep[] = "/bin/grep";
constexpr char kSync[] = "/bin/sync";

// The space a file occupies, in the table's 32-bit field.
int32_t AllocatedBytes(const struct stat &st) {
    long long bytes = static_cast<long long>(st.st_blocks) * 512;
    return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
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

// Empties the collecting file: with `create` a new empty file is put in
// the place of whatever stands at its name, else the name is cleared; a
// planted link goes either way and its target is never touched. Returns the
// open file, -1 when it cannot be made, or -2 when no file was asked for.
int ResetCollectFile(bool create) {
    if (!create) {
        UPDTNameClear(AT_FDCWD, kCollectPath, 1);
        return -2;
    }
    return UPDTFixedFileCreate(kCollectPath, O_WRONLY | O_APPEND, 0644);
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

// This run's backup directory, <volume>/tarqb@ckup, only as a directory of
// the program's own that only it may change: the copies must come back as
// they were saved. -1 when there is none.
int OpenBackupDir() {
    FdCloser volume{open(gszVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    return volume.fd < 0 ? -1 : UPDTOwnDirectoryOpen(volume.fd, kBackupDirName);
}

enum class Saving { Saved, Absent, Failed };

// Copies an open file into the backup directory under `name`, through a new
// file of its own that replaces what stood there only once it is complete.
// The copy is root's alone whatever the image's mode: one that others could
// write would come back as the kernel.
bool WriteCopy(int source, const char *name, Kept &kept) {
    struct stat st;
    if (fstat(source, &st) != 0) return false;
    std::string part = std::string(".") + name + ".part";
    if (UPDTNameClear(gBackupDirFd, part.c_str(), 1) == 0) return false;
    FdCloser copy{openat(gBackupDirFd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (copy.fd < 0) return false;
    struct stat made;
    bool written = CopyContents(source, copy.fd) && fsync(copy.fd) == 0 && fstat(copy.fd, &made) == 0;
    written = copy.Close() == 0 && written;
    // Only a directory keeps rename from replacing the name.
    if (written && renameat(gBackupDirFd, part.c_str(), gBackupDirFd, name) != 0) {
        written = (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
                  UPDTNameClear(gBackupDirFd, name, 1) != 0 &&
                  renameat(gBackupDirFd, part.c_str(), gBackupDirFd, name) == 0;
    }
    if (!written) {
        unlinkat(gBackupDirFd, part.c_str(), 0);
        return false;
    }
    kept = {true, made.st_dev, made.st_ino, st.st_mode & 07777, st.st_uid, st.st_gid};
    return true;
}

// Backs up one file of the boot partition into the backup directory, where
// the copy keeps its name, and records the outcome. A file the partition
// does not hold is no failure: there is nothing to lose, restore then knows
// to remove what the install puts there, and an earlier run's copy of that
// name goes, so that the directory shows the partition as this run found it.
Saving SaveFile(const std::string &name, std::string &command) {
    std::string source = Join(kBootMount, name);
    command = "cp -f " + source + " " + BackupDir();
    struct stat st;
    if (Fits(source) && lstat(source.c_str(), &st) != 0 && errno == ENOENT) {
        if (UPDTNameClear(gBackupDirFd, name.c_str(), 1) == 0) return Saving::Failed;
        gBackupRecord[name] = {false, 0, 0, 0, 0, 0};
        return Saving::Absent;
    }
    FdCloser image{Fits(source) ? UPDTOpenRegularFile(source.c_str(), O_RDONLY) : -1};
    Kept kept{};
    if (image.fd < 0 || !WriteCopy(image.fd, name.c_str(), kept)) return Saving::Failed;
    gBackupRecord[name] = kept;
    return Saving::Saved;
}


bool IsRemovedFile(const char *file) {
    return strcmp(file, "updater") == 0 || strcmp(file, "VERSION") == 0 ||
           (strcmp(file, "hda1.tgz") == 0 && gSupportEmmcBoot == 0);
}

// The size of a file of the working directory; 0 for anything but a regular
// file, which the install does not copy.
off_t PatchFileBytes(const char *name) {
    struct stat st;
    return lstat(name, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

// What the install writes to the partition, and what it removes there.
std::vector<InstallChange> InstallChanges(const PATCH_INFO *table, int count, int small) {
    std::vector<InstallChange> changes;
    for (int i = 0; i < count; ++i) {
        const PATCH_INFO &row = table[i];
        if (!Usable(row) || row.fneedupdate != 1 || strcmp(row.name, kChecksumFile) == 0) continue;
        changes.push_back({row.file, IsRemovedFile(row.file) ? 0 : PatchFileBytes(row.file)});
    }
    if (small == 0) changes.push_back({kChecksumFile, PatchFileBytes(kChecksumFile)});
    return changes;
}

// Cuts the partition's file that a copy is about to replace to nothing and
// lets the partition settle: the copy then finds the room the file held
// usable, without relying on a journal commit that an older kernel does not
// wait for. A name that holds anything but a regular file is not written
// through; only an absent one is left to the copy.
bool CutTarget(const std::string &target) {
    FdCloser file{OpenTarget(target, O_WRONLY)};
    if (file.fd < 0 && errno == ENOENT) return true;
    if (file.fd < 0 || ftruncate(file.fd, 0) != 0 || syncfs(file.fd) != 0) {
        UPDT_LOG("fail to empty [%s] for its copy, errno = %d, %s", target.c_str(), errno, strerror(errno));
        return false;
    }
    return true;
}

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
    ResetBackupState();
    if (table == nullptr && count > 0) return -1;
    gBackupDirFd = OpenBackupDir();
    gBackupDirPath = BackupDir();
    if (gBackupDirFd < 0) {
        UPDT_LOG("fail to create %s.", kBackupDirName);
        return -1;
    }
    // The copies of an interrupted run are the last whole images there are:
    // nothing is saved over them before they went back.
    if (UPDTRecordForeign()) {
        UPDT_LOG("fail to backup images. %s names the images of an interrupted run", UPDT_RECORD_PATH);
        return -1;
    }
    // Install overwrites every file saved here, and restore can only put back
    // what was saved: a file of the partition that could not be saved, for
    // any reason but its absence, ends the update before anything changes.
    // That holds for an optional image too, which restore would otherwise
    // remove.
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        const PATCH_INFO &row = table[i];
        if (!Usable(row)) return -1;
        if (row.fneedupdate != 1) continue;
        // The ramdisk is saved under its partition name, but the install
        // writes it under its file name: that file is saved as well.
        names.emplace_back(row.name);
        if (strcmp(row.file, row.name) != 0) names.emplace_back(row.file);
    }
    // The install replaces the partition's checksum file as well.
    names.emplace_back(kChecksumFile);
    // What a restore cut short left beside the files takes room the install
    // needs.
    RemoveLeftovers(names);
    std::string command;
    for (const std::string &name : names) {
        if (SaveFile(name, command) == Saving::Failed) {
            UPDT_LOG("fail to backup images. %s", command.c_str());
            return -1;
        }
    }
    // The copies, their directory and the volume's are on the disk before
    // the record that sends a later run to them, and the record before the
    // first change.
    FdCloser volume{open(gszVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fsync(gBackupDirFd) != 0 || volume.fd < 0 || fsync(volume.fd) != 0) {
        UPDT_LOG("fail to backup images. %s cannot be synced, errno = %d, %s", BackupDir().c_str(), errno,
                 strerror(errno));
        return -1;
    }
    return UPDTRecordEmmcSet(BackupDir(), RecordText()) == 0 ? 0 : -1;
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
    // Nothing on the partition changes before the room for the new images
    // and for the old ones' way back is known to be there.
    if (!InstallFits(InstallChanges(table, count, small))) return -1;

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
            status = UPDTIsRegularFile(row.file) && CutTarget(Join(kBootMount, row.file))
                         ? RunFormatted(command, "/bin/cp -f %s %s", row.file, kBootMount)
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
        collect.Close();
        char command[kLineSize];
        std::string target = Join(kBootMount, kChecksumFile);
        bool formed = UPDTCommandFormat(command, sizeof command, "/bin/cp -f %s %s", kCollectPath, target.c_str()) >= 0;
        int result = formed && CutTarget(target) ? UPDTExecute(command) : -1;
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

