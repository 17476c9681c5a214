// The record of an unfinished run: what a run is about to change outside its
// patch (the eMMC boot images, the boot flash, the staged archives, the
// system-migration copy) and where the backups of the old state lie. It is
// set before the first such change, rewritten whole before each further
// kind of change, and cleared in one step once the run has ended whole:
// succeeded, or failed and put everything back. A run cut short (power lost,
// killed) leaves it behind, and the next run that may change the boot
// images, whatever its mode or patch directory, puts everything it names
// back first (UPDTRunRecover).
//
// It lives in one fixed place that only root may write, on the system
// partition, so that it survives a restart and no option (-g moves the
// volume to "/tmp") or patch directory moves it. Its first line names the
// running system: a record left while another system runs (updated by other
// means since) is stale and puts nothing back. Its last line counts the
// lines before it, so that a record cut short is never read as whole.
// Single-threaded, like the rest of the update program.
#pragma once

#include <string>
#include <vector>

#define UPDT_RECORD_DIR "/var/lib/tarqupdate"
#define UPDT_RECORD_NAME "run.record"
#define UPDT_RECORD_PATH UPDT_RECORD_DIR "/" UPDT_RECORD_NAME

// One change the staging makes on the volume, recorded before it is made:
// "moved" takes `from` out of the patch directory to `staged` on the volume,
// "made" creates `staged` on the volume.
struct UPDT_STAGED_STEP {
    std::string how;
    std::string from;
    std::string staged;
};

// What a record holds. Empty directories: no such backup.
struct UPDT_RUN_RECORD {
    std::string emmcDir;       // the eMMC backup, absolute
    std::string emmcEntries;   // its lines (boot_record.h)
    std::string flashKind;     // "fis", or "msys" for the MSys flash
    std::string flashDir;      // the boot-flash backup, absolute
    std::string flashEntries;  // its lines (UPDTFlashEntryLine)
    std::string patchDir;      // where the staged archives came from
    std::string volumeDir;     // where they were staged
    std::vector<UPDT_STAGED_STEP> staged;
    bool migration = false;  // a system-migration copy was begun
};

enum UPDT_RECORD_STATE {
    UPDT_RECORD_NONE,        // no record, or a stale one, which was removed
    UPDT_RECORD_FOUND,       // a record of this system
    UPDT_RECORD_UNREADABLE,  // something at its place that cannot be read whole as one
};

// Each of these adds to this process's record and rewrites it whole: written
// under a name of its own, synced, renamed into place and its directory
// synced, so that it is on the disk before the change it announces. The
// caller has the backups it names synced first. 0, or -1 (logged) when the
// record cannot be written, and then nothing may change.
int UPDTRecordEmmcSet(const std::string &backupDir, const std::string &entries);
int UPDTRecordFlashSet(const std::string &kind, const std::string &backupDir, const std::string &entries);
int UPDTRecordStagedAdd(const char *how, const char *from, const char *staged);
int UPDTRecordMigrationSet();

// Drops parts of this process's record once they are put back whole: the
// flash backup's, or the staged steps. 0, or -1 (logged).
int UPDTRecordFlashDrop();
int UPDTRecordStagedDrop();

// Removes the record in one step and syncs its directory. 0 when none is
// left, else -1 (logged).
int UPDTRecordClear();

// This process's record, as last written.
const UPDT_RUN_RECORD &UPDTRecordOwn();
// Whether a record stands at its place that this process did not write:
// the backups it names must not be saved over. 1, 0, or 1 as well when the
// place cannot be looked at.
int UPDTRecordForeign();

// Reads the record at its place. A stale one is logged and removed. On
// UPDT_RECORD_FOUND `*record` holds it.
UPDT_RECORD_STATE UPDTRecordRead(UPDT_RUN_RECORD *record);

// The record's text and its reading, for the record's tests: false for text
// that is no whole record. The system line is not part of either.
std::string UPDTRecordText(const UPDT_RUN_RECORD &record);
bool UPDTRecordParse(const std::string &text, UPDT_RUN_RECORD *record);

// Takes back the staging steps of `record`, last first: an archive moved
// out of the patch goes back into it, a file made on the volume goes. 0 when
// every step was taken back, else -1 (logged).
int UPDTStagedUndo(const UPDT_RUN_RECORD &record);

// Run first by every run that may change the boot images: when a record of
// a run cut short is found, checks that every backup it names is there
// whole, then puts back the eMMC boot images, the boot flash, the staging
// and the system-migration copy as they stood before that run, logs that it
// did and clears the record. UPDT_OK when there was nothing to put back or
// everything went back; UPDT_ERR_BACKUP (logged with the record's path and
// why) when the record cannot be read whole, a backup is gone or
// unreadable (then nothing is changed), or something could not be put back
// (then the record stays for the next run).
int UPDTRunRecover();
