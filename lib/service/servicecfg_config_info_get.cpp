/*
 * Appends to a caller's list the strings stored under one key in a service's merged configuration,
 * once the key is found to name a table row. Each row with that key is looked up under its parent
 * object, or under the root when it has none. A parent that is not an object fails the whole call.
 * Strings the list already holds are not added again.
 */
#include "internal/report.h"
#include "service/servicecfg_internal.h"
#include "tarqsdk/list.h"
#include "tarqsdk/service.h"

namespace {
constexpr char kSourceFile[] = "servicecfg_config_info_get";

bool NamesRow(int key) {
    for (const SERVICE_CFG_KEY *row = ServiceCfgKeyTableGet(); row->szName != nullptr; ++row) {
        if (row->key == key) return true;
    }
    return false;
}
}  // namespace

extern "C" int TARQServiceCfgConfigInfoGet(const char *service, int key, VORN_LIST **list) {
    // A key is one bit of the table; a combination of bits names no list.
    if (service == nullptr || list == nullptr || *list == nullptr || !NamesRow(key)) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    tarq::service::UniqueJson root(TARQServiceCfgRootObjectGet(service));
    if (!root) return -1;
    if (!json_object_is_type(root.get(), json_type_object)) {
        VORN_RECORD(VORN_ERR_BAD_FORMAT);
        return -1;
    }
    for (const SERVICE_CFG_KEY *row = ServiceCfgKeyTableGet(); row->szName != nullptr; ++row) {
        if (row->key != key) continue;
        json_object *container = root.get();
        // A parent missing from the configuration gives no items for this row and is not an error.
        if (row->szParent != nullptr && !json_object_object_get_ex(root.get(), row->szParent, &container)) {
            continue;
        }
        if (!json_object_is_type(container, json_type_object)) {
            VORN_RECORD(VORN_ERR_BAD_FORMAT);
            return -1;
        }
        if (TARQServiceCfgListGetFromArray(container, row->szName, list) < 0) return -1;
    }
    return 0;
}
