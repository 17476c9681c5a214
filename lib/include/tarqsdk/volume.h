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

/* Both keep no state and are safe from several threads. */
/* 1 with info filled when path lies on a volume, 0 when it is no supported
 * volume path (info untouched, nothing recorded), -1 recording
 * VORN_ERR_BAD_PARAMETER for a NULL argument. */
int TARQVolumePathParse(const char *path, VOLUME_PATH_INFO *info);
/* 0 with root filled (the root path cut to fit), or -1: recording
 * VORN_ERR_BAD_PARAMETER for a NULL argument, nothing when path is no
 * recognised volume path. */
int TARQVolumePathRootGet(const char *path, VOLUME_ROOT_INFO *root);

#ifdef __cplusplus
}
#endif

#endif
