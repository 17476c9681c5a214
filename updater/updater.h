// The update program's shared declarations: its process-wide settings, its
// result codes, the version records, and the functions its parts call on
// each other. Everything here runs in one thread.
#pragma once

#include <stdint.h>

// ---- Result codes: main's result, the exit status modulo 256, and (negated)
// the progress line of a failed run.
enum UPDT_RESULT {
    UPDT_OK = 0,
    UPDT_ERR_USAGE = -1,             // command line rejected, -d on an installed system, -a failed
    UPDT_ERR_OPEN_CWD = 1,           // the current directory cannot be opened
    UPDT_ERR_RETURN_CWD = 2,         // the directory kept at the start cannot be re-entered
    UPDT_ERR_ENTER_UPDATE_DIR = 3,   // the upd@te directory cannot be entered
    UPDT_ERR_MOUNT_ROOT = 5,         // the system partition cannot be mounted at "/tmpRoot"
    UPDT_ERR_SYS_VERSION = 6,        // the installed system's version unreadable or invalid
    UPDT_ERR_PATCH_VERSION = 7,      // the patch's "VERSION" unusable
    UPDT_ERR_SYS_UNIQUE = 8,         // the installed system's model identity unreadable
    UPDT_ERR_PATCH_UNIQUE = 9,       // the patch's model identity unreadable
    UPDT_ERR_BUILD_NOT_NEWER = 10,
    UPDT_ERR_OTHER_MODEL = 12,
    UPDT_ERR_MAJOR_TOO_OLD = 13,     // also: the gate cannot allocate its list
    UPDT_ERR_BACKUP = 15,
    UPDT_ERR_NO_SPACE = 16,          // also: installing the eMMC boot images failed
    UPDT_ERR_EMMC_INSTALL = 16,
    UPDT_ERR_FIS_READ = 18,
    UPDT_ERR_BOOT_PLAN = 19,
    UPDT_ERR_VERSION_GATE = 20,      // also: writing the boot flash failed
    UPDT_ERR_FLASH_WRITE = 20,
    UPDT_ERR_EMMC_VERIFY = 21,
    UPDT_ERR_FLASH_BUFFER = 23,
    UPDT_ERR_STAGING = 26,
    UPDT_ERR_MIGRATION_COPY = 61,
    UPDT_ERR_PRECHECK = 62,
};

// ---- Process-wide settings, written only while main starts and parses its
// options (gszUpdateDir by the update run).
extern char gszVolumePath[32];
extern char gszUpdateDir[256];
extern char gszLanguage[8];
extern char gszProgramPath[1024];
extern int gIsNetInstall;
extern int gSupportEmmcBoot;
extern int gIsGroupUpdate;

// What the command line asks of one invocation beyond the settings above.
struct UPDT_RUN_OPTIONS {
    bool smallUpdate = false;   // -r
    bool decompress = false;    // -x
    bool finalLetterS = false;  // -s
    bool preCheck = false;      // -p
    bool onDisk = false;        // -d
    bool recoverCheck = false;  // -a
    bool hookPre = false;       // -k pre
    bool hookPost = false;      // -k post
    char recoverRoot[32] = "";
};

// ---- Fixed paths of the status files.
#define UPDT_PROGRESS_PATH "/tmp/update.progress"
#define UPDT_MESSAGE_PATH "/tmp/update.message"
#define UPDT_LOG_PATH "/var/log/tarqupdate.log"
#define UPDT_ROOT_MOUNT "/tmpRoot"
#define UPDT_MESSAGE_KEY "extramsg"
#define UPDT_MESSAGE_FORMAT "%s=\"%s\"\n"

// ---- Version records.
struct UPDT_SYS_INFO {
    int32_t majorversion;
    int32_t minorversion;
    int32_t versioncode;
    int32_t buildnumber;
    int32_t buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];
};

struct UPDT_PATCH_VERSION {
    char unique[129];
    char productversion[33];
    int32_t majorversion;
    int32_t minorversion;
    int32_t buildphase;
    int32_t buildnumber;
    int32_t versioncode;
    int64_t extractsize;               // KB
    int64_t packageextractsize;        // KB
    int64_t indexdbextractsize;        // KB
    int64_t tarqhdpackimgextractsize;  // KB
};

// A package the new release does not support, known by its directory under
// "/var/packages/" and shown to the user by its display name.
struct UPDT_PACKAGE {
    const char *id;
    const char *displayName;
};

// The packages that block an upgrade from builds 5565 to 7277, in the order
// they are tested. The pre-check's tables are drawn from it.
inline constexpr int kBlockedPackageCount = 12;
extern const UPDT_PACKAGE gBlockedPackages[kBlockedPackageCount];

// ---- The program: start lines, options, mode. UPDTParseOptions fills the
// settings and `run`; it returns 1 to go on, or 0 with *result set when the
// invocation ends with the options (-h, a rejected option).
int UPDTMain(int argc, char **argv);
int UPDTParseOptions(int argc, char **argv, UPDT_RUN_OPTIONS &run, int *result);

// The update run from the upd@te directory of `argv0`, and the
// check of a recovery patch under `root`: both return main's result.
int UPDTRun(const UPDT_RUN_OPTIONS &options, const char *argv0);
int UPDTRecoverPatchCheck(const char *root);

// ---- Status files, update log and command helpers.
int UPDTStatusFileWrite(const char *path, const char *text, int wait);
int UPDTProgressSet(int letter, int value);
int UPDTMessageSet(const char *key, const char *value);
void UPDTLog(const char *text);
int UPDTExecute(const char *command);
// What a shell command's caller sees of system()'s result: the exit status,
// 255 when system itself failed, and for a command ended by a signal 128
// plus the signal, as the shell reports it, so that a killed command never
// reads as success.
int UPDTShellStatus(int waitStatus);
int UPDTUnmount(const char *mountPoint);
int UPDTChecksumGet(const char *path, char *checksum, char *size);
int UPDTRootPartitionMount(const char *device);

// Files of the patch or a volume: 1 when `path` names a regular file itself,
// not through a link. The open admits only a regular file, never follows a
// link in the last component and never waits on a FIFO; it returns the
// descriptor (close-on-exec, blocking) or -1 with errno set.
int UPDTIsRegularFile(const char *path);
int UPDTOpenRegularFile(const char *path, int flags);
// Syncs the directory `path`, so that the names changed in it are on the
// disk. 0, or -1 (logged).
int UPDTDirectorySync(const char *path);

// Names where another user may have put something: clears `name` in `dirFd`
// without following it. A link or a special file holds nothing and is
// removed, and so is a regular file when removeFiles is non-zero; anything
// else may hold somebody's data and is moved aside under a fresh random name
// beside it ("<name>.aside.<16 hex digits>"), which no planted names can use
// up. 1 when the name is free, else 0.
int UPDTNameClear(int dirFd, const char *name, int removeFiles);
// Opens the directory `name` in `parentFd` (close-on-exec) only as one of the
// program's own user that no one else may change; else a new one (0755) is
// made under a fresh name and put in the place of whatever stands there,
// which is removed or set aside as above. The descriptor, or -1 when there
// is none.
int UPDTOwnDirectoryOpen(int parentFd, const char *name);
// A new empty file at a fixed `path` in a directory where others may take
// names ("/tmp"): made under a fresh name (`mode`, less the umask) and put in
// the place of whatever stands there, which is removed or set aside as
// above, never followed. The descriptor (`flags`, close-on-exec), or -1.
int UPDTFixedFileCreate(const char *path, int flags, unsigned int mode);

// Forms a shell command line from a format whose "%s" conversions take the
// arguments in order. Each argument reaches the program as one word exactly as
// given: it is quoted when it holds anything but plain path characters, and a
// relative path beginning with "-" is written "./-..." so it cannot read as an
// option. Returns the length, or -1 when the line would not fit buf (nothing
// must run a cut command) or the format holds another conversion.
int UPDTCommandFormat(char *buf, int size, const char *format, ...);

// ---- Version records and the version gate.
// A decimal number as the appliance's 32-bit strtol reads it (base 10):
// beyond its range the value stops at INT32_MAX or INT32_MIN.
int32_t UPDTParseInt32(const char *text);
int UPDTSysInfoGet(const char *root, UPDT_SYS_INFO *info, int *error);
int UPDTPatchVersionGet(const char *dir, UPDT_PATCH_VERSION *version, int *error);
int UPDTVersionCheck(const UPDT_SYS_INFO *system, const UPDT_PATCH_VERSION *patch, int isNetInstall, int isOnDisk,
                     int *error);
int UPDTVersionStringCompare(const char *a, const char *b);

// ---- Capacity checks and patch analysis.
int UPDTPatchAnalyze(int isNetInstall, UPDT_PATCH_VERSION *patch);

// The data-volume test of the analysis and the pre-check: an internal volume,
// mounted read-write, with more than twice the package archives' size free,
// or no internal volume at all. Logs under `source` and `label`; *needKB
// receives the space asked for.
enum UPDT_SPACE_CHECK { UPDT_SPACE_SUFFICIENT, UPDT_SPACE_INSUFFICIENT, UPDT_SPACE_UNKNOWN };
UPDT_SPACE_CHECK UPDTPackageSpaceCheck(const UPDT_PATCH_VERSION *patch, const char *source, const char *label,
                                       int64_t *needKB);
int UPDTSystemPartitionSufficient(int64_t extractSizeKB);
int UPDTSystemPartitionResizable(int64_t firstPartitionSectors);
