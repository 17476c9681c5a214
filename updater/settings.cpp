/*
 * Defines the run's global settings, which staging, recovery and the record read.
 */
#include "updater.h"

// The volume the archives are staged on.
char gszVolumePath[32];
// The patch directory that archives are moved out of.
char gszUpdateDir[256];
char gszLanguage[8];
char gszProgramPath[1024];
int gIsNetInstall;
int gSupportEmmcBoot;
int gIsGroupUpdate;
