/*
 * Copies one top-level string of a service's configuration root into the caller's buffer and
 * returns 1. It returns 0 when the key is absent, and -1 for a bad argument, a missing root or a
 * value of another type.
 */
#include <stdio.h>

#include "internal/report.h"
#include "service/servicecfg_internal.h"
#include "tarqsdk/service.h"

namespace {
constexpr char kSourceFile[] = "servicecfg_string_value_get";
}

extern "C" int TARQServiceCfgStringValueGet(const char *service, const char *key, char *buf, int size) {
    if (service == nullptr || key == nullptr || buf == nullptr || size <= 0) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    tarq::service::UniqueJson root(TARQServiceCfgRootObjectGet(service));
    if (!root) return -1;
    json_object *value = nullptr;
    if (!json_object_object_get_ex(root.get(), key, &value)) return 0;
    if (!json_object_is_type(value, json_type_string)) {
        VORN_RECORD(VORN_ERR_BAD_FORMAT);
        return -1;
    }
    // A longer value is cut to size - 1 bytes, yet the call still returns 1.
    snprintf(buf, size_t(size), "%s", json_object_get_string(value));
    return 1;
}
