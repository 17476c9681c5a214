/* A program of the appliance built against the installed library only: it
 * calls functions of the library that need no appliance (the string list,
 * the last-error record, ICU's caseless compare and collator, the service
 * configuration's validation and its json-c objects) and fails on any
 * unexpected result. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* As json-c's own pkg-config file has it, so that its flags are the ones
 * that make this compile. */
#include <json.h>

#include "tarqsdk.h"

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "consumer: %s\n", what);
        ++failures;
    }
}

static void list_round_trip(void) {
    VORN_LIST *list = VORNListAlloc(VORN_LIST_MIN_SIZE);
    check(list != NULL, "VORNListAlloc");
    if (list == NULL) return;
    check(VORNListAppend(&list, "volume1") >= 0, "VORNListAppend volume1");
    check(VORNListAppend(&list, "volume2") >= 0, "VORNListAppend volume2");
    check(VORNListPrepend(&list, "usbshare") >= 0, "VORNListPrepend");
    check(list->count == 3, "list count");
    check(VORNListFind(list, "volume2") == 2, "VORNListFind");
    const char *first = VORNListGet(list, 0);
    check(first != NULL && strcmp(first, "usbshare") == 0, "VORNListGet");
    char joined[64];
    int length = VORNListDump2Str(list, ",", joined, (int)sizeof joined);
    check(length == 24 && strcmp(joined, "usbshare,volume1,volume2") == 0, "VORNListDump2Str");
    VORNListFree(list);
}

static void last_error(void) {
    VORNErrorSet(VORN_ERR_EXISTS, "consumer", 42);
    check(VORNErrorCodeGet() == VORN_ERR_EXISTS, "VORNErrorCodeGet after VORNErrorSet");
    check(strcmp(VORNErrorFileGet(), "consumer") == 0, "VORNErrorFileGet");
    check(VORNErrorLineGet() == 42, "VORNErrorLineGet");
    char small[4];
    VORN_LIST *list = VORNListAlloc(VORN_LIST_MIN_SIZE);
    check(list != NULL && VORNListAppend(&list, "longer than four") >= 0, "list for the refusal");
    check(VORNListDump2Str(list, ",", small, (int)sizeof small) == -1, "VORNListDump2Str refuses a short buffer");
    check(VORNErrorCodeGet() == VORN_ERR_STRING_TOO_LONG, "last error after the refusal");
    VORNListFree(list);
}

static void caseless_compare(void) {
    check(VORNUnicodeUTF8StrCaseCmp("\xc3\xa4rger", "\xc3\x84RGER") == 0, "caseless compare of equal words");
    check(VORNUnicodeUTF8StrCaseCmp("alpha", "Beta") == -1, "caseless compare orders");
}

/* The collator is ICU's type, and the caller orders with ICU's own calls, so
 * a program of the library's links ICU itself. */
static void collator_with_icu(void) {
    UCollator *collator = VORNUnicodeOpenCollator();
    check(collator != NULL, "VORNUnicodeOpenCollator");
    if (collator == NULL) return;
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult order = ucol_strcollUTF8(collator, "alpha", -1, "Beta", -1, &status);
    check(U_SUCCESS(status) && order == UCOL_LESS, "ICU's ucol_strcollUTF8 with the library's collator");
}

static void validate_config(void) {
    char path[] = "/tmp/tarqsdk-consumer-XXXXXX";
    int fd = mkstemp(path);
    check(fd >= 0, "mkstemp");
    if (fd < 0) return;
    static const char config[] = "{\"auto_start\": \"yes\", \"init_job_map\": {\"upstart\": [\"web\"]}}";
    check(write(fd, config, sizeof config - 1) == (ssize_t)(sizeof config - 1), "write config");
    close(fd);
    check(TARQServiceCfgValidate(path) == 0, "a valid service configuration");
    unlink(path);
    check(TARQServiceCfgValidate(path) == -1, "a missing service configuration");
    check(VORNErrorCodeGet() == VORN_ERR_NO_SUCH_FILE, "last error of a missing configuration");
}

/* The service functions take and hand out json-c's objects, which the
 * caller reads and releases with json-c's own calls. */
static void service_objects_with_json_c(void) {
    char dir[] = "/tmp/tarqsdk-consumer-XXXXXX";
    if (mkdtemp(dir) == NULL) {
        check(0, "mkdtemp");
        return;
    }
    char path[sizeof dir + 16];
    snprintf(path, sizeof path, "%s/web.cfg", dir);

    json_object *written =
        json_tokener_parse("{\"auto_start\": \"yes\", \"init_job_map\": {\"upstart\": [\"web\", \"web\", \"ftp\"]}}");
    check(written != NULL, "json_tokener_parse");
    if (written == NULL) {
        rmdir(dir);
        return;
    }
    check(TARQServiceCfgRootObjectWrite(path, written) == 0, "TARQServiceCfgRootObjectWrite");
    check(TARQServiceCfgValidate(path) == 0, "the written configuration is valid");

    json_object *read = json_object_from_file(path);
    check(read != NULL && json_object_equal(read, written), "the written configuration reads back equal");
    json_object *jobs = NULL;
    check(read != NULL && json_object_object_get_ex(read, "init_job_map", &jobs), "init_job_map read back");
    VORN_LIST *list = VORNListAlloc(VORN_LIST_MIN_SIZE);
    check(list != NULL, "VORNListAlloc for the jobs");
    if (list != NULL && jobs != NULL) {
        check(TARQServiceCfgListGetFromArray(jobs, "upstart", &list) == 2, "TARQServiceCfgListGetFromArray");
        check(VORNListFind(list, "ftp") == 1, "the jobs' list");
    }
    VORNListFree(list);

    json_object *override = json_tokener_parse("{\"auto_start\": \"no\"}");
    check(override != NULL, "json_tokener_parse of the override");
    ServiceCfgObjectMerge(override, written);
    json_object *start = NULL;
    check(json_object_object_get_ex(written, "auto_start", &start) && strcmp(json_object_get_string(start), "no") == 0,
          "ServiceCfgObjectMerge");
    json_object_put(override);
    json_object_put(read);
    json_object_put(written);

    /* A service this machine does not have: no object, and nothing to release. */
    json_object *absent = TARQServiceCfgRootObjectGet("tarqsdk-consumer-absent");
    check(absent == NULL, "TARQServiceCfgRootObjectGet of a service without a configuration");
    json_object_put(absent);

    unlink(path);
    rmdir(dir);
}

int main(void) {
    list_round_trip();
    last_error();
    caseless_compare();
    collator_with_icu();
    validate_config();
    service_objects_with_json_c();
    if (failures != 0) return EXIT_FAILURE;
    puts("consumer: ok");
    return EXIT_SUCCESS;
}
