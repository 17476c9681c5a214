// The way back to the old boot images: what the backup saved goes back onto
// the partition, what it found absent goes, and at no moment is a file that
// stands there whole destroyed before its replacement is known to fit.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "boot_patch.h"
#include "boot_record.h"
#include "boot_room.h"
#include "report.h"
#include "updater.h"

using namespace bootimages;

namespace {

constexpr char kSourceFile[] = "updater";

// The name of a restore's file beside `name` while it is written: a tag no
// image of the partition carries, so that a later restore can tell what a
// cut-short one left from a file someone else keeps there.
constexpr char kBesideTag[] = ".restoring.";
constexpr char kBesideSuffix[] = ".restoring.XXXXXX";

// One file that restore puts back or removes, in the order of the log.
struct Restoring {
    std::string name;
    bool skipped = false;  // a row the install did not touch
    bool saved = false;    // the backup saved it: the copy goes back
    FdCloser copy{-1};     // that copy, the very file the backup wrote
    int done = 0;          // the result logged for it
    int error = 0;         // why it could not be written whole; 0: no such failure
    int attrError = 0;     // why its owner or mode could not be given back
};

bool OutOfRoom(int error) { return error == ENOSPC || error == EDQUOT; }

// Makes the room that removals and truncations freed usable: a journalled
// file system hands freed blocks out again only once its journal commits.
bool Settle(int boot) { return boot >= 0 && syncfs(boot) == 0; }

// Settle for a step that goes on either way: a write that then finds no room
// settles again before it gives up.
void SettleLogged(int boot) {
    if (!Settle(boot)) UPDT_LOG("fail to sync [%s], errno = %d, %s", kBootMount, errno, strerror(errno));
}

// Whether the partition, settled, has room for `bytes` of data in a file
// that holds the blocks of `now` (none when null): only the blocks beyond
// those are counted, with those that map them. Only a partition that cannot
// allocate ahead asks, ext2 in practice, whose block map is counted
// exactly; any other such file system, more. Sets errno when they do not
// fit.
bool RoomFor(int boot, off_t bytes, const struct stat *now) {
    struct statfs fs;
    if (!Settle(boot) || fstatfs(boot, &fs) != 0) return false;
    if (fs.f_frsize <= 0) {
        errno = ENOSPC;
        return false;
    }
    const unsigned long blockSize = static_cast<unsigned long>(fs.f_frsize);
    unsigned long long held = now == nullptr ? 0 : static_cast<unsigned long long>(now->st_blocks) * 512 / blockSize;
    unsigned long long needed = MappedFileBlocks(bytes, blockSize, fs.f_type == EXT2_SUPER_MAGIC);
    if (needed <= held || needed - held <= fs.f_bfree) return true;
    errno = ENOSPC;
    return false;
}

// Gives back the blocks of a file whose last name is gone. Anybody may hold
// a file of the partition open (O_PATH needs no permission on it), and a
// held file keeps its blocks after its name goes: truncating it through our
// own descriptor frees them, and nobody's name leads to it any longer. A file
// that another name still keeps keeps its data.
void DropBlocks(int fd, const std::string &path) {
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_nlink != 0 || ftruncate(fd, 0) == 0)) return;
    UPDT_LOG("fail to free the room of [%s], errno = %d, %s", path.c_str(), errno, strerror(errno));
}

// Removes a file of the partition so that its room comes back even while it
// is held open. The result of unlink.
int RemoveFreeing(const std::string &path) {
    FdCloser held{OpenTarget(path, O_WRONLY)};
    int result = unlink(path.c_str());
    if (result == 0) DropBlocks(held.fd, path);
    return result;
}

// Removes a file the restore made that is not to stay.
void Discard(const std::string &path, int fd) {
    if (unlink(path.c_str()) != 0) {
        UPDT_LOG("fail to remove [%s], errno = %d, %s", path.c_str(), errno, strerror(errno));
        return;
    }
    DropBlocks(fd, path);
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

enum class Sameness { Same, Differs, Unreadable };

// Gives a file that stays its owner and then its mode from before the run (a
// change of owner clears set-id bits); none of the mode's bits where the
// owner could not be set. Their failure is kept in r.attrError.
void GiveOwnerAndMode(Restoring &r, int fd, const Kept &kept) {
    if (fchown(fd, kept.uid, kept.gid) != 0 || fchmod(fd, kept.mode) != 0) r.attrError = errno;
}

// Whether the regular file at `target` holds exactly the bytes of `copy`;
// Unreadable when the copy cannot be read. A file that is the same keeps its
// inode and its bytes, and gets its owner and mode back should they differ.
Sameness CompareWithCopy(Restoring &r, const std::string &target, const Kept &kept) {
    FdCloser file{OpenTarget(target, O_RDONLY)};
    struct stat a;
    struct stat b;
    if (file.fd < 0 || fstat(file.fd, &a) != 0 || fstat(r.copy.fd, &b) != 0 || a.st_size != b.st_size) {
        return Sameness::Differs;
    }
    if (!Rewind(r.copy.fd)) return Sameness::Unreadable;
    static char ours[65536];
    static char theirs[65536];
    for (;;) {
        ssize_t n = ReadFull(r.copy.fd, ours, sizeof ours);
        if (n < 0) return Sameness::Unreadable;
        if (n == 0) break;
        if (ReadFull(file.fd, theirs, size_t(n)) != n || memcmp(ours, theirs, size_t(n)) != 0) {
            return Sameness::Differs;
        }
    }
    if ((a.st_mode & 07777) != kept.mode || a.st_uid != kept.uid || a.st_gid != kept.gid) {
        GiveOwnerAndMode(r, file.fd, kept);
    }
    return Sameness::Same;
}

// Copies what is left to read of `from` into `to` on the partition. A write
// that runs out of room lets the partition settle and tries once more.
bool CopyIntoPartition(int from, int to, int boot) {
    static char buf[65536];
    bool settled = false;
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        size_t done = 0;
        while (done < size_t(n)) {
            ssize_t written = write(to, buf + done, size_t(n) - done);
            if (written > 0) {
                done += size_t(written);
                continue;
            }
            if (written < 0 && errno == EINTR) continue;
            if (written == 0) errno = ENOSPC;
            int error = errno;
            if (OutOfRoom(error) && !settled) {
                settled = true;
                if (Settle(boot)) continue;
            }
            errno = error;
            return false;
        }
    }
}

// Writes the copy from its start into `out` and syncs it: whether the file
// is there whole (else r.error says why). Its owner and mode come back too,
// but a file whose owner or mode cannot be set is still whole.
bool Fill(Restoring &r, int out, int boot) {
    if (!Rewind(r.copy.fd) || !CopyIntoPartition(r.copy.fd, out, boot)) {
        r.error = errno;
        return false;
    }
    GiveOwnerAndMode(r, out, *Recorded(r.name));
    if (fsync(out) != 0) {
        r.error = errno;
        return false;
    }
    return true;
}

enum class Written { Done, NoRoom, Failed };

// A new file beside `target` for its copy, under a name of the restore's own.
int CreateBeside(const std::string &target, std::string &beside) {
    beside = target + kBesideSuffix;
    return mkostemp(beside.data(), O_CLOEXEC);
}

// Puts the copy back as a whole new file beside the target, renamed over it
// once complete: every moment the name holds either the run's image or the
// old one, and a copy that cannot be read leaves the target as it is. The
// file the rename replaces may be held open: its blocks are freed through a
// descriptor taken before. No room for the file or its blocks: NoRoom.
Written WriteBeside(Restoring &r, const std::string &target, int boot) {
    std::string beside;
    FdCloser out{CreateBeside(target, beside)};
    if (out.fd < 0 && OutOfRoom(errno) && Settle(boot)) out.fd = CreateBeside(target, beside);
    if (out.fd < 0) {
        r.error = errno;
        return OutOfRoom(r.error) ? Written::NoRoom : Written::Failed;
    }
    if (Fill(r, out.fd, boot)) {
        FdCloser old{OpenTarget(target, O_WRONLY)};
        if (rename(beside.c_str(), target.c_str()) == 0) {
            DropBlocks(old.fd, target);
            return Written::Done;
        }
        r.error = errno;
    }
    Discard(beside, out.fd);
    if (!OutOfRoom(r.error)) return Written::Failed;
    r.attrError = 0;
    return Written::NoRoom;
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

// Takes the blocks that `fd` needs to hold `bytes` from its start, before
// anything in it changes: its own blocks are kept and only those beyond them
// are taken, without changing its size. Where the file system cannot
// allocate ahead (ext2), counts them against the room it has, which there
// is usable at once. Sets errno when they cannot be had.
bool Reserve(int fd, const std::string &path, off_t bytes, const struct stat *now, int boot) {
    if (bytes == 0) return true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, bytes) == 0) return true;
        if (errno == EOPNOTSUPP) return RoomFor(boot, bytes, now);
        if (!OutOfRoom(errno) || attempt > 0) break;
        int error = errno;
        if (!Settle(boot)) {
            errno = error;
            break;
        }
    }
    // What was taken beyond its end before the failure goes back; the file
    // itself is as it was.
    int error = errno;
    if (now != nullptr && ftruncate(fd, now->st_size) != 0) {
        UPDT_LOG("fail to free the room of [%s], errno = %d, %s", path.c_str(), errno, strerror(errno));
    }
    errno = error;
    return false;
}

// A target that another name shares, or none: the copy goes into a new
// file under the target's name, once its blocks are taken; a shared target
// keeps its data under its other name, and gets this name back should the
// new file not be written whole.
Written WriteNewInPlace(Restoring &r, const std::string &target, int shared, off_t bytes, int boot) {
    if (shared >= 0 && unlink(target.c_str()) != 0) {
        r.error = errno;
        return Written::Failed;
    }
    FdCloser out{open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600)};
    if (out.fd < 0 || !Reserve(out.fd, target, bytes, nullptr, boot) || !Fill(r, out.fd, boot)) {
        if (r.error == 0) r.error = errno;
        if (out.fd >= 0) Discard(target, out.fd);
        if (shared >= 0 && linkat(shared, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) != 0) {
            UPDT_LOG("fail to give [%s] back its name, errno = %d, %s", target.c_str(), errno, strerror(errno));
        }
        return Written::Failed;
    }
    return Written::Done;
}

// Where there is no room beside it, the copy goes back into the target
// itself, once the copy was read through whole and the blocks it needs
// beyond the target's own are taken; else the target stays as it is. The
// target keeps its blocks and is written over from its start, so that no
// room freed by a journalled file system's next commit is counted on, and
// a target held open gives nobody room it keeps. A target that shrinks is
// cut to the copy's size first. A file that cannot be written whole then is
// removed rather than left cut short.
Written WriteInPlace(Restoring &r, const std::string &target, int boot) {
    struct stat copy;
    if (!Readable(r.copy.fd) || fstat(r.copy.fd, &copy) != 0) {
        r.error = errno;
        return Written::Failed;
    }
    FdCloser out{OpenTarget(target, O_WRONLY)};
    struct stat now;
    if ((out.fd < 0 && errno != ENOENT) || (out.fd >= 0 && fstat(out.fd, &now) != 0)) {
        r.error = errno;
        return Written::Failed;
    }
    if (out.fd < 0 || now.st_nlink > 1) return WriteNewInPlace(r, target, out.fd, copy.st_size, boot);
    // Nothing has changed when either fails: the run's file stays whole.
    bool ready = copy.st_size < now.st_size ? ftruncate(out.fd, copy.st_size) == 0
                                            : Reserve(out.fd, target, copy.st_size, &now, boot);
    if (!ready) {
        r.error = errno;
        return Written::Failed;
    }
    if (Fill(r, out.fd, boot)) return Written::Done;
    Discard(target, out.fd);
    return Written::Failed;
}

}  // namespace

namespace bootimages {

// Removes the files a restore cut short left beside the targets while it
// wrote them: they are no image and take room the run needs, which then
// comes back.
void RemoveLeftovers(const std::vector<std::string> &names) {
    DIR *dir = opendir(kBootMount);
    if (dir == nullptr) return;
    std::vector<std::string> found;
    const size_t tail = sizeof kBesideSuffix - 1;
    const size_t random = tail - (sizeof kBesideTag - 1);
    while (const dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        for (const std::string &target : names) {
            if (name.size() == target.size() + tail && name.starts_with(target + kBesideTag) &&
                std::all_of(name.end() - long(random), name.end(), [](char c) { return isalnum(c) != 0; })) {
                found.push_back(name);
            }
        }
    }
    for (const std::string &name : found) {
        std::string path = Join(kBootMount, name);
        FdCloser left{OpenTarget(path, O_WRONLY)};
        if (left.fd >= 0) Discard(path, left.fd);
    }
    if (!found.empty()) SettleLogged(dirfd(dir));
    closedir(dir);
}

}  // namespace bootimages

namespace {

// How many more blocks the copy takes than what stands at the target now.
long long Growth(const Restoring &r) {
    struct stat copy;
    struct stat now;
    long long before = lstat(Join(kBootMount, r.name).c_str(), &now) == 0 ? now.st_blocks : 0;
    return (fstat(r.copy.fd, &copy) == 0 ? copy.st_blocks : 0) - before;
}

bool Absent(const std::string &name) {
    struct stat st;
    return lstat(Join(kBootMount, name).c_str(), &st) != 0 && errno == ENOENT;
}

// A file restore looks after, as the backup recorded it.
void PlanRecorded(std::deque<Restoring> &plan, const std::string &name) {
    const Kept *kept = Recorded(name);
    Restoring &r = plan.emplace_back();
    r.name = name;
    r.saved = kept != nullptr && kept->saved;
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
        if (!row && (kept == nullptr || (!kept->saved && Absent(name)))) return;
        PlanRecorded(plan, name);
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

// Each file of the record: the saved ones go back, the absent ones that
// stand there now go.
std::deque<Restoring> RecordedPlan() {
    std::deque<Restoring> plan;
    for (const auto &[name, kept] : gBackupRecord) {
        if (kept.saved || !Absent(name)) PlanRecorded(plan, name);
    }
    return plan;
}

// Puts the old file of `r` back: left alone where it is unchanged, else
// written beside its target and renamed over it while there is room for
// both. False when it is to go back in place.
bool PutBackBeside(Restoring &r, int boot) {
    std::string target = Join(kBootMount, r.name);
    r.copy.fd = OpenCopy(r.name, *Recorded(r.name));
    // A copy that is gone or no longer the one saved cannot be put back;
    // its target is kept.
    if (r.copy.fd < 0 || !Fits(target + kBesideSuffix)) {
        r.done = -1;
        return true;
    }
    Sameness same = CompareWithCopy(r, target, *Recorded(r.name));
    if (same == Sameness::Unreadable) {
        r.error = errno;
        r.done = -1;
    } else if (same == Sameness::Differs) {
        Written written = WriteBeside(r, target, boot);
        if (written == Written::NoRoom) return false;
        r.done = written == Written::Done ? 0 : -1;
    }
    if (r.attrError != 0) r.done = -1;
    return true;
}

void LogOutcome(const Restoring &r, int &result) {
    if (r.skipped) {
        UPDT_LOG("Skip restoring [%s]", r.name.c_str());
        return;
    }
    UPDT_LOG("Restoring [%s]", r.name.c_str());
    std::string target = Join(kBootMount, r.name);
    if (r.saved) {
        if (r.error != 0) {
            UPDT_LOG("fail to write [%s] whole, errno = %d, %s", target.c_str(), r.error, strerror(r.error));
        }
        if (r.attrError != 0) {
            UPDT_LOG("fail to give [%s] its owner and mode, errno = %d, %s", target.c_str(), r.attrError,
                     strerror(r.attrError));
        }
        UPDT_LOG("Copying file [%s] as [%s], result[%d]", Join(gBackupDirPath, r.name).c_str(), target.c_str(),
                 r.done);
    } else {
        UPDT_LOG("Removing file [%s], result[%d]", target.c_str(), r.done);
    }
    if (r.done != 0) {
        UPDT_LOG("Restore [%s] fail, remove it from tarqboot", r.name.c_str());
        result = -1;
    }
}

// Puts back and removes the files of `plan`, logs each, and syncs the
// partition's directory. 0, or -1 when anything could not be put back.
int RestoreFiles(std::deque<Restoring> &plan) {
    FdCloser boot{open(kBootMount, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    std::vector<std::string> saved;
    for (const Restoring &r : plan) {
        if (r.saved) saved.push_back(r.name);
    }
    RemoveLeftovers(saved);
    // What the run added goes first: its room is what the old files need.
    for (Restoring &r : plan) {
        std::string target = Join(kBootMount, r.name);
        if (!r.skipped && !r.saved) r.done = Fits(target) ? RemoveFreeing(target) : -1;
    }
    SettleLogged(boot.fd);
    std::vector<Restoring *> cramped;
    for (Restoring &r : plan) {
        if (!r.skipped && r.saved && !PutBackBeside(r, boot.fd)) cramped.push_back(&r);
    }
    // Without room for both, the rest go back in place, those that give room
    // back before those that take more, so that they fit as they did before
    // the run.
    std::stable_sort(cramped.begin(), cramped.end(),
                     [](const Restoring *a, const Restoring *b) { return Growth(*a) < Growth(*b); });
    for (Restoring *r : cramped) {
        r->error = 0;
        r->done = WriteInPlace(*r, Join(kBootMount, r->name), boot.fd) == Written::Done && r->attrError == 0 ? 0 : -1;
    }
    int result = 0;
    for (const Restoring &r : plan) LogOutcome(r, result);
    // What was put back and removed is on the disk before the run goes on.
    if (boot.fd < 0 || fsync(boot.fd) != 0) {
        UPDT_LOG("fail to sync [%s], errno = %d, %s", kBootMount, errno, strerror(errno));
        result = -1;
    }
    return result;
}

}  // namespace

int TARQBootRestorePatch(const PATCH_INFO *table, int count) {
    if (table == nullptr && count > 0) return -1;
    int result = 0;
    std::deque<Restoring> plan = RestorePlan(table, count, result);
    if (RestoreFiles(plan) != 0) result = -1;
    return result;
}

int TARQBootRecordedLoad(const char *backupDir, const char *entries) {
    ResetBackupState();
    if (backupDir == nullptr || entries == nullptr) return -1;
    const char *name = nullptr;
    FdCloser parent{tarq::ParentOpen(backupDir, &name)};
    gBackupDirFd = parent.fd < 0 ? -1 : openat(parent.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    bool ok = gBackupDirFd >= 0 && fstat(gBackupDirFd, &st) == 0 && tarq::IsOwnDirectory(st);
    if (ok && !RecordLoad(entries)) {
        UPDT_LOG("the record of the images in [%s] cannot be read", backupDir);
        ok = false;
    }
    // Every copy the backup saved must be there, the very file it wrote:
    // nothing is changed before all of them are known to be.
    for (const auto &[file, kept] : gBackupRecord) {
        if (!ok) break;
        FdCloser copy{kept.saved ? OpenCopy(file, kept) : -2};
        if (copy.fd == -1) {
            UPDT_LOG("the copy [%s/%s] of an interrupted run's images is gone or not the one saved", backupDir,
                     file.c_str());
            ok = false;
        }
    }
    if (ok) gBackupDirPath = backupDir;
    if (!ok) {
        if (gBackupDirFd < 0) UPDT_LOG("the backup [%s] of an interrupted run's images cannot be read", backupDir);
        ResetBackupState();
        return -1;
    }
    return 0;
}

int TARQBootRecoverInterrupted(void) {
    if (gBackupDirFd < 0) return -1;
    UPDT_LOG("the images of an interrupted run are put back from [%s]", gBackupDirPath.c_str());
    std::deque<Restoring> plan = RecordedPlan();
    int result = RestoreFiles(plan);
    ResetBackupState();
    return result;
}
