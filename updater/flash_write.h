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
// FIS directory entry and, from the backup's end until the run has ended
// with the flash whole, the mark (boot_mark.h) that records those entries.
#define UPDT_BACKUP_DIR "b@ckup"

int UPDTBackupOldPartition(const FIS_IMAGE_DESC *entries, int count);
int UPDTDoPatch(const FIS_IMAGE_DESC *entries, int count);
int UPDTRollBack(const FIS_IMAGE_DESC *entries, int count);
int UPDTCopyFile(const char *src, const char *dst, int64_t length, int bufsize);
int UPDTVerifyFile(const char *src, const char *dst, int64_t length, int bufsize);

// A run killed while it changed the boot flash leaves the mark of its backup
// behind (boot_mark.h): its partitions may be half written, and the backup
// holds the last whole ones. This puts every partition the mark records back
// from the backup, in its old place, size and directory entry, and then
// clears the mark. 0 when there was no mark or everything was put back
// whole; -1 (logged) otherwise, with the mark and the backup kept for
// another attempt. Needs the device map and gszUpdateDir.
int UPDTFlashRecoverInterrupted(void);
// Ends the mark of this run's backup once the flash holds what the run
// meant it to. 0 when no mark is left, else -1 (logged).
int UPDTFlashMarkClear(void);
// 1 when the backup directory holds the mark of a run of this system, or
// something at its name that cannot be read as none; else 0.
int UPDTFlashMarkFound(void);
