#include <stdint.h>
#include <string.h>

#include "tarqsdk/conf.h"
#include "tarqsdk/file.h"

namespace {
// Read once per process: the model does not change while it runs.
struct {
    int32_t done;
    int32_t value;
} gSupportUart2 = {0, 0};
}  // namespace

extern "C" int TARQConfSupportUart2(void) {
    if (!gSupportUart2.done) {
        gSupportUart2.done = 1;
        char value[512] = {};
        // Unlike the other flags, only the lower-case word counts.
        if (VORNFileGetKeyValue(TARQ_MODEL_CONF_PATH, "supportuart2", value, sizeof value, 0) > 0 &&
            strcmp(value, "yes") == 0) {
            gSupportUart2.value = 1;
        }
    }
    return gSupportUart2.value;
}
