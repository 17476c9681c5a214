/* Service configuration: the JSON files that describe each service, in three
 * layers (base, override, runtime), their merged view, validation of base
 * files, and the resource lists and values read from and written to them.
 *
 * Every json_object handed out belongs to the caller, who releases it with
 * json_object_put (json-c). */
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
int TARQServiceCfgConfigPathGet(SERVICE_CFG_TYPE type, const char *service, char *buf, int size);
struct json_object *TARQServiceCfgRootObjectGetByType(const char *service, SERVICE_CFG_TYPE type);
struct json_object *TARQServiceCfgRootObjectGet(const char *service);
void ServiceCfgObjectMerge(struct json_object *src, struct json_object *dst);
int TARQServiceCfgRootObjectWrite(const char *path, struct json_object *obj);
int TARQServiceCfgRootObjectSet(const char *service, struct json_object *obj, SERVICE_CFG_TYPE type);
/* NOLINTEND(readability-inconsistent-declaration-parameter-name) */
int TARQServiceCfgValidate(const char *path);
int TARQServiceCfgEnum(VORN_LIST **list);
int TARQServiceEnum(VORN_LIST **list);

const SERVICE_CFG_KEY *ServiceCfgKeyTableGet(void);
int TARQServiceCfgListGetFromArray(struct json_object *container, const char *key, VORN_LIST **list);
int TARQServiceCfgConfigInfoGet(const char *service, int key, VORN_LIST **list);
int TARQServiceCfgConfigInfoSet(const char *service, int key, const VORN_LIST *list);
int TARQServiceCfgStringValueGet(const char *service, const char *key, char *buf, int size);
int TARQServiceIsPackage(const char *service);

#ifdef __cplusplus
}
#endif

#endif
