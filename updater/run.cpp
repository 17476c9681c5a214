// The update run: from the upd@te directory through the analysis, the patch
// tool, the flash stage and the post-action to one result code, with the
// rollback of the boot images when a later step fails.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "boot_patch.h"
#include "flash_stage.h"
#include "flash_write.h"
#include "report.h"
#include "run_record.h"
#include "staging.h"
#include "tarqsdk/conf.h"
#include "tarqsdk/file.h"
#include "tarqsdk/list.h"
#include "tarqsdk/proc.h"
#include "tarqsdk/service.h"
#include "updater.h"

namespace {

constexpr char kSourceFile[] = "updater";
constexpr char kPatchTool[] = "updater_manutil";
constexpr char kNoFlashUpdate[] = "noflashupdate";
constexpr char kSuccessText[] = "Congratulations!! The update has been completed!!";
constexpr char kUpgradeMarker[] = "hxt-upgrade";
constexpr char kResetBuild[] = "7135";
constexpr int kCustomKey = 0x80;

// What one run carries from step to step.
struct RunState {
    int result = UPDT_OK;
    char letter = 'A';
    int keptDir = -1;
    UPDT_FLASH_STAGE flash;
    bool noRollback = false;
    UPDT_PATCH_VERSION patch{};
};

// -r: only the model identity of the patch is compared with the system's.
int CheckSmallUpdate() {
    UPDT_SYS_INFO system{};
    int error = 0;
    bool ok = UPDTSysInfoGet("/", &system, &error) == 0;
    struct stat st;
    if (ok && (stat("VERSION", &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || !(st.st_mode & S_IRUSR))) {
        UPDT_LOG("the file [%s] is not exist", "VERSION");
        ok = false;
    }
    char unique[129] = "";
    if (ok && VORNFileGetKeyValue("VERSION", "unique", unique, sizeof unique, 0) < 1) {
        UPDT_LOG("Fail to Read Patch Unique");
        ok = false;
    }
    if (ok && strncasecmp(system.unique, unique, 128) != 0) {
        UPDT_LOG("Org Unique = [%s], New Unique=[%s]", system.unique, unique);
        ok = false;
    }
    if (ok) return UPDT_OK;
    UPDT_LOG("fail to analyze smallupdate Unique");
    return UPDT_ERR_OTHER_MODEL;
}

void RunPatchTool() {
    if (access(kPatchTool, F_OK) != 0) return;
    UPDT_LOG("%s exist, execute %s", kPatchTool, kPatchTool);
    std::string path = std::string(gszUpdateDir) + "/" + kPatchTool;
    if (VORNExec(path.c_str(), gszUpdateDir, gszVolumePath, nullptr, nullptr) != 0) {
        UPDT_LOG("Fail to execute %s", path.c_str());
    }
}

// The copy for system migration and the staging; 0, or the run's code.
int PostAction(const UPDT_RUN_OPTIONS &options, RunState &state) {
    state.letter = 'C';
    UPDTProgressSet('C', 0);
    if (!options.smallUpdate && !gIsGroupUpdate) {
        // Named in the run's record first: a copy cut short goes at the next
        // run, and "/tmpRoot" with it.
        if (!TARQConfIsDockling() && (UPDTRecordMigrationSet() != 0 || UPDTMigrationCopy() != 0) &&
            TARQConfSupportDualHead()) {
            UPDT_LOG("Failed to backup image");
            return UPDT_ERR_MIGRATION_COPY;
        }
        if (UPDTStage(&state.patch, options.decompress ? 1 : 0) != 0) return UPDT_ERR_STAGING;
    }
    UPDTProgressSet('C', 100);
    UPDT_LOG("==== Finish updater post-action ====");
    return UPDT_OK;
}

// The eMMC images and the boot flash must boot the same release. Once this
// run has replaced the images, every failure that leaves the flash old
// (never written, or rolled back) puts the old images back from this run's
// backup; without a backup (-g) there is nothing to put back. False when
// they could not all go back.
bool RestoreEmmcImages(const RunState &state) {
    if (!state.flash.emmcReplaced || gIsGroupUpdate) return true;
    return UPDTEmmcRollBack() == 0;
}

// Puts the old boot images back after a failure that followed the flash
// stage, and takes back what this run staged. False when not everything
// went back.
bool RollBack(const RunState &state) {
    if (gIsGroupUpdate) return true;
    bool whole = true;
    if (!state.noRollback) {
        whole = RestoreEmmcImages(state);
        if (UPDTRollBack(state.flash.fis, state.flash.fisCount) < 0) {
            UPDT_LOG("UPDTRollBack() fail");
            whole = false;
        }
    }
    return UPDTStagedUndo(UPDTRecordOwn()) == 0 && whole;
}

// A run that ended whole, succeeded or failed with everything put back,
// ends its record in one step. Otherwise the record stays, and the next
// run puts back what it names.
void EndRecord(bool whole) {
    if (!whole) {
        UPDT_LOG("[%s] is kept: the next run puts back what it names", UPDT_RECORD_PATH);
    } else if (UPDTRecordClear() != 0) {
        UPDT_LOG("fail to end the record of this run");
    }
}

// Removes the flash backup unless the run's record stays: it names the
// backup, the only copy of what the flash held, for the next run.
void RemoveFlashBackup(bool keep) {
    std::string path = std::string(gszUpdateDir) + "/" + UPDT_BACKUP_DIR;
    if (keep) {
        UPDT_LOG("keep %s: the run's record names it", path.c_str());
        return;
    }
    int status = VORNExec("/bin/rm", "-rf", path.c_str(), nullptr, nullptr);
    if (status != 0) UPDT_LOG("fail to remove %s [%d]", path.c_str(), status);
}

// A failed run on build 7135 takes the upgrade marker out of every package
// service's "custom" list.
void ResetUpgradeMarkers() {
    char build[16] = "";
    if (VORNFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", build, sizeof build, 0) < 0) {
        UPDT_LOG("Failed to get build number [0x%04X %s:%d]", UPDT_LAST_ERROR_ARGS);
        return;
    }
    if (strcmp(build, kResetBuild) != 0) {
        UPDT_LOG("No need to reset reason for v.%s ", build);
        return;
    }
    UPDT_LOG("Start reset reason for v.%s ", build);
    VORN_LIST *names = VORNListAlloc(1024);
    VORN_LIST *custom = VORNListAlloc(1024);
    if (names == nullptr || custom == nullptr) {
        UPDT_LOG("Failed to alloc list [0x%04X %s:%d]", UPDT_LAST_ERROR_ARGS);
    } else if (TARQServiceEnum(&names) != 0) {
        UPDT_LOG("Failed to enum service [0x%04X %s:%d]", UPDT_LAST_ERROR_ARGS);
    } else {
        for (int i = 0; i < names->count; ++i) {
            const char *name = VORNListGet(names, i);
            if (name == nullptr || !TARQServiceIsPackage(name)) continue;
            VORNListClear(custom);
            if (TARQServiceCfgConfigInfoGet(name, kCustomKey, &custom) != 0) {
                UPDT_LOG("Failed to get info of %s [0x%04X %s:%d]", name, UPDT_LAST_ERROR_ARGS);
                continue;
            }
            int at = VORNListFind(custom, kUpgradeMarker);
            if (at < 0) continue;
            if (VORNListRemove(custom, at) == nullptr || TARQServiceCfgConfigInfoSet(name, kCustomKey, custom) != 0) {
                UPDT_LOG("Failed to reset %s [0x%04X %s:%d]", name, UPDT_LAST_ERROR_ARGS);
            }
        }
    }
    VORNListFree(names);
    VORNListFree(custom);
}

int FailureReport(const RunState &state) {
    ResetUpgradeMarkers();
    char text[128];
    snprintf(text, sizeof text, "Failed to accomplish the update! (errno = %d)", state.result);
    UPDT_LOG("%s", text);
    UPDTLog(text);
    UPDTProgressSet(state.letter, -state.result);
    return state.result;
}

// Releases the flash driver's buffer, frees the directory and returns to
// the kept directory; then reports the run's end.
int EndBlock(RunState &state) {
    if (UPDTFlashBufferRelease() != UPDT_OK) state.result = UPDT_ERR_FLASH_BUFFER;
    free(state.flash.fis);
    state.flash.fis = nullptr;
    if (fchdir(state.keptDir) != 0) state.result = UPDT_ERR_RETURN_CWD;
    close(state.keptDir);
    state.keptDir = -1;
    if (state.result != UPDT_OK) return FailureReport(state);
    UPDTProgressSet(state.letter, 0);
    return UPDT_OK;
}

}  // namespace

int UPDTRun(const UPDT_RUN_OPTIONS &options, const char *argv0) {
    RunState state;
    state.keptDir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (state.keptDir < 0) {
        UPDT_LOG("fail to open current directory. errno=%d, %s", errno, strerror(errno));
        state.result = UPDT_ERR_OPEN_CWD;
        return FailureReport(state);
    }
    state.result = UPDTUpdateDirEnter(argv0, AT_FDCWD);
    if (state.result != UPDT_OK) return EndBlock(state);
    // A run cut short goes back first, whatever this run's mode or patch
    // directory: before the analysis, whose room checks its backups may
    // fail, and before anything is saved over those backups.
    state.result = UPDTRunRecover();
    if (state.result != UPDT_OK) return EndBlock(state);

    if (options.smallUpdate) {
        state.result = CheckSmallUpdate();
    } else if (!gIsGroupUpdate) {
        state.result = UPDTPatchAnalyze(gIsNetInstall, &state.patch);
        if (state.result != UPDT_OK) UPDT_LOG("fail to analyze, error = %d, %s", state.result, strerror(errno));
        if (state.result == UPDT_OK) state.result = UPDTSystemArchiveCheck();
    }
    if (state.result != UPDT_OK) return EndBlock(state);

    RunPatchTool();

    if (access(kNoFlashUpdate, F_OK) == 0) {
        UPDT_LOG("==== Skip flash update ====");
        state.noRollback = true;
    } else {
        state.result = UPDTFlashStage(argv0, options.smallUpdate ? 1 : 0, &state.keptDir, &state.flash);
        state.letter = state.flash.letter;
        if (state.result == UPDT_ERR_OPEN_CWD) {
            // The stage could not open the directory it keeps: no end block.
            free(state.flash.fis);
            close(state.keptDir);
            return FailureReport(state);
        }
        if (state.result != UPDT_OK && state.result != UPDT_ERR_FLASH_WRITE) {
            // The stage wrote nothing to the boot flash.
            EndRecord(RestoreEmmcImages(state) && !state.flash.emmcLeftChanged);
            return EndBlock(state);
        }
    }

    if (state.result == UPDT_OK) state.result = PostAction(options, state);
    if (state.result == UPDT_OK) {
        state.letter = options.finalLetterS ? 'S' : 'R';
        UPDTProgressSet(state.letter, 0);
        UPDT_LOG("%s", kSuccessText);
        UPDTLog(kSuccessText);
        // The record ends before the backups go: a run cut short in their
        // removal must not send the next run to half a backup. A record that
        // stays keeps the flash backup it names.
        bool ended = UPDTRecordClear() == 0;
        if (!ended) UPDT_LOG("fail to end the record of this run");
        RemoveFlashBackup(!ended);
    } else {
        const bool whole = RollBack(state);
        RemoveFlashBackup(!whole);
        EndRecord(whole);
    }
    return EndBlock(state);
}

int UPDTRecoverPatchCheck(const char *root) {
    char path[1024];
    snprintf(path, sizeof path, "%s%s", root, "/.tarq/patch");
    if (TARQBootVerifyPatch(path) == 0) return UPDT_OK;
    UPDT_LOG("fail to verify recover patch at %s", path);
    return UPDT_ERR_USAGE;
}
