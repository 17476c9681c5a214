#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>

#include "internal/guard.h"
#include "internal/report.h"
#include "tarqsdk/external.h"

namespace {
constexpr char kSourceFile[] = "external/external_auto_power_on_hw_set";

constexpr int kDaysPerWeek = 7;

// Seconds west of UTC in force now, daylight-saving time included.
long OffsetWestNow() {
    // The zone may have changed since the last call (TZ, the zone file).
    tzset();
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    long saving = 0;
    if (local.tm_isdst == 1) {
        tm standard = local;
        standard.tm_isdst = 0;
        saving = long(mktime(&standard) - now);
    }
    return timezone - saving;
}

int FloorDiv(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int FloorMod(int a, int b) { return a - FloorDiv(a, b) * b; }

// Moves each weekday bit by `days` days, wrapping within the week; bit 7
// names no day and is dropped.
uint8_t RotateWeekdays(uint8_t weekdays, int days) {
    const int shift = FloorMod(days, kDaysPerWeek);
    uint8_t moved = 0;
    for (int bit = 0; bit < kDaysPerWeek; ++bit) {
        if (weekdays & (1u << bit)) moved |= uint8_t(1u << ((bit + shift) % kDaysPerWeek));
    }
    return moved;
}

// Local time to UTC. An hour past 23 (or a minute past 59) counts on into
// the following days rather than leaving the week, so whatever the caller
// wrote, the controller gets a time of day and days of the week it knows.
AUTO_POWER_ON_ENTRY ToUtc(const AUTO_POWER_ON_ENTRY &entry, int offsetHours, int offsetMinutes) {
    int minute = entry.minute + offsetMinutes;
    int hour = entry.hour;
    if (minute < 0) hour -= 1;
    if (minute > 59) hour += 1;
    const int total = hour + offsetHours + 24;
    AUTO_POWER_ON_ENTRY utc;
    utc.minute = uint8_t(FloorMod(minute + 60, 60));
    utc.hour = uint8_t(FloorMod(total, 24));
    // FloorDiv(total, 24): 0 the previous day, 1 the same day, 2 the next.
    utc.weekdays = RotateWeekdays(entry.weekdays, FloorDiv(total, 24) - 1);
    return utc;
}

}  // namespace

extern "C" int TARQExternalAutoPowerOnHwSet(AUTO_POWER_ON_SCHEDULE *schedule) {
    if (schedule == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    tarq::UniqueFd fd(TARQBiosOpen());
    if (!fd) return -1;
    AUTO_POWER_ON_SCHEDULE converted;
    memset(&converted, 0, sizeof converted);
    converted.count = schedule->count;
    converted.enabled = schedule->enabled;
    AUTO_POWER_ON_SCHEDULE *request = schedule;
    if (schedule->enabled != 0) {
        const long offset = OffsetWestNow();
        const int offsetHours = int(offset / 3600);
        const int offsetMinutes = int((offset % 3600) / 60);
        // The record holds no more entries than this, whatever count claims.
        const int count = std::clamp<int32_t>(schedule->count, 0, AUTO_POWER_ON_MAX_ENTRIES);
        for (int n = 0; n < count; ++n) {
            converted.entries[n] = ToUtc(schedule->entries[n], offsetHours, offsetMinutes);
        }
        request = &converted;
    }
    if (ioctl(fd.get(), BIOS_REQ_AUTO_POWER_ON, request) < 0) return -1;
    // The schedule is in place; switching it on or off is the controller's
    // business if this command fails.
    TARQBiosCommandSend(schedule->enabled != 0 ? BIOS_CMD_AUTO_POWER_ON_ENABLE : BIOS_CMD_AUTO_POWER_ON_DISABLE, 0,
                        nullptr);
    return 0;
}
