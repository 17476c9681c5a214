#include "service/servicecfg_internal.h"
#include "tarqsdk/service.h"

// Top-level keys only: a key of src replaces dst's value under it whole, so
// an object of the higher layer hides the lower layer's object entirely.
extern "C" void ServiceCfgObjectMerge(json_object *src, json_object *dst) {
    if (src == nullptr || dst == nullptr || src == dst || !json_object_is_type(src, json_type_object) ||
        !json_object_is_type(dst, json_type_object)) {
        return;
    }
    for (lh_entry *entry = lh_table_head(json_object_get_object(src)); entry != nullptr;
         entry = lh_entry_next(entry)) {
        const char *key = static_cast<const char *>(lh_entry_k(entry));
        json_object *value = static_cast<json_object *>(lh_entry_v(entry));
        json_object_object_del(dst, key);
        // dst shares the value; a failed add leaves its reference with us.
        if (json_object_object_add(dst, key, json_object_get(value)) != 0) json_object_put(value);
    }
}
