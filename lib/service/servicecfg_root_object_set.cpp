/*
 * Writes a JSON object to the file of one configuration layer of a service, with the path found by
 * layer type, through TARQServiceCfgRootObjectWrite.
 */
#include "internal/report.h"
#include "tarqsdk/service.h"

namespace {
constexpr char kSourceFile[] = "servicecfg_root_object_set";
}

extern "C" int TARQServiceCfgRootObjectSet(const char *szServ, json_object *pObj, SERVICE_CFG_TYPE type) {
    if (szServ == nullptr || pObj == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    char path[4095];
    if (TARQServiceCfgConfigPathGet(type, szServ, path, sizeof path) != 0) return -1;
    return TARQServiceCfgRootObjectWrite(path, pObj);
}
