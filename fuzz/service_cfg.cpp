// The service configuration: validation of a base file, the merge of a
// higher layer into a lower one, the resource lists read from the merged
// view, and the write of it.
//
// Input: the lower layer's file, a NUL, the higher layer's file. The layers'
// own paths are fixed ("/usr/tarq/etc/...", "/run/..."); what reads and
// merges them takes a path or a parsed value, and gets one here.
#include <stdint.h>

#include <json-c/json.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/private_root.h"
#include "tarqsdk/list.h"
#include "tarqsdk/service.h"

namespace {

std::string gDir;

struct JsonPut {
    void operator()(json_object *value) const { json_object_put(value); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

// The first JSON value of the text, as the library's file reader takes it.
Json Parse(std::string_view text) {
    json_tokener *tokener = json_tokener_new();
    if (tokener == nullptr) return nullptr;
    json_object *value = json_tokener_parse_ex(tokener, text.data(), int(text.size()));
    bool ok = json_tokener_get_error(tokener) == json_tokener_success;
    json_tokener_free(tokener);
    if (!ok) {
        json_object_put(value);
        return nullptr;
    }
    return Json(value);
}

void ReadResourceLists(json_object *merged) {
    for (const SERVICE_CFG_KEY *key = ServiceCfgKeyTableGet(); key->szName != nullptr; ++key) {
        json_object *container = merged;
        if (key->szParent != nullptr && !json_object_object_get_ex(merged, key->szParent, &container)) continue;
        if (!json_object_is_type(container, json_type_object)) continue;
        VORN_LIST *list = VORNListAlloc(0);
        FUZZ_CHECK(list != nullptr);
        int count = TARQServiceCfgListGetFromArray(container, key->szName, &list);
        FUZZ_CHECK(count == list->count);
        // Each text is listed once. The empty text is left out: the list
        // takes the first one stored at its block's end for a gap slot,
        // which its search passes over.
        for (int i = 0; i < list->count; ++i) {
            if (list->items[i][0] != '\0') FUZZ_CHECK(VORNListFind(list, list->items[i]) == i);
        }
        VORNListFree(list);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::EnterPrivateRoot(*argc, *argv);
    gDir = fuzz::ScratchDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    auto [lower, higher] = fuzz::SplitAt(input, '\0');

    const std::string base = gDir + "/base.cfg";
    fuzz::WriteFile(base, lower);
    int valid = TARQServiceCfgValidate(base.c_str());
    FUZZ_CHECK(valid == 0 || valid == -1);

    Json dst = Parse(lower);
    Json src = Parse(higher);
    if (!dst || !src) return 0;
    const bool objects =
        json_object_is_type(src.get(), json_type_object) && json_object_is_type(dst.get(), json_type_object);
    // The lower layer's own keys, which the merge must leave as they were.
    std::vector<std::pair<std::string, json_object *>> kept;
    if (objects) {
        json_object_object_foreach(dst.get(), key, value) {
            if (!json_object_object_get_ex(src.get(), key, nullptr)) kept.emplace_back(key, value);
        }
    }
    ServiceCfgObjectMerge(src.get(), dst.get());
    if (objects) {
        // Every top-level key of the higher layer now holds its value there.
        json_object_object_foreach(src.get(), key, value) {
            json_object *merged = nullptr;
            FUZZ_CHECK(json_object_object_get_ex(dst.get(), key, &merged) && merged == value);
        }
        for (const auto &[key, value] : kept) {
            json_object *still = nullptr;
            FUZZ_CHECK(json_object_object_get_ex(dst.get(), key.c_str(), &still) && still == value);
        }
        FUZZ_CHECK(json_object_object_length(dst.get()) ==
                   int(kept.size()) + json_object_object_length(src.get()));
        ReadResourceLists(dst.get());
    }

    const std::string written = gDir + "/merged/service.cfg";
    FUZZ_CHECK(TARQServiceCfgRootObjectWrite(written.c_str(), dst.get()) == 0);
    TARQServiceCfgValidate(written.c_str());
    return 0;
}
