#include <stdint.h>

#include "tarqsdk/conf.h"

namespace {
// Read once per process: the model does not change while it runs.
struct {
    int32_t done;
    int32_t value;
} gIsDockling = {0, 0};
}  // namespace

extern "C" int TARQConfIsDockling(void) {
    if (!gIsDockling.done) {
        gIsDockling.done = 1;
        gIsDockling.value = TARQConfKeyIsYes("dockling");
    }
    return gIsDockling.value;
}
