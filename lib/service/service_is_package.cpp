#include <string.h>

#include "internal/report.h"
#include "tarqsdk/service.h"

namespace {
constexpr char kSourceFile[] = "service_is_package";
}

// Only the exact word marks a package; anything else, errors included, does
// not.
extern "C" int TARQServiceIsPackage(const char *szService) {
    // NOLINTNEXTLINE(modernize-use-nullptr): the condition's text is the logged message
    if (!VORN_CHECK_ARG(((void *)0) != szService)) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return 0;
    }
    char value[32] = {};
    return TARQServiceCfgStringValueGet(szService, "is_package", value, sizeof value) == 1 &&
                   strcmp(value, "yes") == 0
               ? 1
               : 0;
}
