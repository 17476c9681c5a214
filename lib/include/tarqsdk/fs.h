/* Disks, mounted file systems and directory paths. */
#ifndef TARQSDK_FS_H
#define TARQSDK_FS_H

#include <stdint.h>

#include "tarqsdk/list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_ACCESS_RW  1
#define FS_ACCESS_RO  2

typedef enum _FS_TYPE {
    FS_TYPE_FAT = 0,
    FS_TYPE_EXT3 = 1,      /* ext2, ext3, tmpfs */
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_ZFS = 4,
    FS_TYPE_NTFS = 5,      /* also FUSE */
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18
} FS_TYPE;

typedef struct _FS_INFO {
    char szMountPoint[256];
    char szDevice[256];
    uint64_t cbAvail;
    uint64_t cbTotal;
    int32_t accessMode;   /* FS_ACCESS_RW or FS_ACCESS_RO */
    int32_t fsType;       /* an FS_TYPE */
    uint64_t cInodesFree;
    uint64_t cInodesTotal;
} FS_INFO;

#define FS_PATH_FILTER_RW  1
#define FS_PATH_FILTER_RO  2

typedef struct _FS_PATH_FILTER {
    const char *szPrefix;  /* NULL: every mount point */
    int32_t flags;         /* 0: every mount */
} FS_PATH_FILTER;

/* Threads: every function is safe from several threads, except that
 * TARQFSMkdirP with an exact mode (not -1) sets the process's umask to 0
 * while it makes the directories and then back: a file or directory
 * another thread creates meanwhile gets no umask, and a thread changing
 * the umask meanwhile has its change undone. */
/* Writes the system's data device ("/dev/md0" on RAID models, else
 * "/dev/sda1"), cut to size: 0, or -1 for a NULL buffer or a size not above
 * 0 (logged, nothing recorded). */
int TARQDiskSysDevicePathGet(char *buffer, int size);
/* The size in sectors of partition (above 0) of disk ("sda" or "/dev/sda"),
 * with its first sector in *start and its type id in *id; -1 on any failure,
 * the outputs then untouched. Records nothing of its own. */
int64_t RCPartitionConfigs(int partition, const char *disk, uint64_t *start, uint32_t *id);
/* Bytes available to unprivileged users on the file system holding path; 0
 * for a NULL path or when it cannot be examined. Records nothing. */
uint64_t TARQFSGetFSAvailSize(const char *path);
/* One record per mounted file system in mountPoints: the number of records
 * made, with *array a new array of one slot per list item, slot i holding
 * item i's record or NULL (not mounted, not examinable, of no known type). The caller frees
 * each record with FSInfoFree and the array with free. -1 with *array NULL
 * (when array is not NULL): a NULL argument or no mount table (logged,
 * nothing recorded), or recording VORN_ERR_OUT_OF_MEMORY. */
int FSInfoGetAll(const VORN_LIST *mountPoints, FS_INFO ***array);
/* 1 with *info the record of mountPoint, 0 with *info NULL when it is no
 * mount point, -1 with *info untouched (a NULL argument, logged; else codes
 * as FSInfoGetAll). The caller frees the record with FSInfoFree. */
int FSInfoGet(const char *mountPoint, FS_INFO **info);
/* NULL is ignored. */
void FSInfoFree(FS_INFO *info);
/* Appends the mount points that filter selects (NULL: all) to the existing
 * list *list, in mount-table order; a mount point that cannot be appended is
 * left out. 0, or -1 for a NULL list or no mount table (logged, nothing
 * recorded). *list may be replaced (list.h). */
int TARQFSPathEnum(const FS_PATH_FILTER *filter, VORN_LIST **list);
/* Creates path and its missing parents (mode -1: 0777 less the umask, else
 * exactly mode; owner uid and gid, -1 for either keeps the caller's; force
 * removes a file standing where a directory goes). 0, or -1 recording
 * VORN_ERR_BAD_PARAMETER (NULL or empty path), VORN_ERR_OUT_OF_MEMORY,
 * VORN_ERR_EXISTS (the last component is not a directory),
 * VORN_ERR_NOT_DIRECTORY (an earlier one is not) or VORN_ERR_MKDIR_FAILED,
 * the last three with errno EEXIST, ENOTDIR or mkdir's. Directories made before a failure stay. When position is
 * not NULL it is set to where in path the work ended or failed. */
int TARQFSMkdirP(const char *path, const char **position, int force, int uid, int gid, int mode);

#ifdef __cplusplus
}
#endif

#endif
