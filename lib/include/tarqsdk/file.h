/* Key=value files and the small file and text helpers beneath them. */
#ifndef TARQSDK_FILE_H
#define TARQSDK_FILE_H

#include "tarqsdk/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* VORNFileGetKeyValue: the last matching line wins instead of the first. */
#define VORN_KV_LAST_MATCH      0x1
/* VORNFileLineMatch: where the pattern must stand, and case folding. */
#define VORN_MATCH_PREFIX       0x2
#define VORN_MATCH_SUFFIX       0x4
#define VORN_MATCH_UPPER        0x400
/* VORNFileEnumDir: which entries to take (neither bit: both kinds). */
#define VORN_ENUM_DIRS          0x40
#define VORN_ENUM_FILES         0x80

#define VORN_KV_DEFAULT_FORMAT  "%s=%s\n"

int VORNFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags);
int VORNFileSetKeyValue(const char *path, const char *key, const char *value, const char *fmt);
int VORNFileCheckKeyValue(const char *path, const char *key, const char *expected, int dflt);
int VORNFileExist(const char *path);
int VORNFileTouch(const char *path);
int VORNFileEnumDir(const char *dir, const char *pattern, VORN_LIST **plist, int flags);
int VORNFileLineKeyMatch(char *line, const char *key);
int VORNFileLineMatch(const char *line, const char *pattern, int flags);
char *VORNStrSep(char **cursor, const char *delims);
int VORNStringTrimSpace(char *src, char *dst);

#ifdef __cplusplus
}
#endif

#endif
