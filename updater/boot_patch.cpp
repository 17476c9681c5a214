// The boot images on the eMMC boot partition. The partition holds the kernel,
// the ramdisk and the vendor image as plain files together with a checksum
// file; an update backs them up to the staging volume, copies the patch's
// images over them, writes the matching checksum lines, and puts the old
// files back when anything after the first change fails.
#include "boot_patch.h"

#include <errno.h>
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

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
std::map<std::string, Kept> gBackupRecord;
// The backup directory this run checked and wrote into, held open so that
// restore reads from that directory even if its name is moved meanwhile.
int gBackupDirFd = -1;

bool Fits(const std::string &path) { return path.size() < kLineSize; }

bool Usable(const PATCH_INFO &row) { return row.name != nullptr && row.file != nullptr; }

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

// Copies what is left to read of `from` to `to`.
bool CopyContents(int from, int to) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!WriteAll(to, buf, size_t(n))) return false;
    }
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

const Kept *Recorded(const std::string &name) {
    auto found = gBackupRecord.find(name);
    return found == gBackupRecord.end() ? nullptr : &found->second;
}

// This run's copy of `name`, opened from the directory it was written to:
// -1 when that is not the very file the backup wrote.
int OpenCopy(const std::string &name, const Kept &kept) {
    int fd = openat(gBackupDirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != kept.device ||
                    st.st_ino != kept.inode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// One file that restore puts back or removes, in the order of the log.
struct Restoring {
    std::string name;
    bool skipped = false;  // a row the install did not touch
    bool saved = false;    // this run saved it: the copy goes back
    FdCloser copy{-1};     // that copy, the very file the backup wrote
    int done = 0;          // the result logged for it
    int error = 0;         // why it could not be written whole; 0: no such failure
};

// An existing file of the partition, opened only when it is a regular
// file: no link followed, nothing that could block.
int OpenTarget(const std::string &path, int flags) { return UPDTOpenRegularFile(path.c_str(), flags); }

// Gives back the blocks of a file whose last name is gone. Anybody may hold
// a file of the partition open (O_PATH needs no permission on it), and a
// held file keeps its blocks after its name goes: truncating it through our
// own descriptor frees them, and nobody's name leads to it any longer.
void DropBlocks(int fd) {
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_nlink == 0) ftruncate(fd, 0);
}

// Removes a file of the partition so that its room comes back even while it
// is held open. The result of unlink.
int RemoveFreeing(const std::string &path) {
    FdCloser held{OpenTarget(path, O_WRONLY)};
    int result = unlink(path.c_str());
    if (result == 0) DropBlocks(held.fd);
    return result;
}

bool Rewind(int fd) { return lseek(fd, 0, SEEK_SET) == 0; }

// Reads what is left of `fd` into buf, up to its size, as far as the file
// goes. The count read, or -1.
ssize_t ReadFull(int fd, char *buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

enum class Sameness { Same, Differs, Unreadable };

// Whether the regular file at `target` holds exactly the bytes of `copy`;
// Unreadable when the copy cannot be read. A file that is the same keeps its
// inode and its bytes, and gets its owner and mode back should they differ.
Sameness CompareWithCopy(int copy, const std::string &target, const Kept &kept) {
    FdCloser file{OpenTarget(target, O_RDONLY)};
    struct stat a;
    struct stat b;
    if (file.fd < 0 || fstat(file.fd, &a) != 0 || fstat(copy, &b) != 0 || a.st_size != b.st_size) {
        return Sameness::Differs;
    }
    if (!Rewind(copy)) return Sameness::Unreadable;
    static char ours[65536];
    static char theirs[65536];
    for (;;) {
        ssize_t n = ReadFull(copy, ours, sizeof ours);
        if (n < 0) return Sameness::Unreadable;
        if (n == 0) break;
        if (ReadFull(file.fd, theirs, size_t(n)) != n || memcmp(ours, theirs, size_t(n)) != 0) {
            return Sameness::Differs;
        }
    }
    if (a.st_uid != kept.uid || a.st_gid != kept.gid) fchown(file.fd, kept.uid, kept.gid);
    if ((a.st_mode & 07777) != kept.mode || a.st_uid != kept.uid || a.st_gid != kept.gid) fchmod(file.fd, kept.mode);
    return Sameness::Same;
}

// Writes the copy from its start into `out`, with the owner and then the
// mode from before the run (a change of owner clears set-id bits), and syncs
// it.
bool FillFromCopy(int copy, int out, const Kept &kept) {
    return Rewind(copy) && CopyContents(copy, out) && fchown(out, kept.uid, kept.gid) == 0 &&
           fchmod(out, kept.mode) == 0 && fsync(out) == 0;
}

bool OutOfRoom(int error) { return error == ENOSPC || error == EDQUOT; }

// The name of a restore's file beside `name` while it is written: a tag no
// image of the partition carries, so that a later restore can tell what a
// cut-short one left from a file someone else keeps there.
constexpr char kBesideTag[] = ".restoring.";
constexpr char kBesideSuffix[] = ".restoring.XXXXXX";

enum class Written { Done, NoRoom, Failed };

// Puts the copy back as a whole new file beside the target, renamed over it
// once complete: every moment the name holds either the run's image or the
// old one, and a copy that cannot be read leaves the target as it is. The
// file the rename replaces may be held open: its blocks are freed through a
// descriptor taken before.
Written WriteBeside(Restoring &r, const std::string &target) {
    const Kept &kept = *Recorded(r.name);
    std::string beside = target + kBesideSuffix;
    FdCloser out{mkostemp(beside.data(), O_CLOEXEC)};
    if (out.fd < 0) {
        r.error = errno;
        return OutOfRoom(r.error) ? Written::NoRoom : Written::Failed;
    }
    bool whole = FillFromCopy(r.copy.fd, out.fd, kept);
    r.error = errno;
    if (whole) {
        FdCloser old{OpenTarget(target, O_WRONLY)};
        if (rename(beside.c_str(), target.c_str()) == 0) {
            DropBlocks(old.fd);
            r.error = 0;
            return Written::Done;
        }
        r.error = errno;
    }
    ftruncate(out.fd, 0);
    unlink(beside.c_str());
    return OutOfRoom(r.error) ? Written::NoRoom : Written::Failed;
}

// Reads a file through once: whether it can be read.
bool Readable(int fd) {
    static char buf[65536];
    if (!Rewind(fd)) return false;
    for (;;) {
        ssize_t n = ReadFull(fd, buf, sizeof buf);
        if (n <= 0) return n == 0;
    }
}

// Where there is no room beside it, the copy goes back into the target
// itself, which is emptied first: its blocks come back even while it is held.
// Only the copy first read through whole is written so. A file that cannot be
// written whole is removed rather than left cut short.
Written WriteInPlace(Restoring &r, const std::string &target) {
    if (!Readable(r.copy.fd)) {
        r.error = errno;
        return Written::Failed;
    }
    FdCloser out{OpenTarget(target, O_WRONLY)};
    if (out.fd < 0 && errno == ENOENT) {
        out.fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    }
    if (out.fd < 0) {
        r.error = errno;
        return Written::Failed;
    }
    if (ftruncate(out.fd, 0) == 0 && FillFromCopy(r.copy.fd, out.fd, *Recorded(r.name))) return Written::Done;
    r.error = errno;
    if (unlink(target.c_str()) == 0) DropBlocks(out.fd);
    return Written::Failed;
}

// Removes the files a restore cut short left beside the targets of `plan`
// while it wrote them: they are no image and take room the restore needs.
void RemoveLeftovers(const std::deque<Restoring> &plan) {
    DIR *dir = opendir(kBootMount);
    if (dir == nullptr) return;
    std::vector<std::string> found;
    const size_t tail = sizeof kBesideSuffix - 1;
    const size_t random = tail - (sizeof kBesideTag - 1);
    while (const dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        for (const Restoring &r : plan) {
            if (r.saved && name.size() == r.name.size() + tail && name.starts_with(r.name + kBesideTag) &&
                std::all_of(name.end() - long(random), name.end(), [](char c) { return isalnum(c) != 0; })) {
                found.push_back(name);
            }
        }
    }
    closedir(dir);
    for (const std::string &name : found) {
        std::string path = Join(kBootMount, name);
        FdCloser left{OpenTarget(path, O_WRONLY)};
        if (left.fd >= 0 && unlink(path.c_str()) == 0) DropBlocks(left.fd);
    }
}

// How many more blocks the copy takes than what stands at the target now.
long long Growth(const Restoring &r) {
    struct stat copy;
    struct stat now;
    long long before = lstat(Join(kBootMount, r.name).c_str(), &now) == 0 ? now.st_blocks : 0;
    return (fstat(r.copy.fd, &copy) == 0 ? copy.st_blocks : 0) - before;
}

// The files restore looks after, in order: each row's partition name, and,
// where the backup saw them, the row's file name and the checksum file. Of
// those, a file that was absent and still is needs nothing.
std::deque<Restoring> RestorePlan(const PATCH_INFO *table, int count, int &result) {
    std::deque<Restoring> plan;
    std::set<std::string> seen;
    auto add = [&plan, &seen](const std::string &name, bool row) {
        if (!seen.insert(name).second) return;
        const Kept *kept = Recorded(name);
        struct stat st;
        if (!row && (kept == nullptr || (!kept->saved && lstat(Join(kBootMount, name).c_str(), &st) != 0 &&
                                         errno == ENOENT))) {
            return;
        }
        Restoring &r = plan.emplace_back();
        r.name = name;
        r.saved = kept != nullptr && kept->saved;
    };
    for (int i = 0; i < count; ++i) {
        const PATCH_INFO &row = table[i];
        if (!Usable(row)) {
            result = -1;
        } else if (row.fneedupdate != 1) {
            Restoring &r = plan.emplace_back();
            r.name = row.name;
            r.skipped = true;
        } else {
            add(row.name, true);
            add(row.file, false);
        }
    }
    add(kChecksumFile, false);
    return plan;
}

bool IsRemovedFile(const char *file) {
    return strcmp(file, "updater") == 0 || strcmp(file, "VERSION") == 0 ||
           (strcmp(file, "hda1.tgz") == 0 && gSupportEmmcBoot == 0);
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
    gBackupRecord.clear();
    if (gBackupDirFd >= 0) close(gBackupDirFd);
    gBackupDirFd = -1;
    if (table == nullptr && count > 0) return -1;
    gBackupDirFd = OpenBackupDir();
    if (gBackupDirFd < 0) {
        UPDT_LOG("fail to create %s.", kBackupDirName);
        return -1;
    }
    // Install overwrites every file saved here, and restore can only put back
    // what was saved: a file of the partition that could not be saved, for
    // any reason but its absence, ends the update before anything changes.
    // That holds for an optional image too, which restore would otherwise
    // remove.
    std::string command;
    for (int i = 0; i < count; ++i) {
        const PATCH_INFO &row = table[i];
        if (!Usable(row)) return -1;
        if (row.fneedupdate != 1) continue;
        // The ramdisk is saved under its partition name, but the install
        // writes it under its file name: that file is saved as well.
        const char *names[] = {row.name, strcmp(row.file, row.name) != 0 ? row.file : nullptr};
        for (const char *name : names) {
            if (name != nullptr && SaveFile(name, command) == Saving::Failed) {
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
        collect.Close();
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
    std::deque<Restoring> plan = RestorePlan(table, count, result);
    RemoveLeftovers(plan);
    // What this run added goes first: its room is what the old files need.
    for (Restoring &r : plan) {
        if (!r.skipped && !r.saved) r.done = Fits(Join(kBootMount, r.name)) ? RemoveFreeing(Join(kBootMount, r.name)) : -1;
    }
    // Then each old file, left alone where it is unchanged, else written
    // beside its target and renamed over it while there is room for both.
    std::vector<Restoring *> cramped;
    for (Restoring &r : plan) {
        if (r.skipped || !r.saved) continue;
        std::string target = Join(kBootMount, r.name);
        r.copy.fd = OpenCopy(r.name, *Recorded(r.name));
        // A copy that is gone or no longer the one saved cannot be put back;
        // its target is kept.
        if (r.copy.fd < 0 || !Fits(target + kBesideSuffix)) {
            r.done = -1;
            continue;
        }
        Sameness same = CompareWithCopy(r.copy.fd, target, *Recorded(r.name));
        if (same == Sameness::Unreadable) {
            r.error = errno;
            r.done = -1;
        } else if (same == Sameness::Differs) {
            Written written = WriteBeside(r, target);
            if (written == Written::NoRoom) cramped.push_back(&r);
            r.done = written == Written::Done ? 0 : -1;
        }
    }
    // Without room for both, the rest go back in place, those that give room
    // back before those that take more, so that they fit as they did before
    // the run.
    std::stable_sort(cramped.begin(), cramped.end(),
                     [](const Restoring *a, const Restoring *b) { return Growth(*a) < Growth(*b); });
    for (Restoring *r : cramped) {
        r->error = 0;
        r->done = WriteInPlace(*r, Join(kBootMount, r->name)) == Written::Done ? 0 : -1;
    }
    for (const Restoring &r : plan) {
        if (r.skipped) {
            UPDT_LOG("Skip restoring [%s]", r.name.c_str());
            continue;
        }
        UPDT_LOG("Restoring [%s]", r.name.c_str());
        std::string target = Join(kBootMount, r.name);
        if (r.saved) {
            if (r.error != 0) {
                UPDT_LOG("fail to write [%s] whole, errno = %d, %s", target.c_str(), r.error, strerror(r.error));
            }
            UPDT_LOG("Copying file [%s] as [%s], result[%d]", Join(BackupDir(), r.name).c_str(), target.c_str(),
                     r.done);
        } else {
            UPDT_LOG("Removing file [%s], result[%d]", target.c_str(), r.done);
        }
        if (r.done != 0) {
            UPDT_LOG("Restore [%s] fail, remove it from tarqboot", r.name.c_str());
            result = -1;
        }
    }
    return result;
}
