#include <string.h>

#include "tarqsdk/conf.h"
#include "tarqsdk/file.h"

// Read once per process: the model does not change while it runs. The
// static is initialised once, and a thread that calls while another reads
// the file waits for that answer instead of seeing one not yet stored.
extern "C" int TARQConfSupportUart2(void) {
    static const int supportUart2 = [] {
        char value[512] = {};
        // Unlike the other flags, only the lower-case word counts.
        return VORNFileGetKeyValue(TARQ_MODEL_CONF_PATH, "supportuart2", value, sizeof value, 0) > 0 &&
                       strcmp(value, "yes") == 0
                   ? 1
                   : 0;
    }();
    return supportUart2;
}
