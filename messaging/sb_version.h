/**
 * @file sb_version.h
 * @brief The library's version, asked at run time.
 *
 * A program, or a binding in another language, that loads the shared
 * library (libtolvane.so.0, tolvane.dll) asks it which release it is, say
 * to refuse one older than the records it describes. The static libraries
 * answer the same. Both functions use the C calling convention (SB_CDECL),
 * may be called from any thread at any time, and need nothing opened first.
 */
#ifndef TOLVANE_MESSAGING_SB_VERSION_H
#define TOLVANE_MESSAGING_SB_VERSION_H

#include <stdint.h>

#include "messaging/sb_callback.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The release as "MAJOR.MINOR.PATCH" (for instance "0.9.0"): a constant
    string of static storage, never null, never to be freed. */
const char *SB_CDECL SB_GetVersion(void);

/** The same release as one number, MAJOR * 10000 + MINOR * 100 + PATCH
    (0.9.0 is 900), for comparing with <, >=. */
int32_t SB_CDECL SB_GetVersionNumber(void);

#ifdef __cplusplus
}
#endif

#endif
