// Writing the boot flash: the backup of every partition, the write of the
// planned partitions with verification, and the rollback from the backup.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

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
// FIS directory entry, which the run's record (run_record.h) names from the
// backup's end until the run has ended with the flash whole.
#define UPDT_BACKUP_DIR "b@ckup"

int UPDTBackupOldPartition(const FIS_IMAGE_DESC *entries, int count);
int UPDTDoPatch(const FIS_IMAGE_DESC *entries, int count);
int UPDTRollBack(const FIS_IMAGE_DESC *entries, int count);
int UPDTCopyFile(const char *src, const char *dst, int64_t length, int bufsize);
int UPDTVerifyFile(const char *src, const char *dst, int64_t length, int bufsize);

// What the backup saved of one FIS entry. The run's record keeps it, so
// that a later run can put the partition back without the FIS directory,
// which the run that was cut short may have changed.
struct UPDT_SAVED_ENTRY {
    std::string name;
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t datalen = 0;
};

// Puts one partition back as the backup in `backupDir` saved it: its old
// place and size, its contents from "mtd_<name>", read back, and its
// directory entry. With `keepWhole`, a partition that still holds its backup
// under its old entry is left as it is: an erase of a partition the cut run
// never reached (the bootloader's among them) only risks it. 0, or -1
// (logged under the function name `fn`).
int UPDTFlashPartitionRestore(const char *fn, const std::string &backupDir, const UPDT_SAVED_ENTRY &saved,
                              int keepWhole);

// The entries' form in the run's record (flash_record.cpp): one line each,
// flash base, size and data length in eight hex digits each, then the name.
// A name that cannot be told apart from the line around it cannot be
// recorded. Parsing fails for anything but such lines, at least one.
int UPDTFlashEntryRecordable(const std::string &name);
std::string UPDTFlashEntryLine(const UPDT_SAVED_ENTRY &entry);
int UPDTFlashEntriesParse(const std::string &text, std::vector<UPDT_SAVED_ENTRY> &entries);

// Whether every partition of `entries` has its whole backup, "mtd_<name>"
// of the partition's size, in `backupDir`, a directory that only root may
// change. 0, or -1 (logged).
int UPDTFlashBackupCheck(const std::string &backupDir, const std::vector<UPDT_SAVED_ENTRY> &entries);

// Puts every partition of `entries` back from `backupDir`, a run cut short
// may have left them half written: the FIS directory's own partition first,
// then the others, each left as it is where it holds its backup. Needs the
// device map (UPDTFlashTablesInit). 0 when everything went back whole, else
// -1 (logged).
int UPDTFlashRecoverInterrupted(const std::string &backupDir, std::vector<UPDT_SAVED_ENTRY> entries);
