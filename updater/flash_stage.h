// The flash stage of an update run: image tables, the flash driver's buffer,
// the bootloader script, the boot images on the eMMC boot partition and the
// partitions of the boot flash, with their progress values and result codes.
#pragma once

#include "boot_patch.h"
#include "flash.h"

#define UPDT_EMMC_DEVICE "/dev/sda4"

// What the stage hands back to the run.
struct UPDT_FLASH_STAGE {
    FIS_IMAGE_DESC *fis = nullptr;  // the FIS directory, for the rollback; the run frees it
    int fisCount = 0;
    char letter = 'A';  // the run's current progress letter
    // The eMMC boot partition holds the patch's images: a run that fails
    // from here on with the boot flash old puts the old images back.
    bool emmcReplaced = false;
    // The eMMC stage failed and could not put all the old images back: the
    // run's record must stay for the next run to finish that.
    bool emmcLeftChanged = false;
};

// Runs the stage from the upd@te directory. `keptDir` is the descriptor the
// run returns to at its end; the stage replaces it with one of the upd@te
// directory. Returns 0 or the result code of the failed step.
int UPDTFlashStage(const char *argv0, int smallUpdate, int *keptDir, UPDT_FLASH_STAGE *stage);

// Sets gszUpdateDir from the program's path (its directory, or "upd@te" on
// the volume), enters it, and makes gszUpdateDir absolute. A relative path
// is taken from the directory `baseDir` names (AT_FDCWD: the current one).
// 0, or UPDT_ERR_ENTER_UPDATE_DIR.
int UPDTUpdateDirEnter(const char *argv0, int baseDir);

// The kernel's flash-driver buffer around the stage: reserved before it,
// released by the run's end block. A kernel without the call goes on; any
// other failure writes the message for the user. 0 or UPDT_ERR_FLASH_BUFFER.
int UPDTFlashBufferReserve();
int UPDTFlashBufferRelease();

// Mounts the eMMC boot partition at "/tmp/bootmnt" as the stage does; 0 only
// when it is mounted there afterwards.
int UPDTEmmcMount();

// The rollback of the eMMC boot images: mount, put the backed-up images back,
// unmount. 0, or -1 when the partition could not be mounted or an image not
// be put back.
int UPDTEmmcRollBack();
