// The flash stage: everything that rewrites boot images, in the order that
// keeps the appliance bootable: the eMMC boot partition first, then the boot
// flash, each backed up before it is written.
#include "flash_stage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include "boot_patch.h"
#include "flash_write.h"
#include "report.h"
#include "tarqsdk/file.h"
#include "tarqsdk/fs.h"
#include "updater.h"

namespace {

constexpr char kSourceFile[] = "updater";
// The appliance kernel's call that reserves (1) and releases (0) the flash
// driver's buffer.
constexpr long kFlashBufferCall = 405;
constexpr char kRebootMessage[] = "Please reboot the system and upgrade immediately.";
constexpr char kBootloaderScript[] = "uboot_do_upd.sh";
constexpr char kBootloaderFunction[] = "TARQRedBootUpdCheckAndApply";
// UPDT_BOOT_MOUNT, as its directory and its name there.
constexpr char kTmpDir[] = "/tmp";
constexpr char kMountPointName[] = "bootmnt";

int FlashBufferCall(long argument) {
    if (syscall(kFlashBufferCall, argument) == 0) return UPDT_OK;
    int error = errno;
    UPDT_LOG("fail to malloc mtd driver buffer, error = %d, %s", error, strerror(error));
    if (error == ENOSYS) return UPDT_OK;  // a kernel without the call
    if (VORNFileSetKeyValue(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, kRebootMessage, UPDT_MESSAGE_FORMAT) < 0) {
        UPDT_LOG("Failed to VORNFileSetKeyValue[0x%04X %s:%d]", UPDT_LAST_ERROR_ARGS);
    }
    return UPDT_ERR_FLASH_BUFFER;
}

// Whether the eMMC boot partition is what the mount table shows at the
// mount point.
bool EmmcMounted() {
    FS_INFO *info = nullptr;
    bool mounted = FSInfoGet(UPDT_BOOT_MOUNT, &info) > 0 && info != nullptr &&
                   strcmp(info->szDevice, UPDT_EMMC_DEVICE) == 0;
    FSInfoFree(info);
    return mounted;
}

// The mount point lies in "/tmp", where any user may have made it first or
// put a link there: it is used only as a directory of root's that no one else
// may change, made anew otherwise, and checked before every mount. Such an
// entry of the sticky "/tmp" no one but root can rename or remove, so the
// name still leads to it when "/bin/mount" looks it up.
bool MountPointReady() {
    int tmp = open(kTmpDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int dir = tmp >= 0 ? UPDTOwnDirectoryOpen(tmp, kMountPointName) : -1;
    if (dir >= 0) close(dir);
    if (tmp >= 0) close(tmp);
    return dir >= 0;
}

// Runs the bootloader script of the patch when it has one. Its exit status
// is the script's business; only a script that cannot be run fails.
int RunBootloaderScript() {
    struct stat st;
    if (lstat(kBootloaderScript, &st) != 0) {
        UPDT_LOG("%s(%d): Skip bootloader update, no %s exists", kBootloaderFunction, __LINE__, kBootloaderScript);
        return UPDT_OK;
    }
    char command[64];
    snprintf(command, sizeof command, "/bin/sh %s", kBootloaderScript);
    // A script that is no regular file of the patch is not run: sh would wait
    // for ever on a FIFO, or run whatever a link leads to. Nor is it passed
    // over: the patch means its bootloader to be checked, and nothing has
    // been changed yet.
    // NOLINTNEXTLINE(cert-env33-c): a fixed command on a fixed path
    if (!S_ISREG(st.st_mode) || system(command) == -1) {
        UPDT_LOG("%s(%d):Execute %s Error", kBootloaderFunction, __LINE__, command);
        UPDT_LOG("fail to check if the uboot update is needed");
        return UPDT_ERR_BOOT_PLAN;
    }
    return UPDT_OK;
}

// Init, backup, install and verify of the boot images, on a partition that
// is known to be mounted. Restores after a failed install or verify unless
// there is no backup (-g); a restore that is not whole is noted in `stage`.
int UpdateEmmcImages(int smallUpdate, UPDT_FLASH_STAGE *stage) {
    auto restore = [stage] {
        if (!gIsGroupUpdate && TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount) != 0) {
            stage->emmcLeftChanged = true;
        }
    };
    UPDTProgressSet('P', 10);
    if (TARQBootInitPatch(gEmmcPatchInfo, gEmmcPatchCount) < 0) {
        UPDT_LOG("Fail to initialize patch info");
        return UPDT_ERR_BOOT_PLAN;
    }
    UPDTProgressSet('P', 20);
    if (!gIsGroupUpdate && TARQBootBackupPatch(gEmmcPatchInfo, gEmmcPatchCount) < 0) {
        UPDT_LOG("failed to backup images");
        return UPDT_ERR_BACKUP;
    }
    UPDTProgressSet('P', 30);
    if (TARQBootInstallPatch(gEmmcPatchInfo, gEmmcPatchCount, smallUpdate) != 0) {
        UPDT_LOG("failed to install images");
        restore();
        return UPDT_ERR_EMMC_INSTALL;
    }
    UPDTProgressSet('P', 40);
    if (TARQBootVerifyPatch(UPDT_BOOT_MOUNT) != 0) {
        UPDT_LOG("failed to verify images");
        restore();
        return UPDT_ERR_EMMC_VERIFY;
    }
    UPDTProgressSet('P', 50);
    return UPDT_OK;
}

// Reads the FIS directory into the stage's record: the count first, then the
// entries.
int ReadFisDirectory(UPDT_FLASH_STAGE *stage) {
    int bytes = 0;
    if (TARQMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes) < 0) {
        UPDT_LOG("fail to get partition info");
        return UPDT_ERR_FIS_READ;
    }
    // An empty directory still gets a block, so that its read, not the
    // allocation, reports it.
    stage->fis = static_cast<FIS_IMAGE_DESC *>(malloc(bytes > 0 ? size_t(bytes) : 1));
    if (stage->fis == nullptr) {
        UPDT_LOG("malloc fail, errno = %d, %s", errno, strerror(errno));
        return UPDT_ERR_EMMC_VERIFY;
    }
    int count = TARQMTDGetPartitionInfo(gszDevMtdPartition, stage->fis, bytes, &bytes);
    if (count < 0) {
        UPDT_LOG("fail to get partition info");
        return UPDT_ERR_FIS_READ;
    }
    stage->fisCount = count;
    UPDT_LOG("number of partitions = [%d]", count);
    for (int i = 0; i < count; ++i) {
        const FIS_IMAGE_DESC &e = stage->fis[i];
        UPDT_LOG("[%.16s]  0x%08X  0x%08X  0x%08X\n", e.name, e.flash_base, e.size, e.data_length);
    }
    return UPDT_OK;
}

int UpdateBootFlash(UPDT_FLASH_STAGE *stage) {
    int result = ReadFisDirectory(stage);
    if (result != UPDT_OK) return result;
    UPDTProgressSet('P', gSupportEmmcBoot ? 60 : 10);
    if (UPDTInitPatchInfo(stage->fis, stage->fisCount) < 0) {
        UPDT_LOG("fail to initialize patch info ");
        return UPDT_ERR_BOOT_PLAN;
    }
    UPDTProgressSet('P', gSupportEmmcBoot ? 70 : 20);
    if (!gIsGroupUpdate && UPDTBackupOldPartition(stage->fis, stage->fisCount) < 0) {
        UPDT_LOG("fail to backup old patch info ");
        return UPDT_ERR_BACKUP;
    }
    UPDTProgressSet('P', gSupportEmmcBoot ? 80 : 60);
    if (UPDTDoPatch(stage->fis, stage->fisCount) < 0) {
        UPDT_LOG("fail to patch new binaries!!");
        return UPDT_ERR_FLASH_WRITE;
    }
    return UPDT_OK;
}

}  // namespace

int UPDTUpdateDirEnter(const char *argv0, int baseDir) {
    char dir[sizeof gszUpdateDir];
    snprintf(dir, sizeof dir, "%s", argv0 != nullptr ? argv0 : "");
    char *slash = strrchr(dir, '/');
    if (slash == nullptr) {
        snprintf(dir, sizeof dir, "%s/upd@te", gszVolumePath);
    } else if (slash == dir) {
        dir[1] = '\0';  // a program in "/"
    } else {
        *slash = '\0';
    }
    snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", dir);
    int fd = openat(baseDir, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fchdir(fd) != 0) {
        int error = errno;
        if (fd >= 0) close(fd);
        UPDT_LOG("fail to chdir, errno = %d, %s", error, strerror(error));
        return UPDT_ERR_ENTER_UPDATE_DIR;
    }
    close(fd);
    if (getcwd(gszUpdateDir, sizeof gszUpdateDir) == nullptr) {
        UPDT_LOG("fail to chdir, errno = %d, %s", errno, strerror(errno));
        return UPDT_ERR_ENTER_UPDATE_DIR;
    }
    return UPDT_OK;
}

int UPDTFlashBufferReserve() { return FlashBufferCall(1); }

int UPDTFlashBufferRelease() { return FlashBufferCall(0); }

int UPDTEmmcMount() {
    if (!MountPointReady()) {
        UPDT_LOG("Fail to make directory [%s]", UPDT_BOOT_MOUNT);
    } else if (EmmcMounted()) {
        UPDT_LOG("root [%s] is already mounted on [%s]", UPDT_EMMC_DEVICE, UPDT_BOOT_MOUNT);
    } else {
        char command[256];
        UPDTCommandFormat(command, sizeof command, "/bin/mount %s %s", UPDT_EMMC_DEVICE, UPDT_BOOT_MOUNT);
        if (UPDTExecute(command) != 0) UPDT_LOG("Fail to mount volume [%s] on [%s]", UPDT_EMMC_DEVICE, UPDT_BOOT_MOUNT);
    }
    // Whatever the directory holds when the partition is not there must not
    // receive the images, nor pass their verification.
    if (!EmmcMounted()) {
        UPDT_LOG("[%s] is not mounted on [%s]", UPDT_EMMC_DEVICE, UPDT_BOOT_MOUNT);
        return -1;
    }
    return 0;
}

int UPDTEmmcRollBack() {
    if (UPDTEmmcMount() != 0) return -1;
    int result = TARQBootRestorePatch(gEmmcPatchInfo, gEmmcPatchCount);
    UPDTUnmount(UPDT_BOOT_MOUNT);
    return result < 0 ? -1 : 0;
}

int UPDTFlashStage(const char *argv0, int smallUpdate, int *keptDir, UPDT_FLASH_STAGE *stage) {
    UPDT_LOG("==== Start flash update ====");
    UPDTFlashTablesInit(gSupportEmmcBoot);
    if (gSupportEmmcBoot) UPDT_LOG("The Emmc exist.");
    UPDT_LOG("This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);

    stage->letter = 'A';
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0) {
        UPDT_LOG("fail to open current directory. errno=%d, %s", errno, strerror(errno));
        return UPDT_ERR_OPEN_CWD;
    }
    // The program's path was given from where the run started, which the
    // descriptor kept so far still names.
    int started = *keptDir;
    int result = UPDTUpdateDirEnter(argv0, started >= 0 ? started : AT_FDCWD);
    if (started >= 0) close(started);
    *keptDir = here;
    if (result != UPDT_OK) return result;

    UPDTProgressSet('A', 10);
    result = UPDTFlashBufferReserve();
    if (result != UPDT_OK) return result;

    stage->letter = 'P';
    UPDTProgressSet('P', 0);
    result = RunBootloaderScript();
    if (result != UPDT_OK) return result;

    if (gSupportEmmcBoot) {
        // Nothing is written to a boot partition that is not mounted, and
        // nothing unmounted that this stage did not find or mount there.
        if (UPDTEmmcMount() != 0) return UPDT_ERR_BOOT_PLAN;
        result = UpdateEmmcImages(smallUpdate, stage);
        UPDTUnmount(UPDT_BOOT_MOUNT);
        if (result != UPDT_OK) return result;
        stage->emmcReplaced = true;
    }

    result = UpdateBootFlash(stage);
    if (result != UPDT_OK) return result;
    UPDTProgressSet('P', 100);
    UPDT_LOG("==== Finish flash update ====");
    return UPDT_OK;
}
