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

int TARQDiskSysDevicePathGet(char *buffer, int size);
int64_t RCPartitionConfigs(int partition, const char *disk, uint64_t *start, uint32_t *id);
uint64_t TARQFSGetFSAvailSize(const char *path);
int FSInfoGetAll(const VORN_LIST *mountPoints, FS_INFO ***array);
int FSInfoGet(const char *mountPoint, FS_INFO **info);
void FSInfoFree(FS_INFO *info);
int TARQFSPathEnum(const FS_PATH_FILTER *filter, VORN_LIST **list);
int TARQFSMkdirP(const char *path, const char **position, int force, int uid, int gid, int mode);

#ifdef __cplusplus
}
#endif

#endif
