// Reboot control of the update program.
#include "reboot.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "report.h"
#include "tarqsdk/external.h"
#include "tarqsdk/proc.h"
#include "updater.h"

namespace {

constexpr char kSourceFile[] = "updater_reboot";
constexpr int kDaemonPolls = 5;
constexpr unsigned kDaemonKillGraceSeconds = 3;
constexpr uint8_t kAllWeekdays = 0x7f;

bool IsNetInstall() { return access("/initrd", F_OK) != 0; }

// The exit status of a shell command; a shell that could not run counts as
// status 255, and a command ended by a signal (a copy cut short) never as 0.
// NOLINTNEXTLINE(cert-env33-c): its callers pass fixed commands on fixed paths
int RunCommand(const char *command) { return UPDTShellStatus(system(command)); }

// Whether path names anything, a dangling link included.
bool Exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// A file that is already gone needs no removal: a restore after a replace
// that stopped half way finds some of them missing.
bool RemoveIfPresent(const char *path) { return unlink(path) == 0 || errno == ENOENT; }

void BackupPath(char *buffer, size_t size) { snprintf(buffer, size, UPDT_REBOOT_BACKUP_FORMAT, UPDT_REBOOT_PATH); }

void WaitForDaemon() {
    int pid = VORNProcPidFileRead(UPDT_EHMD_PID_FILE);
    // 0 and negative numbers would name process groups or every process to
    // kill(): the daemon is not among them.
    if (pid <= 0) return;
    for (int n = kDaemonPolls; n > 0; --n) {
        if (!VORNProcAlive(pid)) return;
        UPDT_LOG("Waiting for ehmd terminatation --- %d", n);
        sleep(1);
    }
    UPDT_LOG("Send SIGKILL to Ehmd");
    kill(pid, SIGKILL);
    sleep(kDaemonKillGraceSeconds);
}

// The controller's clock during a network install, where the system clock
// has not been set from it.
bool ControllerClock(uint8_t *seconds, uint8_t *minutes, uint8_t *hours) {
    int fd = open(TARQ_BIOS_DEVICE_PATH, O_RDWR);
    if (fd < 0) {
        UPDT_LOG("Failed to get device.");
        return false;
    }
    BIOS_CLOCK_TIME clock;
    memset(&clock, 0, sizeof clock);
    if (ioctl(fd, BIOS_REQ_CLOCK_GET, &clock) < 0) {
        UPDT_LOG("Failed to get current time.");
        close(fd);
        return false;
    }
    *seconds = clock.seconds;
    *minutes = clock.minutes;
    *hours = clock.hours;
    close(fd);
    return true;
}

bool LocalClock(uint8_t *seconds, uint8_t *minutes, uint8_t *hours) {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return false;
    *seconds = static_cast<uint8_t>(local.tm_sec);
    *minutes = static_cast<uint8_t>(local.tm_min);
    *hours = static_cast<uint8_t>(local.tm_hour);
    return true;
}

}  // namespace

int UPDTRebootWakeupSet(void) {
    WaitForDaemon();

    uint8_t seconds = 0, minutes = 0, hours = 0, lead = 0;
    if (IsNetInstall()) {
        if (!ControllerClock(&seconds, &minutes, &hours)) return -1;
        lead = 1;
    } else {
        if (!LocalClock(&seconds, &minutes, &hours)) return -1;
        lead = 2;
    }

    uint8_t minute = static_cast<uint8_t>(minutes + lead + (seconds >= 30 ? 1 : 0));
    uint8_t hour = hours;
    if (minute > 59) {
        minute = static_cast<uint8_t>(minute - 60);
        hour = static_cast<uint8_t>(hour + 1);
        if (hour > 23) hour = static_cast<uint8_t>(hour - 24);
    }

    AUTO_POWER_ON_SCHEDULE schedule;
    memset(&schedule, 0, sizeof schedule);
    schedule.count = 1;
    schedule.enabled = 1;
    schedule.entries[0].minute = minute;
    schedule.entries[0].hour = hour;
    schedule.entries[0].weekdays = kAllWeekdays;
    if (TARQExternalAutoPowerOnHwSet(&schedule) < 0) {
        UPDT_LOG("Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}

int UPDTRebootMain(const char *name) {
    if (name == nullptr) {
        UPDT_LOG("Invalid parameter.");
        return -1;
    }
    const char *slash = strrchr(name, '/');
    const char *base = slash != nullptr ? slash + 1 : name;
    if (strcmp(base, "reboot") != 0) return 1;
    // Without a power-on ahead, powering off would leave the machine off.
    if (UPDTRebootWakeupSet() != 0) return 0;
    // The answer stays 0 either way; a power-off that failed leaves the
    // machine up, and the log says why it still is.
    if (RunCommand(UPDT_POWEROFF_PATH) != 0) UPDT_LOG("failed to power off.");
    return 0;
}

int UPDTRebootReplace(void) {
    char backup[64];
    BackupPath(backup, sizeof backup);
    // A second replace would move the update program over the only copy of
    // the system's reboot program.
    if (Exists(backup)) {
        UPDT_LOG("backup file already exists.");
        return -1;
    }
    if (rename(UPDT_REBOOT_PATH, backup) != 0) {
        UPDT_LOG("failed to backup reboot binary.");
        return -1;
    }
    char command[128];
    if (!IsNetInstall()) {
        if (unlink(UPDT_POWEROFF_PATH) != 0) {
            UPDT_LOG("failed to remove original poweroff.");
            return -1;
        }
        if (unlink(UPDT_HALT_PATH) != 0) {
            UPDT_LOG("failed to remove original halt.");
            return -1;
        }
        snprintf(command, sizeof command, "/bin/cp -af %s.bak %s", UPDT_REBOOT_PATH, UPDT_POWEROFF_PATH);
        int status = RunCommand(command);
        if (status != 0) {
            UPDT_LOG("failed to create new poweroff.");
            return status;
        }
        snprintf(command, sizeof command, "/bin/cp -af %s.bak %s", UPDT_REBOOT_PATH, UPDT_HALT_PATH);
        status = RunCommand(command);
        if (status != 0) {
            UPDT_LOG("failed to create new halt.");
            return status;
        }
    }
    snprintf(command, sizeof command, "/bin/cp -af " UPDT_REBOOT_PROGRAM " %s", UPDT_REBOOT_PATH);
    int status = RunCommand(command);
    if (status != 0) {
        UPDT_LOG("failed to create new reboot.");
        return status;
    }
    return 0;
}

int UPDTRebootRestore(void) {
    char backup[64];
    BackupPath(backup, sizeof backup);
    if (!Exists(backup)) {
        UPDT_LOG("backup file does not exist.");
        return -1;
    }
    if (!RemoveIfPresent(UPDT_REBOOT_PATH)) {
        UPDT_LOG("failed to remove replaced reboot.");
        return -1;
    }
    if (rename(backup, UPDT_REBOOT_PATH) != 0) {
        UPDT_LOG("failed to restore reboot binary.");
        return -1;
    }
    if (IsNetInstall()) return 0;
    if (!RemoveIfPresent(UPDT_POWEROFF_PATH)) {
        UPDT_LOG("failed to remove replaced poweroff.");
        return -1;
    }
    if (!RemoveIfPresent(UPDT_HALT_PATH)) {
        UPDT_LOG("failed to remove replaced halt.");
        return -1;
    }
    char command[128];
    snprintf(command, sizeof command, "/bin/ln -s %s %s", UPDT_REBOOT_PATH, UPDT_POWEROFF_PATH);
    int status = RunCommand(command);
    if (status != 0) {
        UPDT_LOG("failed to restore poweroff.");
        return status;
    }
    snprintf(command, sizeof command, "/bin/ln -s %s %s", UPDT_REBOOT_PATH, UPDT_HALT_PATH);
    status = RunCommand(command);
    if (status != 0) {
        UPDT_LOG("failed to restore halt.");
        return status;
    }
    return 0;
}
