// The post-action of an update run: the copy of the patch kept on the system
// partition for a later system migration, and the staging of the system and
// package archives on the volume, where the system picks them up when it
// next starts.
#pragma once

#include "updater.h"

// Names of the staged files on the volume (gszVolumePath).
#define UPDT_STAGED_TAR "TarqUpgrade.tar"
#define UPDT_STAGED_TGZ "TarqUpgrade.tar.gz"
#define UPDT_STAGED_PACKAGES "TarqUpgradePackages"
#define UPDT_STAGED_INDEXDB "TarqUpgradeIndexdb.txz"
#define UPDT_STAGED_HDPACK "TarqUpgradeTarqhdpackImg.txz"

// Where the system-migration copy goes, below the system partition's mount
// point, and the file its checksum lines are collected in.
#define UPDT_MIGRATION_DIR "/.tarq/patch"
#define UPDT_MIGRATION_RECOVER "/tmp/checksum.tarq.recover"

// Stages "hda1.tgz" of the upd@te directory (gszUpdateDir) on the volume,
// moved or, with `decompress` or room enough for the patch's extract sizes,
// decompressed, after what an earlier staging left of either form; writes
// the volume's "checksum.tarq" line for it; then moves the package
// archives. Each change is named in the run's record (run_record.h) before
// it is made, and the staged archive and both directories are synced before
// its checksum line is written. Runs from the upd@te directory and returns
// to it. 0, or UPDT_ERR_STAGING after what this call staged was taken back
// (an archive it moved is put back as "hda1.tgz").
int UPDTStage(const UPDT_PATCH_VERSION *patch, int decompress);

// In the upd@te directory: UPDT_ERR_STAGING (logged) when the patch lacks
// "hda1.tgz" that its own "checksum.tarq" lists, else UPDT_OK. A patch that
// lists no system archive carries none, and its staging skips it.
int UPDTSystemArchiveCheck();

// Copies the patch's own files (the current directory's, but the archives,
// the checksum file and the bootloader image) with their checksum lines to
// "/.tarq/patch" on the system partition, mounted at "/tmpRoot" for the time
// of the copy. 0, or -1.
int UPDTMigrationCopy();
