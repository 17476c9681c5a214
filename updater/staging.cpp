// Staging of the patch's archives on the volume: the system archive, moved or
// decompressed, with its line in the volume's "checksum.tarq", then the
// package archives. The system archive decides the outcome; a failed staging
// takes back what it staged, so that the system does not start an incomplete
// update, and puts an archive it moved back into the patch.
#include "staging.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "report.h"
#include "run_record.h"
#include "tarqsdk/checksum.h"
#include "tarqsdk/file.h"
#include "tarqsdk/proc.h"

namespace {

constexpr char kSourceFile[] = "updater";
constexpr char kSystemArchive[] = "hda1.tgz";
constexpr char kChecksumTool[] = "/usr/bin/cksum";
constexpr int kCommandSize = 4096;
constexpr int kLineSize = 256;
// Room the volume keeps beyond the decompressed archives, in KB.
constexpr int64_t kReserveKB = 10240;
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

std::string UpdateDirPath(const char *name) { return std::string(gszUpdateDir) + "/" + name; }
std::string VolumePath(const char *name) { return std::string(gszVolumePath) + "/" + name; }

// need = the four extract sizes of the patch; sums that leave the 64-bit
// range stop at its ends rather than wrap into the other sign.
int64_t NeededKB(const UPDT_PATCH_VERSION *patch) {
    if (patch == nullptr) return 0;
    int64_t need = 0;
    for (int64_t size : {patch->extractsize, patch->packageextractsize, patch->indexdbextractsize,
                         patch->tarqhdpackimgextractsize}) {
        if (__builtin_add_overflow(need, size, &need)) return size > 0 ? INT64_MAX : INT64_MIN;
    }
    return need;
}

// Decompressing on the way needs the room of every decompressed archive and
// some to spare; without it the archive is moved and decompressed when the
// system starts.
bool ShouldDecompress(const UPDT_PATCH_VERSION *patch, int decompress) {
    if (decompress) return true;
    const int64_t need = NeededKB(patch);
    if (need <= 0) {
        UPDT_LOG("Bad parameters %lld", static_cast<long long>(need));
        return false;
    }
    struct statfs64 st;
    if (statfs64(gszVolumePath, &st) != 0) {
        UPDT_LOG("Failed to statfs %s [%m]", gszVolumePath);
        return false;
    }
    const int64_t freeKB = int64_t(int32_t(st.f_bsize)) * int64_t(st.f_bavail) / 1024;
    // need + (kReserveKB - 1) < free, without overflowing need.
    if (need < freeKB - (kReserveKB - 1)) return true;
    UPDT_LOG("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(need) + kReserveKB,
             static_cast<unsigned long long>(freeKB));
    return false;
}

// Whatever stands at a staged name but a regular file (a link, a FIFO, a
// directory, left by an earlier run or planted by a user of the volume) goes
// before the staging writes there, never followed: a move would put the
// archive inside a directory or behind a link, and a write would go where a
// link leads or wait on a FIFO for ever. With `regularToo` a regular file
// goes as well, for a writer that creates its file itself.
void ClearStagedName(const std::string &path, bool regularToo) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && !regularToo)) return;
    const bool removed = S_ISDIR(st.st_mode) ? VORNExec("/bin/rm", "-rf", path.c_str(), nullptr, nullptr) == 0
                                             : unlink(path.c_str()) == 0 || errno == ENOENT;
    if (!removed) UPDT_LOG("fail to remove %s", path.c_str());
}

// "-T": the archive takes the staged name itself, also should a directory
// appear there after it was cleared, and mv replaces a link or file there
// without following it.
bool MoveArchive(std::string *staged) {
    UPDT_LOG("Move hda1.tgz to %s", UPDT_STAGED_TGZ);
    if (UPDTRecordStagedAdd("moved", kSystemArchive, UPDT_STAGED_TGZ) != 0) return false;
    char command[kCommandSize];
    if (UPDTCommandFormat(command, sizeof command, "/bin/mv -f -T %s/hda1.tgz %s/TarqUpgrade.tar.gz", gszUpdateDir,
                          gszVolumePath) < 0 ||
        UPDTExecute(command) != 0) {
        UPDT_LOG("UPDTExecute(%s) fail.", command);
        return false;
    }
    *staged = VolumePath(UPDT_STAGED_TGZ);
    return true;
}

// The decompression's share of the post-action, 0 to 70, from the part of
// the archive written so far. Without a usable extract size there is no
// share to show.
int DecompressProgress(int64_t writtenBytes, int64_t extractKB) {
    if (extractKB <= 0) return 0;
    const int64_t percent = writtenBytes / 1024 * 100 / extractKB;
    return int(std::min<int64_t>(percent * 7 / 10, 100));
}

// Decompresses in a child while this process reports the target's growth
// once a second. The target is a file this process creates, never one found
// under the name: a shell's "> target" would follow a link planted there
// into any file root may write, or wait on a FIFO. xz writes to it as its
// standard output, as it would through the shell's redirection; the log
// names the command by what it does.
bool DecompressArchive(int64_t extractKB, std::string *staged) {
    UPDT_LOG("Decompress hda1.tgz to TarqUpgrade.tar");
    const std::string source = UpdateDirPath(kSystemArchive);
    const std::string target = VolumePath(UPDT_STAGED_TAR);
    char described[kCommandSize];
    char command[kCommandSize];
    if (UPDTCommandFormat(described, sizeof described, "/usr/bin/xz -cd %s > %s", source.c_str(), target.c_str()) <
            0 ||
        UPDTCommandFormat(command, sizeof command, "/usr/bin/xz -cd %s", source.c_str()) < 0) {
        UPDT_LOG("UPDTExecute(%s) fail.", described);
        return false;
    }
    if (UPDTRecordStagedAdd("made", nullptr, UPDT_STAGED_TAR) != 0) return false;
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) {
        UPDT_LOG("Failed to create %s [%m]", target.c_str());
        return false;
    }
    *staged = target;
    pid_t child = VORNProcForkCloseIO();
    if (child < 0) {
        UPDT_LOG("VORNProcFork fail[0x%04X %s:%d]", UPDT_LAST_ERROR_ARGS);
        close(out);
        return false;
    }
    if (child == 0) {
        if (dup2(out, STDOUT_FILENO) < 0 || UPDTExecute(command) != 0) {
            UPDT_LOG("UPDTExecute(%s) fail.", described);
            _exit(1);
        }
        _exit(0);
    }
    close(out);
    int64_t lastSize = 0;
    // The growth is reported once a second; the end of the child is noticed
    // within a few milliseconds, not at the next report.
    constexpr long kPollNs = 5 * 1000 * 1000;
    constexpr int kPollsPerReport = 200;
    for (int poll = 0;; poll = (poll + 1) % kPollsPerReport) {
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return false;
        if (poll == 0) {
            struct stat st;
            if (stat(target.c_str(), &st) == 0) {
                lastSize = st.st_size;
            } else if (errno != ENOENT) {
                UPDT_LOG("failed to stat %s, err=%m", target.c_str());
            }
            UPDTProgressSet('C', DecompressProgress(lastSize, extractKB));
        }
        struct timespec pause = {0, kPollNs};
        nanosleep(&pause, nullptr);
    }
}

// Writes the data line of the archive, from inside its directory.
bool WriteChecksumLineHere(const std::string &archive, const char *dir, const char *base) {
    if (!VORNFileExist(base)) {
        UPDT_LOG("%s not exists!", archive.c_str());
        return false;
    }
    FILE *tool = VORNProcPopen(kChecksumTool, "r", "-o", "3", base, nullptr);
    if (tool == nullptr) {
        UPDT_LOG("cksum popen failed!");
        return false;
    }
    char toolLine[kLineSize] = "";
    char buf[kLineSize];
    while (VORNProcFgets(buf, sizeof buf, tool) != nullptr) {
        buf[strcspn(buf, "\n")] = '\0';
        memcpy(toolLine, buf, sizeof toolLine);
    }
    // Read to its end so that the tool never blocks on a full pipe; what it
    // exits with is not what counts, its line is.
    VORNProcPclose(tool);
    if (toolLine[0] == '\0') {
        UPDT_LOG("cksum printed no line for %s", archive.c_str());
        return false;
    }
    int32_t offset = -1, sum = 0, size = 0;
    if (ChecksumSampleGet(base, &offset, &sum, &size) != 0) {
        UPDT_LOG("Failed to calculate checksum of %s", archive.c_str());
        return false;
    }
    char line[kLineSize];
    int length = snprintf(line, sizeof line, "%s %ld %ld\n", toolLine, long(size) + long(offset), long(sum));
    if (length < 0 || length >= int(sizeof line)) return false;  // a cut line would not verify
    // A link planted in the volume's place of the file must not carry the
    // line, as root, to wherever it points, nor a FIFO there hold the run:
    // only a regular file is emptied and written.
    int fd = open(TARQ_CHECKSUM_FILE, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0)) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        UPDT_LOG("Failed to open file %s/%s", dir, TARQ_CHECKSUM_FILE);
        return false;
    }
    // The boot flash is new by now: a line that is not on the disk whole
    // would leave an archive that never verifies when the system starts, so
    // the staging fails and the run rolls the flash back.
    bool written = write(fd, line, size_t(length)) == length;
    if (!written) UPDT_LOG("writing unequal bytes to file");
    if (written && fsync(fd) != 0) {
        UPDT_LOG("Failed to sync file %s/%s [%m]", dir, TARQ_CHECKSUM_FILE);
        written = false;
    }
    if (close(fd) != 0 && written) {
        UPDT_LOG("Failed to close file %s/%s [%m]", dir, TARQ_CHECKSUM_FILE);
        written = false;
    }
    return written;
}

bool WriteChecksumLineIn(const std::string &archive) {
    CString kept(getcwd(nullptr, 0));
    if (!kept) {
        UPDT_LOG("Failed to getcwd [%m]");
        return false;
    }
    char dir[kLineSize];
    char base[kLineSize];
    {
        CString copy(strdup(archive.c_str()));
        if (!copy) {
            UPDT_LOG("Failed to strdup [%m]");
            return false;
        }
        if (snprintf(dir, sizeof dir, "%s", dirname(copy.get())) >= int(sizeof dir)) return false;
    }
    {
        CString copy(strdup(archive.c_str()));
        if (!copy) {
            UPDT_LOG("Failed to strdup [%m]");
            return false;
        }
        if (snprintf(base, sizeof base, "%s", basename(copy.get())) >= int(sizeof base)) return false;
    }
    if (chdir(dir) != 0) {
        UPDT_LOG("Failed to chdir [%m]");
        return false;
    }
    const bool written = WriteChecksumLineHere(archive, dir, base);
    if (chdir(kept.get()) != 0) {
        UPDT_LOG("Failed to chdir back to %s [%m]", kept.get());
        return false;
    }
    if (written) UPDT_LOG("checksum of %s is written", archive.c_str());
    return written;
}

bool WriteChecksumLine(const std::string &archive) {
    if (UPDTRecordStagedAdd("made", nullptr, TARQ_CHECKSUM_FILE) == 0 && WriteChecksumLineIn(archive) &&
        UPDTDirectorySync(gszVolumePath) == 0) {
        return true;
    }
    UPDT_LOG("Failed to write checksum of %s under %s", archive.c_str(), gszVolumePath);
    return false;
}

// Moves one package archive when the patch has it, onto the staged name
// itself (mv "-T"), after whatever but a regular file stood there. An archive
// of another kind than it should be (a link, a FIFO, a file for the
// directory "packages") is not moved, and counts as a failed move.
bool MovePackageArchive(const char *name, bool directory, const char *format, const char *stagedName) {
    const std::string source = UpdateDirPath(name);
    struct stat st {};
    if (lstat(source.c_str(), &st) != 0 && errno == ENOENT) return true;
    if (directory ? !S_ISDIR(st.st_mode) : !UPDTIsRegularFile(source.c_str())) {
        UPDT_LOG("%s is not a %s", source.c_str(), directory ? "directory" : "regular file");
        return false;
    }
    // Nothing is moved that the run's record does not name first.
    if (UPDTRecordStagedAdd("moved", name, stagedName) != 0) return false;
    // A directory cannot replace a regular file: for "packages" that goes too.
    ClearStagedName(VolumePath(stagedName), directory);
    char command[kCommandSize];
    return UPDTCommandFormat(command, sizeof command, format, gszUpdateDir, gszVolumePath) >= 0 &&
           UPDTExecute(command) == 0;
}

void MovePackageArchives() {
    if (!MovePackageArchive("packages", true, "/bin/mv -f -T %s/packages %s/TarqUpgradePackages",
                            UPDT_STAGED_PACKAGES)) {
        UPDT_LOG("mv packages to %s/TarqUpgradePackages fail.", gszVolumePath);
    }
    if (!MovePackageArchive("indexdb.txz", false, "/bin/mv -f -T %s/indexdb.txz %s/TarqUpgradeIndexdb.txz",
                            UPDT_STAGED_INDEXDB)) {
        UPDT_LOG("mv indexdb.txz to %s/TarqUpgradeIndexdb.txz fail.", gszVolumePath);
    }
    if (!MovePackageArchive("tarqhdpack_img.txz", false,
                            "/bin/mv -f -T %s/tarqhdpack_img.txz %s/TarqUpgradeTarqhdpackImg.txz",
                            UPDT_STAGED_HDPACK)) {
        UPDT_LOG("mv tarqhdpack_img.txz to %s/TarqUpgradeTarqhdpackImg.txz fail.", gszVolumePath);
    }
    // The moves are on the disk before the run may end its record.
    UPDTDirectorySync(gszVolumePath);
    UPDTDirectorySync(gszUpdateDir);
}

// The staged archive itself, and the names in both directories, are on the
// disk before its checksum line vouches for it.
bool SyncStaged(const std::string &staged) {
    int fd = UPDTOpenRegularFile(staged.c_str(), O_RDONLY);
    bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) synced = false;
    if (!synced) UPDT_LOG("Failed to sync %s [%m]", staged.c_str());
    return synced && UPDTDirectorySync(gszVolumePath) == 0 && UPDTDirectorySync(gszUpdateDir) == 0;
}

// Takes back what this run staged, and only that: an archive moved goes
// back into the patch, a file made goes. What an earlier run staged whole
// stays, beside the boot images it wrote.
void StagedUndo() {
    if (UPDTStagedUndo(UPDTRecordOwn()) == 0) UPDTRecordStagedDrop();
}

}  // namespace

int UPDTStage(const UPDT_PATCH_VERSION *patch, int decompress) {
    const std::string archive = UpdateDirPath(kSystemArchive);
    struct stat st;
    if (lstat(archive.c_str(), &st) == 0 || errno != ENOENT) {
        std::string staged;
        bool ok;
        if (!UPDTIsRegularFile(archive.c_str())) {
            // A link or a FIFO in its place is no archive: xz would read
            // where the link leads or wait on the FIFO for ever.
            UPDT_LOG("%s is not a regular file", archive.c_str());
            ok = false;
        } else {
            // One form is ever staged: what an earlier staging left of
            // either goes before the room for this one is counted.
            ClearStagedName(VolumePath(UPDT_STAGED_TAR), true);
            ClearStagedName(VolumePath(UPDT_STAGED_TGZ), true);
            ok = ShouldDecompress(patch, decompress) ? DecompressArchive(patch != nullptr ? patch->extractsize : 0, &staged)
                                                     : MoveArchive(&staged);
        }
        ok = ok && SyncStaged(staged) && WriteChecksumLine(staged);
        if (!ok) {
            StagedUndo();
            UPDT_LOG("Fail to move/extract hda1 and packages!!");
            return UPDT_ERR_STAGING;
        }
    }
    UPDTProgressSet('C', 70);
    MovePackageArchives();
    return UPDT_OK;
}

int UPDTSystemArchiveCheck() {
    struct stat st;
    if (lstat(kSystemArchive, &st) == 0 || errno != ENOENT) return UPDT_OK;
    // The patch's own checksum file says whether it carries a system
    // archive: one that lists it but lacks it is a partial copy, whose new
    // boot images would start the old system.
    int fd = UPDTOpenRegularFile(TARQ_CHECKSUM_FILE, O_RDONLY);
    FILE *list = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (list == nullptr) {
        if (fd >= 0) close(fd);
        return UPDT_OK;
    }
    bool listed = false;
    char line[1024];
    while (!listed && fgets(line, sizeof line, list) != nullptr) {
        char name[256] = "";
        listed = line[0] != '#' && sscanf(line, "%*s %*s %255s", name) == 1 && strcmp(name, kSystemArchive) == 0;
    }
    fclose(list);
    if (!listed) return UPDT_OK;
    UPDT_LOG("the patch lists [%s] in [%s] but does not hold it", kSystemArchive, TARQ_CHECKSUM_FILE);
    return UPDT_ERR_STAGING;
}
