// Add-on packages that the new release cannot run.
#include "updater.h"

// The pre-check shares these rows: its table of incompatible packages is the
// first nine rows here, in this order, followed by one row of its own; its
// table of packages that are never supported is the last two rows here, in
// reverse order. Keep the three tables in step when a row changes.
const UPDT_PACKAGE gBlockedPackages[kBlockedPackageCount] = {
    {"MediaIndexer", "Media Indexer"},
    {"PhotoGallery", "Photo Gallery"},
    {"AudioServer", "Audio Server"},
    {"VideoLibrary", "Video Library"},
    {"DownloadCenter", "Download Center"},
    {"MailServer", "Mail Server"},
    {"CloudSync", "Cloud Sync"},
    {"DirectoryServer", "Directory Server"},
    {"VirusScanner", "Virus Scanner"},
    {"SurveillanceRecorder", "Surveillance Recorder"},
    {"LegacyBackup", "Legacy Backup"},
    {"RemoteBackupServer", "Remote Backup Server"},
};
