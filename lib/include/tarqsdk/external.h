/* The appliance's hardware controller: its device "/dev/tarqbios" (commands,
 * the power-on schedule, the clock) and, on models that talk to it over the
 * second serial line, "/dev/ttyS1". */
#ifndef TARQSDK_EXTERNAL_H
#define TARQSDK_EXTERNAL_H

#include <stdint.h>
#include <sys/ioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARQ_BIOS_DEVICE_PATH  "/dev/tarqbios"
#define TARQ_UART2_DEVICE_PATH "/dev/ttyS1"

/* BIOS_REQ_COMMAND: one short command with the caller's text. */
typedef struct _BIOS_COMMAND {
    int32_t code;
    int32_t len;    /* as the caller gave it */
    char data[128]; /* zero-padded text; the last byte is always 0 */
} BIOS_COMMAND;

#define AUTO_POWER_ON_MAX_ENTRIES 100

/* One power-on time: bits 0..6 of weekdays each select a day of the week. */
typedef struct _AUTO_POWER_ON_ENTRY {
    uint8_t minute;
    uint8_t hour;
    uint8_t weekdays;
} AUTO_POWER_ON_ENTRY;

/* BIOS_REQ_AUTO_POWER_ON: the caller gives local time, the controller
 * receives UTC. */
typedef struct _AUTO_POWER_ON_SCHEDULE {
    int32_t count;   /* entries in use, 0 to 100 */
    int32_t enabled; /* non-zero: scheduled power-on is on */
    AUTO_POWER_ON_ENTRY entries[AUTO_POWER_ON_MAX_ENTRIES];
} AUTO_POWER_ON_SCHEDULE;

/* BIOS_REQ_CLOCK_GET: the controller's clock. */
typedef struct _BIOS_CLOCK_TIME {
    uint8_t seconds;
    uint8_t minutes;
    uint8_t hours;
    uint8_t other[4]; /* further clock fields of the controller's own */
} BIOS_CLOCK_TIME;

#define BIOS_REQ_COMMAND       _IOWR('K', 1, BIOS_COMMAND)
#define BIOS_REQ_CLOCK_GET     _IOWR('K', 5, BIOS_CLOCK_TIME)
#define BIOS_REQ_AUTO_POWER_ON _IOWR('K', 19, AUTO_POWER_ON_SCHEDULE)

/* Command codes that switch scheduled power-on on and off. */
#define BIOS_CMD_AUTO_POWER_ON_ENABLE  0x5700
#define BIOS_CMD_AUTO_POWER_ON_DISABLE 0x5701

/* Threads: the functions keep no state and are safe from several threads;
 * the controller and its serial line are the whole system's, and commands
 * sent at the same time reach it in no set order. */
/* The descriptor of TARQ_BIOS_DEVICE_PATH opened read-write, which the
 * caller closes with close; -1 with errno as open left it. Records nothing. */
int TARQBiosOpen(void);
/* Passes command code with len bytes of data to the controller: over the
 * second serial line on models that have it (as one command byte; len and
 * data unused), else through BIOS_REQ_COMMAND. 0, or -1 when the device or
 * line cannot be opened or written, and for a len other than 0 with NULL
 * data; a negative len sends nothing and gives 0. Records nothing; serial
 * line failures are logged. */
int TARQBiosCommandSend(int code, int len, const char *data);
/* Sets the line of fd to 9600 baud, 8N1, raw: 0, or -1 for a negative fd.
 * The settings' own results are not checked. */
int TARQUart2LineSetup(int fd);
/* Hands the schedule (local time; converted to UTC when enabled) to the
 * controller, then switches scheduled power-on on or off: 0 when the
 * controller took the schedule (the switch's result is not checked), -1
 * when it did not or the device cannot be opened, recording
 * VORN_ERR_BAD_PARAMETER only for a NULL schedule. */
int TARQExternalAutoPowerOnHwSet(AUTO_POWER_ON_SCHEDULE *schedule);

#ifdef __cplusplus
}

/* The controller's firmware fixes these layouts and numbers. */
#include <cstddef>
static_assert(sizeof(BIOS_COMMAND) == 136 && offsetof(BIOS_COMMAND, len) == 4 && offsetof(BIOS_COMMAND, data) == 8,
              "BIOS_COMMAND");
static_assert(sizeof(AUTO_POWER_ON_ENTRY) == 3 && offsetof(AUTO_POWER_ON_ENTRY, hour) == 1 &&
                  offsetof(AUTO_POWER_ON_ENTRY, weekdays) == 2,
              "AUTO_POWER_ON_ENTRY");
static_assert(sizeof(AUTO_POWER_ON_SCHEDULE) == 308 && offsetof(AUTO_POWER_ON_SCHEDULE, enabled) == 4 &&
                  offsetof(AUTO_POWER_ON_SCHEDULE, entries) == 8,
              "AUTO_POWER_ON_SCHEDULE");
static_assert(sizeof(BIOS_CLOCK_TIME) == 7 && offsetof(BIOS_CLOCK_TIME, minutes) == 1 &&
                  offsetof(BIOS_CLOCK_TIME, hours) == 2 && offsetof(BIOS_CLOCK_TIME, other) == 3,
              "BIOS_CLOCK_TIME");
static_assert(BIOS_REQ_COMMAND == 0xc0884b01 && BIOS_REQ_AUTO_POWER_ON == 0xc1344b13 &&
                  BIOS_REQ_CLOCK_GET == 0xc0074b05,
              "controller request numbers");
#endif

#endif
