#include "internal/report.h"
#include "service/servicecfg_internal.h"
#include "tarqsdk/list.h"
#include "tarqsdk/service.h"

namespace {
constexpr char kSourceFile[] = "servicecfg_config_info_set";

using tarq::service::UniqueJson;

const SERVICE_CFG_KEY *RowOf(int key) {
    for (const SERVICE_CFG_KEY *row = ServiceCfgKeyTableGet(); row->szName != nullptr; ++row) {
        if (row->key == key) return row;
    }
    return nullptr;
}

// The object under the row's parent key, made anew (and put in place of
// whatever else stood there) when the layer has none.
json_object *ContainerOf(json_object *root, const SERVICE_CFG_KEY &row) {
    if (row.szParent == nullptr) return root;
    json_object *parent = nullptr;
    if (json_object_object_get_ex(root, row.szParent, &parent) && json_object_is_type(parent, json_type_object)) {
        return parent;
    }
    json_object_object_del(root, row.szParent);
    parent = json_object_new_object();
    if (parent == nullptr) return nullptr;
    if (json_object_object_add(root, row.szParent, parent) != 0) {
        json_object_put(parent);
        return nullptr;
    }
    return parent;
}

// A new array of new strings holding the list's items in their order.
json_object *ArrayOf(const VORN_LIST *list) {
    UniqueJson array(json_object_new_array());
    if (!array) return nullptr;
    for (int i = 0; i < list->count; ++i) {
        const char *item = VORNListGet(list, i);
        json_object *text = json_object_new_string(item != nullptr ? item : "");
        if (text == nullptr) return nullptr;
        if (json_object_array_add(array.get(), text) != 0) {
            json_object_put(text);
            return nullptr;
        }
    }
    return array.release();
}

}  // namespace

extern "C" int TARQServiceCfgConfigInfoSet(const char *service, int key, const VORN_LIST *list) {
    const SERVICE_CFG_KEY *row = service != nullptr ? RowOf(key) : nullptr;
    if (row == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    // The layer the list belongs to, by itself: the merged view would write
    // the lower layers' values into it.
    UniqueJson root(TARQServiceCfgRootObjectGetByType(service, row->type));
    if (!root) {
        VORN_LOG(LOG_ERR, "Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        VORN_RECORD(VORN_ERR_BAD_FORMAT);
        return -1;
    }
    json_object *container = ContainerOf(root.get(), *row);
    if (container == nullptr) {
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // An empty list leaves the key out of this layer, so that the value of
    // a lower layer shows again in the merged view.
    json_object_object_del(container, row->szName);
    if (list != nullptr && list->count > 0) {
        json_object *array = ArrayOf(list);
        if (array == nullptr) {
            VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (json_object_object_add(container, row->szName, array) != 0) {
            json_object_put(array);
            VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    return TARQServiceCfgRootObjectSet(service, root.get(), row->type) == 0 ? 0 : -1;
}
