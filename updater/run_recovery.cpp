// What a run does first when the record of a run cut short stands: every
// backup it names is checked before anything changes, then the boot images,
// the boot flash, the staging and the system-migration copy go back as they
// stood before that run.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "boot_patch.h"
#include "flash_stage.h"
#include "flash_write.h"
#include "report.h"
#include "run_record.h"
#include "staging.h"
#include "tarqsdk/fs.h"
#include "tarqsdk/proc.h"
#include "updater.h"

namespace {

constexpr char kSourceFile[] = "updater";
// As the staging's moves: the caller's working directory is kept.
constexpr int kMoveFlags = VORN_FORK_RESET_PRIORITY | VORN_FORK_SETSID | VORN_FORK_PATH_ENV |
                           VORN_FORK_CLOSE_LOCKS | VORN_FORK_NULL_STDIO;

int Refuse(const std::string &why) {
    UPDT_LOG("the unfinished run recorded in [%s] cannot be put back: %s; nothing is changed", UPDT_RECORD_PATH,
             why.c_str());
    return UPDT_ERR_BACKUP;
}

int NotWhole(const std::string &what) {
    UPDT_LOG("the unfinished run recorded in [%s] was not put back whole: %s; the record is kept", UPDT_RECORD_PATH,
             what.c_str());
    return UPDT_ERR_BACKUP;
}

bool Exists(const std::string &path, struct stat &st) { return lstat(path.c_str(), &st) == 0 || errno != ENOENT; }

// Removes what stands at `path` without following it. A directory goes only
// with `directoryToo`: where the run made a file, a directory at its name is
// somebody else's.
bool RemoveEntry(const std::string &path, bool directoryToo) {
    struct stat st;
    if (!Exists(path, st)) return true;
    if (S_ISDIR(st.st_mode)) return directoryToo && VORNExec("/bin/rm", "-rf", path.c_str(), nullptr, nullptr) == 0;
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

// An archive the staging took out of the patch goes back into it. Where the
// patch still holds it, the move never happened or stopped in a copy across
// file systems: what stands at the staged name goes.
bool MoveBack(const UPDT_RUN_RECORD &record, const UPDT_STAGED_STEP &step) {
    const std::string source = record.patchDir + "/" + step.from;
    const std::string staged = record.volumeDir + "/" + step.staged;
    struct stat st;
    if (Exists(source, st)) return RemoveEntry(staged, true);
    if (!Exists(staged, st)) {
        UPDT_LOG("%s is neither in the patch nor staged as %s", step.from.c_str(), staged.c_str());
        return true;
    }
    if (rename(staged.c_str(), source.c_str()) == 0) return true;
    return errno == EXDEV &&
           VORNProcExecl("/bin/mv", kMoveFlags, "-f", "-T", "--", staged.c_str(), source.c_str(), nullptr) == 0;
}

// The partial copy of a run cut short in the system-migration copy goes,
// and "/tmpRoot", which it may have left mounted, is unmounted.
bool MigrationUndo() {
    char device[32] = "";
    bool ok = TARQDiskSysDevicePathGet(device, sizeof device) == 0 && UPDTRootPartitionMount(device) == 0;
    const std::string copy = std::string(UPDT_ROOT_MOUNT) + UPDT_MIGRATION_DIR;
    ok = ok && RemoveEntry(copy, true);
    if (UPDTUnmount(UPDT_ROOT_MOUNT) != 0) ok = false;
    return ok;
}

int PutBackFlash(const UPDT_RUN_RECORD &record, const std::vector<UPDT_SAVED_ENTRY> &entries) {
    UPDTFlashTablesInit(gSupportEmmcBoot);
    if (UPDTFlashBufferReserve() != UPDT_OK) return -1;
    int result = UPDTFlashRecoverInterrupted(record.flashDir, entries);
    if (UPDTFlashBufferRelease() != UPDT_OK) result = -1;
    return result;
}

}  // namespace

int UPDTStagedUndo(const UPDT_RUN_RECORD &record) {
    int result = 0;
    for (auto step = record.staged.rbegin(); step != record.staged.rend(); ++step) {
        bool undone =
            step->how == "moved" ? MoveBack(record, *step) : RemoveEntry(record.volumeDir + "/" + step->staged, false);
        if (!undone) {
            UPDT_LOG("fail to take back the staging of %s", (record.volumeDir + "/" + step->staged).c_str());
            result = -1;
        }
    }
    // The moves and removals are on the disk before the record goes.
    for (const std::string &dir : {record.volumeDir, record.patchDir}) {
        if (!dir.empty() && UPDTDirectorySync(dir.c_str()) != 0) result = -1;
    }
    return result;
}

int UPDTRunRecover() {
    UPDT_RUN_RECORD record;
    switch (UPDTRecordRead(&record)) {
        case UPDT_RECORD_NONE: return UPDT_OK;
        case UPDT_RECORD_UNREADABLE: return Refuse("it cannot be read whole");
        case UPDT_RECORD_FOUND: break;
    }
    // Every backup is known to be there whole before anything changes.
    std::vector<UPDT_SAVED_ENTRY> flash;
    if (!record.flashDir.empty()) {
        if (record.flashKind != "fis") return Refuse("the MSys flash goes back only through its own rollback");
        if (!UPDTFlashEntriesParse(record.flashEntries, flash)) return Refuse("it cannot be read whole");
        if (UPDTFlashBackupCheck(record.flashDir, flash) != 0) {
            return Refuse("the backup [" + record.flashDir + "] of the boot flash is gone or not whole");
        }
    }
    if (!record.emmcDir.empty() && TARQBootRecordedLoad(record.emmcDir.c_str(), record.emmcEntries.c_str()) != 0) {
        return Refuse("the backup [" + record.emmcDir + "] of the boot images is gone or cannot be read");
    }
    UPDT_LOG("the unfinished run recorded in [%s] is put back", UPDT_RECORD_PATH);
    std::string failed;
    if (!record.emmcDir.empty()) {
        bool restored = UPDTEmmcMount() == 0 && TARQBootRecoverInterrupted() == 0;
        UPDTUnmount(UPDT_BOOT_MOUNT);
        if (!restored) failed += " the boot images;";
    }
    if (!record.flashDir.empty() && PutBackFlash(record, flash) != 0) failed += " the boot flash;";
    if (UPDTStagedUndo(record) != 0) failed += " the staging;";
    if (record.migration && !MigrationUndo()) failed += " the system-migration copy;";
    if (!failed.empty()) return NotWhole("not put back:" + failed.substr(0, failed.size() - 1));
    return UPDTRecordClear() == 0 ? UPDT_OK : NotWhole("the record cannot be removed");
}
