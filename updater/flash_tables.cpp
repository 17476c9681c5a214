// The image tables of the boot flash and the eMMC boot partition, the map
// from flash partition names to MTD devices, and the two lookups the flash
// steps use.
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include "flash.h"

namespace {

// The FIS directory's device is named once here, since it is both the map's last row and the value
// UPDTFlashTablesInit copies into gszDevMtdPartition; the static_assert below keeps that copy from
// overflowing.
constexpr char kFisDirectoryDevice[] = "/dev/mtd5";

}  // namespace

const PATCH_INFO gBootPatchTemplate[kBootPatchRows] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

const PATCH_INFO gMtdPatchTemplate[kMtdPatchRows] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

// The row of two nullptrs ends the map: SzUPDTGetDeviceByName stops at it.
const PART_DEVICE_MAP gPartDeviceTemplate[kPartDeviceRows] = {
    {"RedBoot", "/dev/mtd0"},
    {"zImage", "/dev/mtd1"},
    {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"},
    {"FIS Directory", kFisDirectoryDevice},
    {nullptr, nullptr},
};

PATCH_INFO gPatchInfo[kPatchTableRows];
int32_t gPatchCount;
PATCH_INFO gEmmcPatchInfo[kPatchTableRows];
int32_t gEmmcPatchCount;
PART_DEVICE_MAP gPartDeviceMap[kPartDeviceMapRows];
char gszDevMtdPartition[32];

static_assert(kPartDeviceRows <= kPartDeviceMapRows, "the device map holds its template");
// The end row stays all zero because UPDTFlashTablesInit zero-fills each table before copying a
// template over its first rows.
static_assert(kMtdPatchRows < kPatchTableRows && kBootPatchRows < kPatchTableRows,
              "an image table keeps an end row behind its rows");
static_assert(sizeof kFisDirectoryDevice <= sizeof gszDevMtdPartition, "FIS directory device path");

// Every call resets all four tables from their templates. With `emmc` 0 the eMMC table stays empty
// and its count 0, so the eMMC steps have no rows.
void UPDTFlashTablesInit(int emmc) {
    memset(gEmmcPatchInfo, 0, sizeof gEmmcPatchInfo);
    gEmmcPatchCount = 0;
    if (emmc) {
        memcpy(gEmmcPatchInfo, gBootPatchTemplate, sizeof gBootPatchTemplate);
        gEmmcPatchCount = kBootPatchRows;
    }
    memset(gszDevMtdPartition, 0, sizeof gszDevMtdPartition);
    memcpy(gszDevMtdPartition, kFisDirectoryDevice, sizeof kFisDirectoryDevice);
    memset(gPatchInfo, 0, sizeof gPatchInfo);
    memcpy(gPatchInfo, gMtdPatchTemplate, sizeof gMtdPatchTemplate);
    gPatchCount = kMtdPatchRows;
    memset(gPartDeviceMap, 0, sizeof gPartDeviceMap);
    memcpy(gPartDeviceMap, gPartDeviceTemplate, sizeof gPartDeviceTemplate);
}

// A FIS name need not be terminated, so strnlen bounds it. The lengths must match as well as the
// letters (case ignored): "RedBoot" (7) against "RedBoot Config" (14) is false, although
// strncasecmp over 7 bytes alone would match.
bool UPDTFisNameEquals(const FIS_IMAGE_DESC &entry, const char *name) {
    size_t length = strnlen(entry.name, sizeof entry.name);
    return name != nullptr && strlen(name) == length && strncasecmp(entry.name, name, length) == 0;
}

const char *SzUPDTGetDeviceByName(const char *name) {
    if (name == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return nullptr;
    }
    // The null row ends the search; if a map had none, the loop would still stop at the array's
    // end.
    for (const PART_DEVICE_MAP &row : gPartDeviceMap) {
        if (row.name == nullptr) break;
        if (strcasecmp(row.name, name) == 0) return row.device;
    }
    syslog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, name);
    return nullptr;
}

// Returns the first matching index. A `count` of zero or less finds nothing and gives -1, as does
// an unknown name.
int GetIdxByName(const char *name, const FIS_IMAGE_DESC *entries, int count) {
    if (name == nullptr || entries == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (UPDTFisNameEquals(entries[i], name)) return i;
    }
    syslog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, name);
    return -1;
}
