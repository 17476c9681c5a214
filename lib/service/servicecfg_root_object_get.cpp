#include "internal/report.h"
#include "service/servicecfg_internal.h"
#include "tarqsdk/service.h"

namespace {
constexpr char kSourceFile[] = "servicecfg_root_object_get";
}

extern "C" json_object *TARQServiceCfgRootObjectGet(const char *szServ) {
    // NOLINTNEXTLINE(modernize-use-nullptr): the condition's text is the logged message
    if (!VORN_CHECK_ARG(((void *)0) != szServ)) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // Without a valid base file there is no service; its other layers are
    // not even read.
    tarq::service::UniqueJson root(TARQServiceCfgRootObjectGetByType(szServ, SERVICE_CFG_TYPE_BASE));
    if (!root) return nullptr;
    // A broken higher layer is left out of the view; the merge keeps its
    // own references to the values it takes over.
    for (SERVICE_CFG_TYPE type : {SERVICE_CFG_TYPE_OVERRIDE, SERVICE_CFG_TYPE_RUNTIME}) {
        tarq::service::UniqueJson layer(TARQServiceCfgRootObjectGetByType(szServ, type));
        if (layer) ServiceCfgObjectMerge(layer.get(), root.get());
    }
    return root.release();
}
