// Reboot control: the update program's file stands in for the system's
// reboot program, and a reboot becomes a power-off followed by a scheduled
// power-on once the hardware daemon has ended.
#pragma once

#define UPDT_REBOOT_PATH "/sbin/reboot"
#define UPDT_POWEROFF_PATH "/sbin/poweroff"
#define UPDT_HALT_PATH "/sbin/halt"
// The saved system program: this format with UPDT_REBOOT_PATH.
#define UPDT_REBOOT_BACKUP_FORMAT "%s.bak"
// The update program's file, in the working directory.
#define UPDT_REBOOT_PROGRAM "updater"
#define UPDT_EHMD_PID_FILE "/var/run/ehmd.pid"

// 1 when the program does not run as "reboot" (the last component of name);
// 0 when it does, after scheduling the power-on and, when that succeeded,
// powering off; -1 for a null name.
int UPDTRebootMain(const char *name);

// Waits for the hardware daemon (killing it when it outlives its polls) and
// schedules the power-on one (network install) or two (installed system)
// minutes ahead: 0, or -1 when the schedule cannot be set.
int UPDTRebootWakeupSet(void);

// Saves the system's reboot program and installs the update program in its
// place; on an installed system power-off and halt become copies of the
// saved program. 0; -1 when a rename or removal fails or a saved program is
// already there; else the exit status of the copy that failed (128 plus the
// signal for a copy ended by one, as UPDTShellStatus gives it).
int UPDTRebootReplace(void);

// Puts the saved reboot program back and, on an installed system, makes
// power-off and halt links to it again. Files already gone count as removed.
// 0; -1 without a saved program or when a rename or removal fails; else the
// exit status of the link command that failed (as UPDTShellStatus gives it).
int UPDTRebootRestore(void);
