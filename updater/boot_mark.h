// The mark a run leaves beside a backup directory's copies while the images
// they saved are being changed. A run killed between its first change and
// the end of its boot stage leaves the mark behind; the next run then knows
// that the images it finds may be half written and that the copies beside
// the mark are the last whole ones, to be put back before anything is saved
// over them. The mark names the running system: one found while another
// system runs (updated by other means since) is stale and restores nothing.
// Single-threaded, like the rest of the update program.
#pragma once

#include <string>

// In the backup directory, beside the copies.
#define UPDT_MARK_NAME ".changing"

enum UPDT_MARK_STATE {
    UPDT_MARK_NONE,        // no mark, or a stale one, which was removed
    UPDT_MARK_FOUND,       // a mark of this system: *record holds what it was set with
    UPDT_MARK_UNREADABLE,  // something stands at the name that cannot be read as a mark
};

// Sets the mark in the directory `dirFd` (one of the program's own), with
// `record` (text for the caller, any lines) after a line naming the running
// system. The mark is written whole under a fresh name, synced, renamed over
// the name and the directory synced, so that it is on the disk before the
// first change. 0, or -1 (logged) when it cannot be set.
int UPDTMarkSet(int dirFd, const std::string &record);

// Looks for the mark in `dirFd`. A mark that names another system than the
// running one is logged, removed and reported as UPDT_MARK_NONE.
UPDT_MARK_STATE UPDTMarkFind(int dirFd, std::string *record);

// Removes the mark and syncs the directory. 0 when no mark is left, else -1
// (logged).
int UPDTMarkClear(int dirFd);
