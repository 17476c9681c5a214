#include <strings.h>

#include "tarqsdk/conf.h"
#include "tarqsdk/file.h"

extern "C" int TARQConfKeyIsYes(const char *key) {
    if (key == nullptr) return 0;
    // Room for "yes" in any case and no more: a longer value does not fit
    // and so never reads as yes.
    char value[5] = {};
    if (VORNFileGetKeyValue(TARQ_MODEL_CONF_PATH, key, value, sizeof value, 0) < 0) return 0;
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}
