// The update program's start lines, its options and the choice of mode.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "hooks.h"
#include "precheck.h"
#include "report.h"
#include "tarqsdk/conf.h"
#include "tarqsdk/fs.h"
#include "updater.h"

namespace {

constexpr char kSourceFile[] = "updater";
// Letters followed by a colon take an argument, so getopt also consumes the argument of -f and -b
// before the switch turns them down.
constexpr char kOptions[] = "hgxspv:r:d:a:f:b:k:l:";
constexpr char kDisableNcqScript[] = "/usr/tarq/etc/rc.d/J30DisableNCQ.sh";
// UPDTProgressSet caps values only above 100, so a rejected option leaves the progress line
// "A:-21:" followed by spaces.
constexpr int kBadOptionProgress = -21;

constexpr const char *kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to TarqUpgrade.tar, default to mv hda1.tgz to TarqUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
};

// Copies text into a fixed setting, keeping what fits.
template <size_t N>
void SetText(char (&setting)[N], const char *text) {
    // snprintf cuts at N - 1 characters and always ends the setting with a NUL. For example, a
    // 40-character -v path keeps its first 31 characters in gszVolumePath[32].
    snprintf(setting, N, "%s", text);
}

int RejectOption(int option) {
    UPDT_LOG("updater: invalid option [%c]", option);
    UPDTProgressSet('A', kBadOptionProgress);
    return UPDT_ERR_USAGE;
}

}  // namespace

// The defaults are set again on each call. -v, -r and -d all write gszVolumePath, so the last of
// them on the command line wins.
int UPDTParseOptions(int argc, char **argv, UPDT_RUN_OPTIONS &run, int *result) {
    SetText(gszLanguage, "enu");
    SetText(gszVolumePath, "/volume1");
    int option;
    optind = 0;  // a fresh scan, also when called again in one process
    opterr = 1;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        switch (option) {
            case 'h':
                puts("Firmware updater of the network-storage appliance");
                for (const char *line : kUsage) puts(line);
                *result = UPDT_OK;
                return 0;
            case 'g':
                gIsGroupUpdate = 1;
                // gSupportEmmcBoot must already be read here, which UPDTMain does before parsing.
                // A later -v still replaces "/tmp".
                if (gSupportEmmcBoot) SetText(gszVolumePath, "/tmp");
                break;
            case 'v':
                SetText(gszVolumePath, optarg);
                break;
            case 'x':
                run.decompress = true;
                break;
            case 's':
                run.finalLetterS = true;
                break;
            case 'p':
                run.preCheck = true;
                SetText(gszProgramPath, argv[0]);
                break;
            case 'l':
                // An empty -l argument keeps the language already set, which is "enu" by default.
                if (optarg[0] != '\0') SetText(gszLanguage, optarg);
                break;
            case 'r':
                SetText(gszVolumePath, optarg);
                run.smallUpdate = true;
                break;
            case 'd':
                SetText(gszVolumePath, optarg);
                run.onDisk = true;
                break;
            case 'a':
                SetText(run.recoverRoot, optarg);
                run.recoverCheck = true;
                break;
            case 'k':
                if (strcmp(optarg, "pre") == 0) {
                    run.hookPre = true;
                } else if (strcmp(optarg, "post") == 0) {
                    run.hookPost = true;
                } else {
                    UPDT_LOG("updater: invalid option for -k [pre/post]");
                    // This leaves the same progress line as RejectOption, so a caller cannot tell
                    // a bad -k argument from an unknown letter.
                    UPDTProgressSet('A', kBadOptionProgress);
                    *result = UPDT_ERR_USAGE;
                    return 0;
                }
                break;
            default:  // '?', and -f and -b, which are accepted only to be refused
                *result = RejectOption(option);
                return 0;
        }
    }
    return 1;
}

namespace {

// -d during a network install: may the patch replace the system on the disk?
// A disk without a readable system passes.
int CheckSystemOnDisk() {
    char device[32] = "";
    TARQDiskSysDevicePathGet(device, sizeof device);
    int result = UPDT_OK;
    if (UPDTRootPartitionMount(device) != 0) {
        UPDT_LOG("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        result = UPDT_ERR_MOUNT_ROOT;
    } else {
        UPDT_SYS_INFO system{};
        UPDT_PATCH_VERSION patch{};
        int error = 0;
        // The error code filled in by either later step becomes main's result unchanged.
        if (UPDTSysInfoGet(UPDT_ROOT_MOUNT, &system, &error) != 0) {
            result = UPDT_OK;
        } else if (UPDTPatchVersionGet(gszVolumePath, &patch, &error) != 0 ||
                   UPDTVersionCheck(&system, &patch, 1, 1, &error) != 0) {
            result = error;
        }
    }
    // The unmount runs on every path, including after a failed mount, and its status is ignored.
    UPDTUnmount(UPDT_ROOT_MOUNT);
    return result;
}

int RunNetworkInstall(const UPDT_RUN_OPTIONS &run, const char *program) {
    // The script runs only when it exists. Its failure is not logged and does not stop the run.
    if (access(kDisableNcqScript, F_OK) == 0) {
        // NOLINTNEXTLINE(cert-env33-c): a fixed path
        if (UPDTShellStatus(system(kDisableNcqScript)) == 0) UPDT_LOG("Disable NCQ done");
    }
    // -d takes precedence over -a, and both take precedence over the update run. -p and -k have no
    // effect during a network install.
    if (run.onDisk) return CheckSystemOnDisk();
    if (run.recoverCheck) return UPDTRecoverPatchCheck(run.recoverRoot);
    return UPDTRun(run, program);
}

int RunInstalledSystem(const UPDT_RUN_OPTIONS &run, const char *program) {
    // -d is refused before any other mode is considered, even when -a or -p is also given.
    if (run.onDisk) {
        UPDT_LOG("Bad parameters: is network install: %d", 0);
        return UPDT_ERR_USAGE;
    }
    if (run.recoverCheck) return UPDTRecoverPatchCheck(run.recoverRoot);
    // If both -k pre and -k post are given, only the pre hook runs.
    if (run.preCheck) return UPDTCustomizedReasonCheck();
    if (run.hookPre || run.hookPost) return UPDTHookRun(run.hookPre ? UPDT_HOOK_PRE : UPDT_HOOK_POST);
    return UPDTRun(run, program);
}

}  // namespace

int UPDTMain(int argc, char **argv) {
    // This is read before the options are parsed, because -g depends on it.
    gSupportEmmcBoot = TARQConfKeyIsYes("support_emmc_boot");
    UPDT_LOG("Start of the updater...");
    UPDTLog("Start of the update...");

    UPDT_RUN_OPTIONS run;
    int result = UPDT_OK;
    // A 0 return means -h or a refused option ended the invocation, and the parser already set
    // result. In that case no mode runs and no network-install test is made.
    if (!UPDTParseOptions(argc, argv, run, &result)) return result;

    // The mode is chosen only after the options are parsed: a system without "/initrd" counts as a
    // network install.
    gIsNetInstall = access("/initrd", F_OK) != 0 ? 1 : 0;
    return gIsNetInstall ? RunNetworkInstall(run, argv[0]) : RunInstalledSystem(run, argv[0]);
}
