/* Service configuration: the JSON files that describe each service, in three
 * layers (base, override, runtime), their merged view, validation of base
 * files, and the resource lists and values read from and written to them.
 *
 * Every json_object handed out belongs to the caller, who releases it with
 * json_object_put (json-c); one passed in stays the caller's. Messages go to
 * syslog.
 *
 * Threads: every function is safe from several threads, as long as one
 * json_object is not handed to two threads at once (json-c's objects are
 * not locked; the merge takes references to src's values, so src and dst
 * are both in use). Nothing is kept in memory between calls: the files are
 * the state, shared by every process, and nothing locks them. A write
 * replaces its file by a rename, so a reader sees the old or the new file
 * whole; of two writers of one layer at once the later rename wins, and a
 * read-modify-write such as TARQServiceCfgConfigInfoSet may lose another's
 * change. The enumeration moves invalid base files while others may read
 * them. */
#ifndef TARQSDK_SERVICE_H
#define TARQSDK_SERVICE_H

#include <stdint.h>

#include "tarqsdk/list.h"

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;

/* The layer of a service's configuration; any other value is refused. */
typedef int SERVICE_CFG_TYPE;
enum {
    SERVICE_CFG_TYPE_BASE = 0,
    SERVICE_CFG_TYPE_OVERRIDE = 1,
    SERVICE_CFG_TYPE_RUNTIME = 2
};

#define SERVICE_CFG_BASE_PATH       "/usr/tarq/etc/tarqservice.d/%s.cfg"
#define SERVICE_CFG_OVERRIDE_PATH   "/usr/tarq/etc/tarqservice.override/%s.cfg"
#define SERVICE_CFG_RUNTIME_PATH    "/run/tarqservice/service/%s.cfg"
#define SERVICE_CFG_BASE_DIR        "/usr/tarq/etc/tarqservice.d"
/* Where enumeration moves base files that are not valid configurations. */
#define SERVICE_CFG_ERROR_DIR       "/usr/tarq/etc/tarqservice.d/error"

/* Resource lists, one bit each; a key argument names exactly one of them. */
#define SERVICE_CFG_KEY_VOLUME                0x1
#define SERVICE_CFG_KEY_SHARE                 0x2
#define SERVICE_CFG_KEY_UPSTART               0x4
#define SERVICE_CFG_KEY_SYSV                  0x8
#define SERVICE_CFG_KEY_REQUIRED_TARQSERVICE  0x10
#define SERVICE_CFG_KEY_CONFLICT_TARQSERVICE  0x20
#define SERVICE_CFG_KEY_FIREWALL_SECTION_MAP  0x40
#define SERVICE_CFG_KEY_CUSTOM                0x80
#define SERVICE_CFG_KEY_REQUEST_SERVICE       0x100

/* One resource list: its bit, its array, the object that holds the array
 * (NULL: the top level) and the layer a write of it goes to. The table ends
 * with a row whose szName is NULL. */
typedef struct _SERVICE_CFG_KEY {
    int32_t key;
    const char *szName;
    const char *szParent;
    SERVICE_CFG_TYPE type;
} SERVICE_CFG_KEY;

/* NOLINTBEGIN(readability-inconsistent-declaration-parameter-name): the
   definitions keep the names that their logged argument checks print. */
/* Every function below but the merge and the key table records
 * VORN_ERR_BAD_PARAMETER for a NULL argument (other than those said to be
 * optional), a size not above 0 or a type outside SERVICE_CFG_TYPE. */

/* Writes the layer file's path for service, cut to size: 0, or -1. */
int TARQServiceCfgConfigPathGet(SERVICE_CFG_TYPE type, const char *service, char *buf, int size);
/* The root object of one layer, or NULL. The base layer fails when its file
 * is missing or not an object (logged, nothing recorded) or does not pass
 * validation (codes as TARQServiceCfgValidate). A missing or unparsable
 * override or runtime file gives an empty object; one whose root is not an
 * object is deleted and gives NULL (nothing recorded); one that cannot be
 * read gives NULL recording VORN_ERR_SYSTEM. VORN_ERR_OUT_OF_MEMORY where
 * memory runs out. */
struct json_object *TARQServiceCfgRootObjectGetByType(const char *service, SERVICE_CFG_TYPE type);
/* The base layer with the override and then the runtime layer laid over it
 * (a layer that fails is left out), or NULL when the base layer fails. */
struct json_object *TARQServiceCfgRootObjectGet(const char *service);
/* Lays src's top-level keys over dst's; dst takes references to src's
 * values. Does nothing unless both are distinct objects; records nothing. */
void ServiceCfgObjectMerge(struct json_object *src, struct json_object *dst);
/* Writes obj as pretty-printed JSON, mode 0644, to path through a file
 * beside it renamed over it, making the directory when missing: 0, or -1
 * recording VORN_ERR_OPEN_FAILED (no temporary file), VORN_ERR_WRITE_FAILED
 * or VORN_ERR_RENAME_FAILED; a directory that cannot be made leaves
 * TARQFSMkdirP's code, a failed chmod records nothing. The file is then as
 * it was. TARQServiceCfgRootObjectSet writes to the layer file of service. */
int TARQServiceCfgRootObjectWrite(const char *path, struct json_object *obj);
int TARQServiceCfgRootObjectSet(const char *service, struct json_object *obj, SERVICE_CFG_TYPE type);
/* NOLINTEND(readability-inconsistent-declaration-parameter-name) */
/* The rules a base file (SERVICE_CFG_BASE_PATH) must meet, checked on every
 * read of the base layer and by the enumeration:
 * - a regular file (links followed) that can be read, holding one JSON
 *   value whose root is an object (the first value counts; what follows it
 *   is not read);
 * - required: "auto_start", a string; "init_job_map", an object, holding
 *   "upstart", an array;
 * - optional, but of this type when present: the strings "service_name",
 *   "ip_sensitive", "mtu_sensitive", "link_sensitive",
 *   "hostname_sensitive", "user_controllable", "support_one_click_enable",
 *   "status_hook", "start_hook", "stop_hook", "restart_hook",
 *   "reload_hook", "display_name", "skip_bootup_check",
 *   "set_start_on_bootup", "set_stop_on_bootup"; the arrays
 *   "required_tarqservice", "conflict_tarqservice", "firewall_section_map",
 *   "request_service", "sysv" (in "init_job_map"), and "volume", "share",
 *   "custom" in "required_resource", which, when present, must be an
 *   object;
 * - every array the rules name, when present, holds at least one element
 *   (of any type);
 * - keys the rules do not name are allowed and kept.
 * Override and runtime files need only be objects. Example of the smallest
 * valid base file:
 *     { "auto_start": "yes", "init_job_map": { "upstart": [ "svc" ] } }
 * The first rule that fails is logged. An enumeration moves a base file
 * that fails into SERVICE_CFG_ERROR_DIR under its own name.
 *
 * 0 when path is a valid base configuration, or -1 recording
 * VORN_ERR_NO_SUCH_FILE, VORN_ERR_SYSTEM (cannot be read),
 * VORN_ERR_OUT_OF_MEMORY or VORN_ERR_BAD_FORMAT (not JSON, or a rule
 * fails). */
int TARQServiceCfgValidate(const char *path);
/* Append to the existing list *list the full paths of the valid base files,
 * or the names of their services; a base file that is not valid JSON or
 * fails a rule is moved to SERVICE_CFG_ERROR_DIR. 0, or -1 recording
 * VORN_ERR_OPEN_FAILED (the base directory cannot be read) or
 * VORN_ERR_OUT_OF_MEMORY. *list may be replaced (list.h). */
int TARQServiceCfgEnum(VORN_LIST **list);
int TARQServiceEnum(VORN_LIST **list);

/* The library's static table of resource lists, ended by a row whose szName
 * is NULL; never freed. */
const SERVICE_CFG_KEY *ServiceCfgKeyTableGet(void);
/* Appends the strings of container's array key that *list does not hold yet
 * and returns the list's count afterwards; 0 when key is absent or not an
 * array; -1. *list may be replaced (list.h). */
int TARQServiceCfgListGetFromArray(struct json_object *container, const char *key, VORN_LIST **list);
/* Appends to the existing list *list the items of the resource list key (one
 * SERVICE_CFG_KEY_* bit) of service's merged configuration: 0, or -1 (a key
 * naming no list is refused as a bad parameter; VORN_ERR_BAD_FORMAT when the
 * root or the list's parent is not an object; else the merged read's
 * codes). *list may be replaced. */
int TARQServiceCfgConfigInfoGet(const char *service, int key, VORN_LIST **list);
/* Replaces the resource list key in its layer's file by list's items (NULL
 * or empty: removes it): 0, or -1 (a key naming no list is refused as a
 * bad parameter; VORN_ERR_BAD_FORMAT when the layer's root is not an object;
 * VORN_ERR_OUT_OF_MEMORY; else the codes of the layer's read and write). */
int TARQServiceCfgConfigInfoSet(const char *service, int key, const VORN_LIST *list);
/* Copies the string value of the top-level key of service's merged
 * configuration into buf, cut to size: 1, 0 when the key is absent, -1
 * (also recording VORN_ERR_BAD_FORMAT when the value is no string). */
int TARQServiceCfgStringValueGet(const char *service, const char *key, char *buf, int size);
/* 1 when service's "is_package" is "yes", else 0 (also on any failure, and
 * for a NULL service, recording VORN_ERR_BAD_PARAMETER). */
int TARQServiceIsPackage(const char *service);

#ifdef __cplusplus
}
#endif

#endif
