#include <stdint.h>

#include "tarqsdk/conf.h"

namespace {
// Read once per process: the model does not change while it runs.
struct {
    int32_t done;
    int32_t value;
} gSupportRaid = {0, 0};
}  // namespace

extern "C" int TARQConfSupportRaid(void) {
    if (!gSupportRaid.done) {
        gSupportRaid.done = 1;
        gSupportRaid.value = TARQConfKeyIsYes("supportraid");
    }
    return gSupportRaid.value;
}
