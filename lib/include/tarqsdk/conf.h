/* The model's yes/no flags from its configuration file. */
#ifndef TARQSDK_CONF_H
#define TARQSDK_CONF_H

#ifdef __cplusplus
extern "C" {
#endif

#define TARQ_MODEL_CONF_PATH   "/etc.defaults/tarqinfo.conf"
#define TARQ_DUALHEAD_MARKER   "/tmp/.dualhead"
#define TARQ_NOT_DUALHEAD_MARKER "/tmp/.not.dualhead"

int TARQConfKeyIsYes(const char *key);
int TARQConfSupportRaid(void);
int TARQConfIsDockling(void);
int TARQConfSupportUart2(void);
int TARQConfSupportDualHead(void);

#ifdef __cplusplus
}
#endif

#endif
