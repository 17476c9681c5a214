// The MSys boot flash: one device, "/dev/mtd0", that its driver divides into
// eight partitions of whole 16384-byte blocks, partition i being written
// through "/dev/mtd<i>". There is no FIS directory: the driver reports the
// division and takes a new one through three requests of its own. The steps
// work on gPatchInfo like the FIS-based ones, with the rows paired to the
// partitions by position, and run in the upd@te directory.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>

#include "flash.h"

inline constexpr uint32_t kMSysEraseBlockSize = 16384;
inline constexpr uint32_t kMSysFlashBlocks = 967;
inline constexpr int kMSysPartitionCount = 8;

// What MTD_REQ_MSYS_PARTITION_INFO fills: per partition its size and the
// length of the data it holds, in bytes.
struct MSYS_PARTITION_ENTRY {
    uint32_t size;
    uint32_t data_length;
};
struct MSYS_PARTITION_INFO {
    MSYS_PARTITION_ENTRY entry[kMSysPartitionCount];
};

// A division of the flash: per partition its size in erase blocks.
struct MSYS_PARTITION_BLOCKS {
    uint32_t count[kMSysPartitionCount];
};

// The driver's request numbers say 4 bytes whatever the argument is: the
// format takes the flash's block count by value, the other two point at the
// records above.
#define MTD_REQ_MSYS_PARTITION_INFO 0x80044d1aU
#define MTD_REQ_MSYS_FORMAT 0x40044d18U
#define MTD_REQ_MSYS_PARTITION 0x40044d19U

static_assert(sizeof(MSYS_PARTITION_INFO) == 64 && offsetof(MSYS_PARTITION_INFO, entry[1]) == 8 &&
                  offsetof(MSYS_PARTITION_INFO, entry[0].data_length) == 4,
              "MSYS_PARTITION_INFO");
static_assert(sizeof(MSYS_PARTITION_BLOCKS) == 32 && offsetof(MSYS_PARTITION_BLOCKS, count[7]) == 28,
              "MSYS_PARTITION_BLOCKS");
static_assert(MTD_REQ_MSYS_PARTITION_INFO == _IOR('M', 26, uint32_t) &&
                  MTD_REQ_MSYS_FORMAT == _IOW('M', 24, uint32_t) && MTD_REQ_MSYS_PARTITION == _IOW('M', 25, uint32_t),
              "MSys request numbers");

// The MSys flash's table: its eight partitions in flash order with the patch
// file of each, and the device of each.
extern const PATCH_INFO gMSysPatchTemplate[kMSysPartitionCount];
extern const PART_DEVICE_MAP gMSysDeviceTemplate[kMSysPartitionCount + 1];

// Fills gPatchInfo (eight rows, gPatchCount 8) and gPartDeviceMap from the
// MSys templates. The FIS directory's device is left empty: there is none.
void UPDTMSysTablesInit();

// Reads the division into entries[0..7] (name from the row of the same
// position, flash_base, size, data_length). 8, or -1.
int UPDTMSysGetPartitionInfo(FIS_IMAGE_DESC *entries);
// Plans the rows against the partition list; sets gEraseBlockSize. 0 or -1.
int UPDTMSysInitPatchInfo(const FIS_IMAGE_DESC *entries, int count);
// Formats the flash and divides it into n (8) partitions of counts[i] blocks.
int UPDTMSysFormat(const uint32_t *counts, int n);
// Re-partitions when a row does not fit, then writes the rows; sets
// *repartitioned to 1 from the moment the division may have changed. A
// group update (no backup) whose plan cannot be written in full is refused
// before the first request.
int UPDTMSysDoPatch(const FIS_IMAGE_DESC *entries, int count, int *repartitioned);
// Restores the old division when repartitioned is 1, then every row from its
// backup. Goes on past a row it cannot restore and reports -1 at the end.
int UPDTMSysRollBack(const FIS_IMAGE_DESC *entries, int count, int repartitioned);
