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

/* Threads: every function is safe from several threads on different
 * buffers and cursors. The files are shared with every process and not
 * locked: VORNFileSetKeyValue replaces the file by a rename, so a reader
 * sees the old or the new file whole, but of two writers of one file at
 * once the later rename wins and the other's change is lost. */
/* Copies the trimmed value of key into buf and returns its length plus one
 * (so a present but empty value gives 1). buf NULL with size 0 only measures.
 * 0 recording VORN_ERR_KEY_NOT_FOUND when the key is absent or has no value;
 * -1 recording VORN_ERR_BAD_PARAMETER (NULL path or key, empty key, negative
 * flags, buf NULL with size not 0), VORN_ERR_OPEN_FAILED,
 * VORN_ERR_OUT_OF_MEMORY or VORN_ERR_BUFFER_TOO_SMALL (the value with its
 * NUL needs more than size bytes). buf is written only when the result is
 * above 0. */
int VORNFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags);
/* Sets key to value, formatted by fmt (NULL: VORN_KV_DEFAULT_FORMAT), in
 * place of its first line, dropping later lines of it, or appended; the file
 * is replaced whole by a rename, keeping its owner and mode, or created when
 * missing. In a directory that others may write to ("/tmp") anything at
 * path but a regular file of the caller's user counts as missing and is
 * replaced, never followed. 1, or -1 recording VORN_ERR_BAD_PARAMETER (a
 * NULL argument but fmt, empty key), VORN_ERR_OPEN_FAILED (also for anything
 * but a regular file at path), VORN_ERR_STAT_FAILED, VORN_ERR_OUT_OF_MEMORY,
 * VORN_ERR_WRITE_FAILED (also a read error on the old file) or
 * VORN_ERR_RENAME_FAILED; the file is then as it was. */
int VORNFileSetKeyValue(const char *path, const char *key, const char *value, const char *fmt);
/* 1 when key's value equals expected ignoring case, dflt when the key is
 * absent or has no value, else 0: also when the file cannot be read or the
 * value does not fit 512 bytes (codes as VORNFileGetKeyValue), and for a
 * NULL argument, recording VORN_ERR_BAD_PARAMETER. */
int VORNFileCheckKeyValue(const char *path, const char *key, const char *expected, int dflt);
/* 1 when path is a regular file (links followed), else 0. Records nothing. */
int VORNFileExist(const char *path);
/* Creates path empty unless it is a regular file already (left as it is): 0,
 * or -1, recording VORN_ERR_BAD_PARAMETER for a NULL path and nothing when
 * the file cannot be created (logged). */
int VORNFileTouch(const char *path);
/* Appends to *plist the names in dir of the kinds flags selects that match
 * pattern (VORNFileLineMatch with flags; NULL: every name), and returns the
 * list's count afterwards (items it held before included); a name that
 * cannot be appended is left out. -1 recording VORN_ERR_BAD_PARAMETER (NULL
 * dir, plist or *plist, negative flags) or VORN_ERR_OPEN_FAILED. *plist may
 * be replaced (list.h). */
int VORNFileEnumDir(const char *dir, const char *pattern, VORN_LIST **plist, int flags);
/* 1 when line, not a comment, has key as its key text, else 0 (also when
 * memory runs out, recording nothing). Cuts line in place. A NULL argument
 * gives 0 recording VORN_ERR_BAD_PARAMETER. */
int VORNFileLineKeyMatch(char *line, const char *key);
/* 1 when line, not a comment, holds pattern where flags say, else 0. A
 * refusal gives 0 too: recording VORN_ERR_BAD_PARAMETER (a NULL argument,
 * negative flags), or, with VORN_MATCH_UPPER, VORN_ERR_OUT_OF_MEMORY or a
 * code of VORNUnicodeUTF8StrUpper. */
int VORNFileLineMatch(const char *line, const char *pattern, int flags);
/* The next non-empty token at *cursor, cut in place and advancing *cursor
 * as strsep does; NULL when none is left or for a NULL argument. Records
 * nothing. */
char *VORNStrSep(char **cursor, const char *delims);
/* Writes src without blanks (tab, newline, carriage return, space) at both
 * ends and then without one pair of enclosing double quotes to dst (NULL:
 * src itself), and returns its length; -1 recording VORN_ERR_BAD_PARAMETER
 * for a NULL src or a dst that starts inside src's text after its start. */
int VORNStringTrimSpace(char *src, char *dst);

#ifdef __cplusplus
}
#endif

#endif
