/* The platform support library: include this one header and link libtarqsdk. */
#ifndef TARQSDK_H
#define TARQSDK_H

#include "tarqsdk/error.h"
#include "tarqsdk/list.h"
#include "tarqsdk/unicode.h"
#include "tarqsdk/file.h"
#include "tarqsdk/conf.h"
#include "tarqsdk/lock.h"
#include "tarqsdk/credentials.h"
#include "tarqsdk/proc.h"
#include "tarqsdk/fs.h"
#include "tarqsdk/volume.h"
#include "tarqsdk/mtd.h"
#include "tarqsdk/boot.h"
#include "tarqsdk/checksum.h"
#include "tarqsdk/system.h"
#include "tarqsdk/service.h"
#include "tarqsdk/external.h"

#endif
