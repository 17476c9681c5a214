/* The model's yes/no flags from its configuration file. */
#ifndef TARQSDK_CONF_H
#define TARQSDK_CONF_H

#ifdef __cplusplus
extern "C" {
#endif

#define TARQ_MODEL_CONF_PATH   "/etc.defaults/tarqinfo.conf"
#define TARQ_DUALHEAD_MARKER   "/tmp/.dualhead"
#define TARQ_NOT_DUALHEAD_MARKER "/tmp/.not.dualhead"

/* Threads: all five are safe from several threads. The named flags' answers
 * are the process's, found once: a thread that asks while another's first
 * call still reads the file waits for that answer, and every caller sees
 * the same one. A child forked by one thread while another thread's first
 * call of a flag still reads the file waits for ever if it asks that flag:
 * ask each flag the child needs before forking. */
/* Each answers 1 or 0 and never fails: a missing or unreadable file, an
 * absent key or a NULL key reads as 0. They record nothing of their own;
 * the key=value reader beneath them may leave its code (VORN_ERR_OPEN_FAILED,
 * VORN_ERR_KEY_NOT_FOUND) in the record. */
/* 1 when key's value is "yes" in any letter case. Read on every call. */
int TARQConfKeyIsYes(const char *key);
/* "supportraid", "dockling" ("yes" in any case) and "supportuart2" (only the
 * lower-case "yes"), read on the first call of the process. */
int TARQConfSupportRaid(void);
int TARQConfIsDockling(void);
int TARQConfSupportUart2(void);
/* "support_dual_head", read once since boot: the answer is kept in the
 * marker files TARQ_DUALHEAD_MARKER and TARQ_NOT_DUALHEAD_MARKER, which an
 * earlier answer of any process decides. Only a marker of root's or of the
 * caller's own user counts (any kind of file, a dangling link too), and a
 * file other than a directory only while it has a single name (a hard link
 * may be another user's making); another user's is replaced by the caller's
 * own answer where the caller may, and a second name of the other marker
 * is removed first. A marker made is 0644 whatever the umask. */
int TARQConfSupportDualHead(void);

#ifdef __cplusplus
}
#endif

#endif
