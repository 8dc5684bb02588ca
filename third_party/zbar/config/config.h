/* zbar's build configuration for this project: the image scanner with its
 * linear and QR Code decoders, and nothing of video, windows or processors.
 * zbar tests the ENABLE_ values with "== 1", so each is defined 0 or 1. */
#ifndef LORVANE_ZBAR_CONFIG_H
#define LORVANE_ZBAR_CONFIG_H

#define ENABLE_EAN 1
#define ENABLE_CODE128 1
#define ENABLE_CODE93 1
#define ENABLE_CODE39 1
#define ENABLE_CODABAR 1
#define ENABLE_I25 1
#define ENABLE_DATABAR 1
#define ENABLE_QRCODE 1
#define ENABLE_PDF417 0
#define ENABLE_SQCODE 0

#define ZBAR_VERSION_MAJOR 0
#define ZBAR_VERSION_MINOR 23
#define ZBAR_VERSION_PATCH 92
#define LIB_VERSION_MAJOR 0
#define LIB_VERSION_MINOR 3
#define LIB_VERSION_REVISION 0

#define HAVE_ERRNO_H 1
#define HAVE_FEATURES_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_STDLIB_H 1
#define HAVE_SYS_TIME_H 1
#define HAVE_UNISTD_H 1
/* Reference counts are guarded by a pthread mutex. */
#define HAVE_LIBPTHREAD 1

#endif
