/*
 * Checks a service's base configuration file against a fixed table of key rules. ValidateFile
 * sorts access failures into Missing or Unreadable, and otherwise loads the file and passes the
 * load's outcome to ValidateLoaded. ValidateLoaded records an error code for a failed load; for a
 * good load it walks kRules in order through RowPasses, and the first failing row turns the result
 * into Malformed. TARQServiceCfgValidate maps Ok to 0 and every other state to -1.
 */
#include <errno.h>
#include <stdint.h>
#include <unistd.h>

#include "internal/report.h"
#include "service/servicecfg_internal.h"
#include "tarqsdk/service.h"

namespace {
constexpr char kSourceFile[] = "servicecfg_validate";

// One key that a base file may or must hold: the object it lives in (NULL:
// the top level), its JSON type, and whether it may be left out.
struct SERVICE_CFG_RULE {
    // A null szKey ends kRules.
    const char *szKey;
    // Only one level of nesting: the parent is looked up at the top level of the file.
    const char *szParent;
    // Compared as a json_type, so it holds one of kString, kArray or kObject.
    int32_t type;
    // Nonzero lets a missing key, or a missing parent, pass.
    int32_t optional;
};

constexpr int32_t kString = json_type_string;
constexpr int32_t kArray = json_type_array;
constexpr int32_t kObject = json_type_object;

// Checked in this order; the first row that fails names the failure.
constexpr SERVICE_CFG_RULE kRules[] = {
    {"service_name", nullptr, kString, 1},
    {"ip_sensitive", nullptr, kString, 1},
    {"mtu_sensitive", nullptr, kString, 1},
    {"link_sensitive", nullptr, kString, 1},
    {"hostname_sensitive", nullptr, kString, 1},
    {"user_controllable", nullptr, kString, 1},
    {"support_one_click_enable", nullptr, kString, 1},
    {"auto_start", nullptr, kString, 0},
    {"volume", "required_resource", kArray, 1},
    {"share", "required_resource", kArray, 1},
    {"custom", "required_resource", kArray, 1},
    {"init_job_map", nullptr, kObject, 0},
    {"upstart", "init_job_map", kArray, 0},
    {"sysv", "init_job_map", kArray, 1},
    {"required_tarqservice", nullptr, kArray, 1},
    {"conflict_tarqservice", nullptr, kArray, 1},
    {"firewall_section_map", nullptr, kArray, 1},
    {"status_hook", nullptr, kString, 1},
    {"start_hook", nullptr, kString, 1},
    {"stop_hook", nullptr, kString, 1},
    {"restart_hook", nullptr, kString, 1},
    {"reload_hook", nullptr, kString, 1},
    {"display_name", nullptr, kString, 1},
    {"skip_bootup_check", nullptr, kString, 1},
    {"request_service", nullptr, kArray, 1},
    {"set_start_on_bootup", nullptr, kString, 1},
    {"set_stop_on_bootup", nullptr, kString, 1},
    {nullptr, nullptr, 0, 0},
};

// A missing optional parent or key passes. A required one that is absent fails, as does a
// container that is not an object, a value of the wrong type or an empty array; each failure
// writes a log line. For example, {"upstart","init_job_map",kArray,0} fails when init_job_map
// exists without upstart, or holds "upstart": [].
bool RowPasses(json_object *root, const SERVICE_CFG_RULE &rule) {
    json_object *container = root;
    if (rule.szParent != nullptr && !json_object_object_get_ex(root, rule.szParent, &container)) {
        if (rule.optional) return true;
        VORN_LOG(LOG_ERR, "required object [%s] is not exist", rule.szParent);
        return false;
    }
    // A parent that is there must be an object even when all its keys are
    // optional. The root stands here for a top-level key, and has no name.
    if (!json_object_is_type(container, json_type_object)) {
        VORN_LOG(LOG_ERR, "[%s] is not a json type object", tarq::service::NameOrNull(rule.szParent));
        return false;
    }
    json_object *value = nullptr;
    if (!json_object_object_get_ex(container, rule.szKey, &value)) {
        if (rule.optional) return true;
        VORN_LOG(LOG_ERR, "required key [%s] not exist", rule.szKey);
        return false;
    }
    if (!json_object_is_type(value, static_cast<json_type>(rule.type))) {
        VORN_LOG(LOG_ERR, "[%s] json type is not correct", rule.szKey);
        return false;
    }
    // An optional array that is present must still hold at least one element.
    if (rule.type == kArray && json_object_array_length(value) == 0) {
        VORN_LOG(LOG_ERR, "[%s] json array is empty", rule.szKey);
        return false;
    }
    return true;
}

}  // namespace

namespace tarq::service {

// root is read only when loaded is Ok, so callers pass null with the other states. Those states
// return unchanged after recording their own code.
FileState ValidateLoaded(const char *path, FileState loaded, json_object *root) {
    switch (loaded) {
    case FileState::Ok:
        break;
    case FileState::Missing:
        VORN_RECORD(VORN_ERR_NO_SUCH_FILE);
        return loaded;
    case FileState::Unreadable:
        VORN_RECORD(VORN_ERR_SYSTEM);
        return loaded;
    case FileState::NoMemory:
        VORN_RECORD(VORN_ERR_OUT_OF_MEMORY);
        return loaded;
    case FileState::Malformed:
        VORN_LOG(LOG_ERR, "[%s] is not a json format file.", path);
        VORN_RECORD(VORN_ERR_BAD_FORMAT);
        return loaded;
    }
    // Stops at the first failing row, so the log names only that key.
    for (const SERVICE_CFG_RULE *rule = kRules; rule->szKey != nullptr; ++rule) {
        if (!RowPasses(root, *rule)) {
            VORN_LOG(LOG_ERR, "[%s] CheckFromat failed", path);
            VORN_RECORD(VORN_ERR_BAD_FORMAT);
            return FileState::Malformed;
        }
    }
    return FileState::Ok;
}

FileState ValidateFile(const char *path) {
    if (access(path, R_OK) != 0) {
        // ENOENT and ENOTDIR both mean nothing is at the path. Any other access error, such as
        // EACCES, counts as Unreadable.
        if (errno == ENOENT || errno == ENOTDIR) return ValidateLoaded(path, FileState::Missing, nullptr);
        return ValidateLoaded(path, FileState::Unreadable, nullptr);
    }
    json_object *root = nullptr;
    FileState loaded = LoadFile(path, &root);
    // Takes whatever LoadFile left in root, so the tree is freed once validation returns.
    UniqueJson owner(root);
    return ValidateLoaded(path, loaded, root);
}

}  // namespace tarq::service

extern "C" int TARQServiceCfgValidate(const char *path) {
    if (path == nullptr) {
        VORN_LOG(LOG_ERR, "Bad Parameters.");
        VORN_RECORD(VORN_ERR_BAD_PARAMETER);
        return -1;
    }
    return tarq::service::ValidateFile(path) == tarq::service::FileState::Ok ? 0 : -1;
}
