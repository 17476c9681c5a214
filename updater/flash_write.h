// Writing the boot flash: the backup of every partition, the write of the
// planned partitions with verification, and the rollback from the backup.
#pragma once

#include <stdint.h>

#include "flash.h"

// The weighted work of the flash write, in units of 5 per byte erased and 1
// per byte written or compared.
struct UPDT_FLASH_PROGRESS {
    uint64_t done;
    uint64_t total;   // estimated: 7.7 units per byte to write
    uint64_t erased;  // erases run to their end, failed attempts included
};
extern UPDT_FLASH_PROGRESS gFlashProgress;

// The directory under the upd@te directory that holds "mtd_<name>" for every
// FIS directory entry.
#define UPDT_BACKUP_DIR "b@ckup"

int UPDTBackupOldPartition(const FIS_IMAGE_DESC *entries, int count);
int UPDTDoPatch(const FIS_IMAGE_DESC *entries, int count);
int UPDTRollBack(const FIS_IMAGE_DESC *entries, int count);
int UPDTCopyFile(const char *src, const char *dst, int64_t length, int bufsize);
int UPDTVerifyFile(const char *src, const char *dst, int64_t length, int bufsize);
