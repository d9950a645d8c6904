/*
 * Module state of the utilities, for the module's own sources and its tests.
 * Not part of the public interface: programs use utils/utl.h.
 *
 * All of it has static storage and is zero at process start (except
 * UTL_LastSourceLine). The words marked "atomic" are shared without a lock and
 * are read and written through utl_load_word / utl_store_word only.
 */
#ifndef TOLVANE_UTILS_UTL_STATE_H
#define TOLVANE_UTILS_UTL_STATE_H

#include <stdint.h>

#include "platform/win32.h"
#include "utils/utl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of the allocator table. block is the address of the block's index
   word (null: the slot is free); the standard allocator's block begins
   front_pad bytes before it, the padding that aligns the user bytes to 16. */
typedef struct UTL_Slot {
    unsigned char *block;
    int32_t size;
    int32_t front_pad;
} UTL_Slot;

/* Allocator (utl_memory.cpp); guarded by UTL_AllocLock unless marked. */
extern UTL_Slot UTL_SlotTable[UTL_MAX_BLOCKS];
extern int32_t UTL_LiveBlocks;
extern int32_t UTL_PeakBlocks;
extern int32_t UTL_NextSlot;        /* 0 to UTL_MAX_BLOCKS */
extern int32_t UTL_EndGuardErrors;  /* never reset */
extern int32_t UTL_InitDone;        /* atomic */
extern CRITICAL_SECTION UTL_AllocLock;

/* Log (utl_log.cpp). */
extern int32_t UTL_LogLines;        /* atomic; never reset */
extern CRITICAL_SECTION UTL_LogLock;

/* Prepares UTL_LogLock the first time only: UTL_Exit never destroys it, and a
   second initialisation of a live lock is undefined on every platform. */
void utl_prepare_log_lock(void);

/* 1 when UTL_LogFileName counts as set: its first character, as a signed
   8-bit value, is above a blank. */
int utl_log_name_is_set(void);

/* "HH:MM:SS.t " of a UTC time into out (at least 12 bytes). */
void utl_format_log_prefix(const SYSTEMTIME *time, char *out);

/* Modified Julian Day of a calendar date (1858-11-17 is 0). */
double utl_modified_julian_day(int32_t year, int32_t month, int32_t day);

#ifdef __cplusplus
}

#include <atomic>

inline int32_t utl_load_word(int32_t &word)
{
    return std::atomic_ref<int32_t>(word).load(std::memory_order_acquire);
}

inline void utl_store_word(int32_t &word, int32_t value)
{
    std::atomic_ref<int32_t>(word).store(value, std::memory_order_release);
}

/* A marker point: records the current source line in UTL_LastSourceLine. */
#define UTL_MARK_LINE() utl_store_word(UTL_LastSourceLine, __LINE__)

#endif

#endif
