// The system-migration copy: the patch's own files (program, boot images,
// scripts, version file) and their checksum lines, kept on the system
// partition so that a later migration or recovery finds the installed patch.
//
// The names come from the patch directory, which is not ours to trust: each
// reaches "cp" and "grep" as one argument that cannot read as an option, and
// no shell sees them.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "report.h"
#include "staging.h"
#include "tarqsdk/checksum.h"
#include "tarqsdk/fs.h"
#include "tarqsdk/proc.h"
#include "tarqsdk/system.h"
#include "updater.h"

namespace {

constexpr char kSourceFile[] = "updater";
constexpr int kMaxFiles = 32;
constexpr int kNameSize = 64;
constexpr int kCommandSize = 1024;
// The copies name files relative to the upd@te directory, so the child keeps
// the working directory.
constexpr int kCopyFlags = VORN_FORK_RESET_PRIORITY | VORN_FORK_SETSID | VORN_FORK_PATH_ENV |
                           VORN_FORK_CLOSE_LOCKS | VORN_FORK_NULL_STDIO;


int RunShell(const char *format, const char *path) {
    char command[kCommandSize];
    if (UPDTCommandFormat(command, sizeof command, format, path) < 0) return 255;
    // NOLINTNEXTLINE(cert-env33-c): every argument is one quoted shell word (UPDTCommandFormat)
    return UPDTShellStatus(system(command));
}

// Only logged: the copy is tried all the same, and a full partition shows in
// the copy itself. False only when the partition cannot be examined.
bool EstimateSpace(const char (*names)[kNameSize], int count) {
    struct statfs64 st;
    if (statfs64(UPDT_ROOT_MOUNT, &st) != 0) {
        UPDT_LOG("failed to statfs %s", UPDT_ROOT_MOUNT);
        UPDT_LOG("not enough space for backup tarq image.");
        return false;
    }
    int64_t left = int64_t(uint64_t(st.f_bsize) * uint64_t(st.f_bavail));
    for (int i = 0; i < count; ++i) {
        struct stat file;
        if (stat(names[i], &file) != 0) {
            UPDT_LOG("can't stat file %s", names[i]);
            return true;
        }
        left -= int64_t(file.st_blocks) * 512;
    }
    if (left < 0) UPDT_LOG("not enough space.");
    return true;
}

// The file the checksum lines are collected in. It lies in "/tmp", where a
// link planted under its name would have root append to whatever it points
// at: the name is cleared first, and when the first lines arrive a new file
// is put in the place of whatever then stands there, never followed.
class RecoverFile {
public:
    RecoverFile() { UPDTNameClear(AT_FDCWD, UPDT_MIGRATION_RECOVER, 1); }
    ~RecoverFile() { Close(); }
    RecoverFile(const RecoverFile &) = delete;
    RecoverFile &operator=(const RecoverFile &) = delete;

    bool Append(const char *data, size_t size) {
        if (fd_ < 0) {
            fd_ = UPDTFixedFileCreate(UPDT_MIGRATION_RECOVER, O_WRONLY, 0644);
            if (fd_ < 0) return false;
            made_ = true;
        }
        while (size > 0) {
            ssize_t n = write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    }

    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // Whether this run put a file of its own at the name. Only then does the
    // name lead to it: until then, whatever a user made there after the name
    // was cleared stands in its place.
    bool Made() const { return made_; }

private:
    int fd_ = -1;
    bool made_ = false;
};

// Appends the lines of the patch's checksum file that match the name (as a
// pattern, ignoring case). The exit status of the search, or 255 when it
// could not be run or its lines not be kept.
int CollectChecksumLines(RecoverFile &recover, const char *name) {
    // grep would wait for ever on a FIFO; it reports a file it cannot read
    // with 2.
    if (!UPDTIsRegularFile(TARQ_CHECKSUM_FILE)) return 2;
    FILE *grep = VORNProcPopen("/bin/grep", "r", "-i", "-e", name, TARQ_CHECKSUM_FILE, nullptr);
    if (grep == nullptr) return 255;
    bool kept = true;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, grep)) > 0) kept = recover.Append(buf, n) && kept;
    int status = VORNProcPclose(grep);
    if (status == -1) return 255;
    status = UPDTShellStatus(status);
    if (status == 0 && !kept) return 255;
    return status;
}

// Steps of the copy once the partition is mounted at "/tmpRoot".
bool CopyToPartition(const char (*names)[kNameSize], int count, const char *destination) {
    if (!EstimateSpace(names, count)) return false;
    int status = RunShell("/bin/rm -rf %s", destination);
    if (status != 0) UPDT_LOG("fail to clear tarq boot folder (%s). WEXITSTATUS()=%d", destination, status);
    status = RunShell("/bin/mkdir -p %s", destination);
    if (status != 0) {
        UPDT_LOG("fail to create tarq boot folder (%s). WEXITSTATUS()=%d", destination, status);
        UPDT_LOG("fail to make tarq boot folder (%s).", destination);
        return false;
    }
    RecoverFile recover;
    bool copied = true;
    for (int i = 0; i < count && copied; ++i) {
        // "./" keeps a name such as "-r" from reading as an option.
        const std::string source = std::string("./") + names[i];
        // Listed as a regular file, but the name may have changed since: cp
        // would copy what a link leads to and wait on a FIFO.
        if (!UPDTIsRegularFile(source.c_str()) ||
            VORNProcExecl("/bin/cp", kCopyFlags, "-f", source.c_str(), destination, nullptr) != 0) {
            UPDT_LOG("fail to backup image files. file(%s), to path(%s)", names[i], destination);
            copied = false;
        } else if ((status = CollectChecksumLines(recover, names[i])) != 0) {
            UPDT_LOG("failed to get checksum, file(%s), Error[%d]", names[i], status);
            copied = false;
        }
    }
    recover.Close();
    if (copied) {
        const std::string installed = std::string(destination) + "/" + TARQ_CHECKSUM_FILE;
        if (!recover.Made() ||
            VORNProcExecl("/bin/cp", kCopyFlags, "-af", UPDT_MIGRATION_RECOVER, installed.c_str(), nullptr) != 0) {
            UPDT_LOG("failed to update recover patch checksum");
            copied = false;
        }
    }
    if (!copied) {
        UPDT_LOG("fail to back up image to %s", destination);
        return false;
    }
    UPDT_LOG("successfully backup image for System Migration in path (%s).", destination);
    return true;
}

bool MigrationCopy() {
    char names[kMaxFiles][kNameSize] = {};
    int count = 0;
    if (TARQSystemPatchFileGet(".", names, int(sizeof names), &count) != 0) {
        UPDT_LOG("fail to get system patch file names");
        return false;
    }
    char device[32] = "";
    if (TARQDiskSysDevicePathGet(device, sizeof device) != 0 || UPDTRootPartitionMount(device) != 0) {
        UPDT_LOG("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        return false;
    }
    char destination[1024];
    snprintf(destination, sizeof destination, "%s%s", UPDT_ROOT_MOUNT, UPDT_MIGRATION_DIR);
    return CopyToPartition(names, count, destination);
}

}  // namespace

int UPDTMigrationCopy() {
    const bool copied = MigrationCopy();
    UPDTUnmount(UPDT_ROOT_MOUNT);
    return copied ? 0 : -1;
}
