/* Volume paths: which kind and number of volume a path lies on. */
#ifndef TARQSDK_VOLUME_H
#define TARQSDK_VOLUME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum _VOLUME_TYPE {
    VOLUME_TYPE_INTERNAL = 1,  /* "/volume" */
    VOLUME_TYPE_X = 2,         /* "/volumeX" */
    VOLUME_TYPE_USB = 4,       /* "/volumeUSB" */
    VOLUME_TYPE_SATA = 8,      /* "/volumeSATA" */
    VOLUME_TYPE_GLUSTER = 64   /* "/volumeGluster" */
} VOLUME_TYPE;

typedef struct _VOLUME_PATH_INFO {
    int32_t number;
    int32_t type;  /* a VOLUME_TYPE */
} VOLUME_PATH_INFO;

typedef struct _VOLUME_ROOT_INFO {
    char root[128];
    int32_t type;  /* a VOLUME_TYPE */
} VOLUME_ROOT_INFO;

int TARQVolumePathParse(const char *path, VOLUME_PATH_INFO *info);
int TARQVolumePathRootGet(const char *path, VOLUME_ROOT_INFO *root);

#ifdef __cplusplus
}
#endif

#endif
