// The boot images the update program rewrites: the image tables that say
// which partition each image belongs to and whether it is written, the map
// from flash partition names to MTD devices, and the plan that places the
// images in the flash before anything is written. Everything here runs in one
// thread and works on plain process-wide tables.
#pragma once

#include <stdint.h>

#include "tarqsdk/mtd.h"
#include "updater.h"

// One image of a table: the partition it belongs to, the patch file that
// holds it, where the partition lies and what the plan decided for it.
struct PATCH_INFO {
    const char *name;     // partition name ("rd.gz"); null ends a table
    const char *file;     // image file in the upd@te directory ("rd.bin")
    uint32_t start;       // flash base of the partition, bytes
    int32_t datalen;      // bytes to write, or held already when kept
    uint32_t size;        // partition size, bytes
    int32_t balance;      // spare erase blocks; negative when the data does not fit
    int32_t resize;       // erase blocks the resize plan adds (+) or takes (-)
    int32_t fneedupdate;  // 1: the partition (or eMMC image file) is written
    int32_t required;     // 1: the image must be in the patch (eMMC only)
};

// A flash partition's MTD character device; the end row has a null name.
struct PART_DEVICE_MAP {
    const char *name;
    const char *device;
};

inline constexpr int kPatchTableRows = 32;
inline constexpr int kBootPatchRows = 3;
inline constexpr int kMtdPatchRows = 6;
inline constexpr int kPartDeviceRows = 7;  // the six partitions and the end row
// The run-time map has room for the MSys flash's eight devices and its end row.
inline constexpr int kPartDeviceMapRows = 9;

// The constant templates the run-time tables are filled from. The two image
// templates carry no end row of their own.
extern const PATCH_INFO gBootPatchTemplate[kBootPatchRows];
extern const PATCH_INFO gMtdPatchTemplate[kMtdPatchRows];
extern const PART_DEVICE_MAP gPartDeviceTemplate[kPartDeviceRows];

// The run-time tables, all zero until the flash stage fills them. The row
// behind the last used one of each image table stays zero: an end row.
extern PATCH_INFO gPatchInfo[kPatchTableRows];  // the boot flash
extern int32_t gPatchCount;
extern PATCH_INFO gEmmcPatchInfo[kPatchTableRows];  // the eMMC boot partition
extern int32_t gEmmcPatchCount;
extern PART_DEVICE_MAP gPartDeviceMap[kPartDeviceMapRows];
extern char gszDevMtdPartition[32];  // the device that holds the FIS directory

// Erase-block size of the boot flash in bytes, as the plan found it.
extern uint32_t gEraseBlockSize;

// Erase blocks that `length` bytes occupy, rounded up. Never in 32 bits: a
// length near 4 GiB would wrap around to a handful of blocks and pass for
// data that fits.
inline int64_t UPDTBlocksOf(uint64_t length, uint32_t eraseSize) {
    return static_cast<int64_t>(length / eraseSize + (length % eraseSize != 0 ? 1 : 0));
}

// A block count or balance as the int32 fields and log lines hold it.
inline int32_t UPDTClampInt32(int64_t value) {
    if (value < INT32_MIN) return INT32_MIN;
    if (value > INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(value);
}

// Fills the run-time tables from the templates, as the flash stage does once
// when it begins: the boot-flash table (6 rows), the device map, the FIS
// directory's device and, when emmc is non-zero, the eMMC table (3 rows);
// otherwise the eMMC table is left empty. Rows behind the copied ones are
// cleared. Logs nothing: the flash stage logs the tables it chose.
void UPDTFlashTablesInit(int emmc);

// The device path of a partition (pointing into gPartDeviceMap), or null.
// Names are compared whole, letter case ignored.
const char *SzUPDTGetDeviceByName(const char *name);

// Whether a FIS directory entry carries the name, letter case ignored. A
// 16-character name fills the entry's field without a terminator, so the
// comparison stops at the field's end.
bool UPDTFisNameEquals(const FIS_IMAGE_DESC &entry, const char *name);

// The index of the first FIS directory entry of that name (letter case
// ignored), or -1.
int GetIdxByName(const char *name, const FIS_IMAGE_DESC *entries, int count);

// Plans the first gPatchCount rows of gPatchInfo against the FIS directory
// and the images in the working directory, and sets gEraseBlockSize.
// 0, or -1 on any failure (the rows planned so far keep their new values).
int UPDTInitPatchInfo(const FIS_IMAGE_DESC *entries, int count);

// 1 for the partitions that never give blocks and are never moved or
// resized ("vendor", "RedBoot Config", "FIS Directory"), else 0.
int UPDTIsFixedPartition(const char *name);

// Moves whole erase blocks to the first count rows whose balance is negative
// and shifts the partitions behind; the table must end with a null-named row.
// 0 when every row fits afterwards, -1 when no block can be found.
int ErrUPDTAdjustPartitionSize(PATCH_INFO *table, int count);
