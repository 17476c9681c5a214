/*
 * Fills the caller's buffer with the path of one configuration layer of a service, taking the
 * layer's path pattern by type and putting the service name into it.
 */
#include <stdio.h>

#include "internal/report.h"
#include "tarqsdk/service.h"

namespace {
constexpr char kSourceFile[] = "servicecfg_config_path_get";
}

extern "C" int TARQServiceCfgConfigPathGet(SERVICE_CFG_TYPE type, const char *szServ, char *szPath, int cbPath) {
    // NOLINTNEXTLINE(modernize-use-nullptr): the condition's text is the logged message
    if (!VORN_CHECK_ARG(((void *)0) != szServ) || !VORN_CHECK_ARG(((void *)0) != szPath) ||
        !VORN_CHECK_ARG(0 < cbPath)) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *format = nullptr;
    switch (type) {
    case SERVICE_CFG_TYPE_BASE:
        format = SERVICE_CFG_BASE_PATH;
        break;
    case SERVICE_CFG_TYPE_OVERRIDE:
        format = SERVICE_CFG_OVERRIDE_PATH;
        break;
    case SERVICE_CFG_TYPE_RUNTIME:
        format = SERVICE_CFG_RUNTIME_PATH;
        break;
    // A type outside the three layers has no path.
    default:
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    // szServ is the only argument given to the pattern, and a positive cbPath lets snprintf always
    // end the text with a NUL.
    snprintf(szPath, size_t(cbPath), format, szServ);
    return 0;
}
