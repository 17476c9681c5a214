/*
 * Loads one configuration layer of a service as a JSON object, choosing the file by the layer
 * type. The base layer must exist, parse as an object and pass validation, or nothing is returned.
 * The override and runtime layers become a new empty object when missing or malformed. One that
 * parses to something other than an object is deleted and gives nothing, as does one that cannot
 * be read or runs out of memory. Each object returned is a new reference that the caller must put.
 */
#include <unistd.h>

#include "internal/report.h"
#include "service/servicecfg_internal.h"
#include "tarqsdk/file.h"
#include "tarqsdk/service.h"

namespace {
constexpr char kSourceFile[] = "servicecfg_root_object_get";

using tarq::service::FileState;
using tarq::service::UniqueJson;

json_object *BaseLayer(const char *service, const char *path) {
    if (!VORNFileExist(path)) {
        VORN_LOG(LOG_ERR, "service config for service [%s] is not exist", service);
        return nullptr;
    }
    json_object *root = nullptr;
    FileState loaded = tarq::service::LoadFile(path, &root);
    // owner puts the parsed value on every early return; root is NULL unless loading succeeded.
    UniqueJson owner(root);
    if (loaded == FileState::Ok && !json_object_is_type(root, json_type_object)) {
        VORN_LOG(LOG_ERR, "Incorrect object format on service [%s]", service);
        return nullptr;
    }
    // ValidateLoaded gets the load's state as well, so a failed load is judged and reported there
    // too.
    if (tarq::service::ValidateLoaded(path, loaded, root) != FileState::Ok) {
        VORN_LOG(LOG_ERR, "Failed to validate service file [%s]", path);
        return nullptr;
    }
    return owner.release();
}

// The override and runtime layers may be missing or broken: they then count
// as empty. One that could not be read at all is not taken for empty, so
// that a write of the layer cannot replace what it holds.
json_object *UpperLayer(const char *service, SERVICE_CFG_TYPE type, const char *path) {
    json_object *root = nullptr;
    // A file that is not there counts as Missing without being opened.
    FileState loaded = VORNFileExist(path) ? tarq::service::LoadFile(path, &root) : FileState::Missing;
    switch (loaded) {
    case FileState::Ok:
        if (json_object_is_type(root, json_type_object)) return root;
        json_object_put(root);
        VORN_LOG(LOG_ERR, "Incorrect object format on service [%s] type [%d] config, remove file [%s]", service,
                 type, path);
        // With the file gone, the next read finds the layer missing, so empty.
        unlink(path);
        return nullptr;
    case FileState::Missing:
    case FileState::Malformed:
        // A malformed layer is kept on disk and reads as empty, so the next write of this layer
        // replaces it.
        root = json_object_new_object();
        if (root == nullptr) {
            VORN_LOG(LOG_ERR, "Failed to create json object for service [%s]", service);
            VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        }
        return root;
    case FileState::Unreadable:
        VORN_LOG(LOG_ERR, "Failed to read service [%s] type [%d] config [%s]", service, type, path);
        VORN_RECORD(VORN_ERR_SYSTEM);
        return nullptr;
    case FileState::NoMemory:
        VORN_LOG(LOG_ERR, "Failed to read service [%s] type [%d] config [%s]", service, type, path);
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return nullptr;
}

}  // namespace

extern "C" json_object *TARQServiceCfgRootObjectGetByType(const char *szServ, SERVICE_CFG_TYPE type) {
    // NOLINTNEXTLINE(modernize-use-nullptr): the condition's text is the logged message
    if (!VORN_CHECK_ARG(((void *)0) != szServ)) {
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char path[4095];
    if (TARQServiceCfgConfigPathGet(type, szServ, path, sizeof path) != 0) {
        VORN_LOG(LOG_ERR, "Fail to get config for service [%s]", szServ);
        return nullptr;
    }
    if (type == SERVICE_CFG_TYPE_BASE) return BaseLayer(szServ, path);
    return UpperLayer(szServ, type, path);
}
