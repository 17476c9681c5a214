// The boot images kept as plain files on the eMMC boot partition: which of
// them the patch renews, their backup on the staging volume, their
// installation with the matching checksum lines, the check of the result,
// and the way back to the old images. Single-threaded, like the rest of the
// update program; the caller mounts the partition at UPDT_BOOT_MOUNT first.
#pragma once

#include "flash.h"

#define UPDT_BOOT_MOUNT "/tmp/bootmnt"
// Under the staging volume (gszVolumePath); kept between runs.
#define UPDT_BOOT_BACKUP_DIR "tarqb@ckup"

// Decides for each of the count rows whether its image file is in the
// working directory (the upd@te directory) and sets fneedupdate and datalen
// (allocated size, in whole 512-byte blocks). 0, or -1 when a required image
// is missing or a file cannot be examined.
int TARQBootInitPatch(PATCH_INFO *table, int count);

// Copies the boot partition's files of the rows to be updated, and its
// "checksum.tarq", into <volume>/tarqb@ckup, and remembers for this process
// which of them it saved, with their owners and modes, and which the
// partition did not hold. The copies are writable by root alone. The
// directory is used only as one of the program's own user that no one else may change:
// whatever else stands at its name is set aside or removed, never followed,
// and the directory made anew. Removes what a restore cut short left beside
// the partition's files. Once the copies, the directory and the volume's are
// synced, writes what it saved into the run's record (run_record.h). 0, or
// -1 when the directory cannot be had, the run's record names the backups of
// an interrupted run, a file that the install would replace could not be
// saved, or the record cannot be written.
int TARQBootBackupPatch(const PATCH_INFO *table, int count);

// Copies (or removes) the rows' images on the boot partition and, unless
// small is set, replaces the partition's "checksum.tarq" by the patch's lines
// for them. 0; -1 when a step fails; or the error code of a version reader
// that failed.
int TARQBootInstallPatch(const PATCH_INFO *table, int count, int small);

// 0 when every file listed in the directory's "checksum.tarq" matches its
// line, else -1.
int TARQBootVerifyPatch(const char *directory);

// Puts back what the last backup of this process saved for the rows to be
// updated, read from the directory it wrote them to, each with its old owner
// and mode, and removes what it found absent, freeing its room even while
// another process holds it open; the run's files go before the old ones come
// back. A file whose bytes equal its copy is left as it is. Where the
// partition has room, a copy is written beside its target and renamed over
// it once synced, so that each file is at every moment the run's or the old
// one; a copy that cannot be read leaves its target as it is. Only where
// there is no room beside it is a copy written into its target in place, and
// only once the partition, its freed room settled, has room for it with the
// target's own blocks; a restore cut short then leaves at most that one file
// incomplete. A target that stands whole stays whole and is reported when
// its copy cannot fit, its truncation fails, or its owner or mode cannot be
// set. A file that cannot be written whole is reported and not left behind,
// nor is the file written beside it; such files left by a restore cut short
// are removed by the next, and by the next backup. The partition's directory
// is synced at the end. Goes through every row; 0, or -1 when anything could
// not be put back.
int TARQBootRestorePatch(const PATCH_INFO *table, int count);

// The images of a run cut short, as the run's record names them: takes
// the backup directory `backupDir` (only as one that root alone may change)
// and the record's `entries` for it, and checks that every copy they name
// as saved is there, the very file the backup wrote. 0, or -1 (logged) with
// nothing loaded.
int TARQBootRecordedLoad(const char *backupDir, const char *entries);

// Puts back exactly the files that TARQBootRecordedLoad loaded, as
// TARQBootRestorePatch does, after a line saying so, on the partition
// mounted at UPDT_BOOT_MOUNT. 0 when it all went back, else -1.
int TARQBootRecoverInterrupted(void);
