/*
 * Adds each string element of the array under a key of a JSON object to a caller's list, skipping
 * elements that are not strings and strings the list already holds.
 */
#include "internal/report.h"
#include "service/servicecfg_internal.h"
#include "tarqsdk/list.h"
#include "tarqsdk/service.h"

namespace {
constexpr char kSourceFile[] = "servicecfg_list_get_from_array";
}

extern "C" int TARQServiceCfgListGetFromArray(json_object *container, const char *key, VORN_LIST **list) {
    if (container == nullptr || key == nullptr || list == nullptr || *list == nullptr) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    json_object *array = nullptr;
    // A missing key, or a value that is not an array, gives no items and is not an error.
    if (!json_object_object_get_ex(container, key, &array) || !json_object_is_type(array, json_type_array)) {
        return 0;
    }
    const size_t length = json_object_array_length(array);
    for (size_t i = 0; i < length; ++i) {
        json_object *element = json_object_array_get_idx(array, i);
        if (!json_object_is_type(element, json_type_string)) continue;
        const char *text = json_object_get_string(element);
        if (VORNListFind(*list, text) >= 0) continue;
        // An item that cannot be added is left out; the others still are.
        VORNListAppend(list, text);
    }
    // The count covers every item in the list, including items there before the call.
    return (*list)->count;
}
