/* The boot flash through the MTD character devices: geometry, erase, lock,
 * and the two requests of the appliance's flash driver that move a partition
 * and rewrite its entry in the RedBoot FIS directory. */
#ifndef TARQSDK_MTD_H
#define TARQSDK_MTD_H

#include <stdint.h>
#include <sys/ioctl.h>

#include <mtd/mtd-abi.h>

#ifdef __cplusplus
extern "C" {
#endif

/* MTD_REQ_PARTITION_SIZE: the partition's new start address in the flash (as
 * the FIS directory gives it) and its new size, both in bytes. */
typedef struct _MTD_PARTITION_SIZE_REQ {
    uint32_t flash_base;
    uint32_t size;
} MTD_PARTITION_SIZE_REQ;

/* MTD_REQ_FIS_ENTRY: the values the directory entry of the partition `name`
 * is to hold. The name is zero-terminated and zero-padded. */
typedef struct _MTD_FIS_ENTRY_REQ {
    char name[16];
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
} MTD_FIS_ENTRY_REQ;

/* One entry of the RedBoot FIS directory, as the flash holds it. */
typedef struct _FIS_IMAGE_DESC {
    char name[16];
    uint32_t flash_base;
    uint32_t mem_base;
    uint32_t size;
    uint32_t entry_point;
    uint32_t data_length;
    unsigned char padding[212];
    uint32_t desc_cksum;
    uint32_t file_cksum;
} FIS_IMAGE_DESC;

#define MTD_REQ_PARTITION_SIZE _IOW('M', 22, MTD_PARTITION_SIZE_REQ)
#define MTD_REQ_FIS_ENTRY      _IOW('M', 23, MTD_FIS_ENTRY_REQ)

/* The first byte of the entry that ends the directory: erased flash. */
#define FIS_DIRECTORY_END 0xff

/* Threads: the functions keep no state and are safe from several threads;
 * the flash is the whole system's, and nothing keeps two callers working
 * on one partition, or on the FIS directory, apart. */
/* Each returns 0 on success and -1 on failure (a NULL argument or another
 * refused one, a device that cannot be opened, a request the driver
 * refuses); failures are logged to syslog and record no last error. A
 * failed erase, lock or resize leaves the flash as the driver left it. */

/* Zero-fills info (size bytes, at least sizeof(struct mtd_info_user)) and
 * fills it with MEMGETINFO. */
int TARQMTDGetDeviceInfo(const char *device, struct mtd_info_user *info, unsigned int size);
/* Erases the whole device, or length bytes (not 0) from start, which must
 * lie inside the device. */
int TARQMTDErasePartition(const char *device);
int TARQMTDErasePartitionRange(const char *device, uint32_t start, uint32_t length);
/* Locks the whole device when lock is 1, else unlocks it; TARQMTDUnlock
 * unlocks. */
int TARQMTDILock(const char *device, int lock);
int TARQMTDUnlock(const char *device);
/* Issues MTD_REQ_PARTITION_SIZE on the partition's device and
 * MTD_REQ_FIS_ENTRY on the directory's device. */
int TARQMTDModifyPartitionSize(const char *device, uint32_t flashBase, uint32_t size);
int TARQMTDModifyFISEntry(const char *device, const MTD_FIS_ENTRY_REQ *request);
/* Reads the FIS directory: the number of entries before the end marker, with
 * *bytes set to 256 times it; -1 with *bytes untouched. Buffer NULL with size
 * 0 only counts; a buffer with size above 0 also receives the entries (-1
 * when they do not fit); anything else is refused. */
int TARQMTDGetPartitionInfo(const char *device, FIS_IMAGE_DESC *buffer, int size, int *bytes);

#ifdef __cplusplus
}

/* The driver and the flash fix these layouts; a build for another machine
 * must not drift from them. */
#include <cstddef>
static_assert(sizeof(struct mtd_info_user) == 32, "mtd_info_user");
static_assert(offsetof(struct mtd_info_user, size) == 8 && offsetof(struct mtd_info_user, erasesize) == 12,
              "mtd_info_user fields");
static_assert(sizeof(struct erase_info_user) == 8, "erase_info_user");
static_assert(sizeof(MTD_PARTITION_SIZE_REQ) == 8 && offsetof(MTD_PARTITION_SIZE_REQ, size) == 4,
              "MTD_PARTITION_SIZE_REQ");
static_assert(sizeof(MTD_FIS_ENTRY_REQ) == 28 && offsetof(MTD_FIS_ENTRY_REQ, flash_base) == 16 &&
                  offsetof(MTD_FIS_ENTRY_REQ, size) == 20 && offsetof(MTD_FIS_ENTRY_REQ, data_length) == 24,
              "MTD_FIS_ENTRY_REQ");
static_assert(sizeof(FIS_IMAGE_DESC) == 256 && offsetof(FIS_IMAGE_DESC, flash_base) == 16 &&
                  offsetof(FIS_IMAGE_DESC, mem_base) == 20 && offsetof(FIS_IMAGE_DESC, size) == 24 &&
                  offsetof(FIS_IMAGE_DESC, entry_point) == 28 && offsetof(FIS_IMAGE_DESC, data_length) == 32 &&
                  offsetof(FIS_IMAGE_DESC, padding) == 36 && offsetof(FIS_IMAGE_DESC, desc_cksum) == 248 &&
                  offsetof(FIS_IMAGE_DESC, file_cksum) == 252,
              "FIS_IMAGE_DESC");
static_assert(MEMGETINFO == 0x80204d01 && MEMERASE == 0x40084d02 && MEMLOCK == 0x40084d05 &&
                  MEMUNLOCK == 0x40084d06,
              "MTD request numbers");
static_assert(MTD_REQ_PARTITION_SIZE == 0x40084d16 && MTD_REQ_FIS_ENTRY == 0x401c4d17,
              "flash driver request numbers");
#endif

#endif
