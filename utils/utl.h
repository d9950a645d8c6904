/**
 * @file
 * Diagnostics and time utilities.
 *
 *  - a guarded allocator (UTL_malloc, UTL_free) that records every block in a
 *    fixed table and finds overwritten block ends and blocks never given back;
 *  - a diagnostic log (UTL_WriteLog) that appends time-stamped lines to the
 *    file named in UTL_LogFileName, and writes nothing while that is empty;
 *  - the conversion of a calendar time to seconds since 1970 (UTL_CalendarToUnix).
 *
 * Calling order: UTL_Init first, on the thread that starts the process, before
 * other threads use the module; then any number of UTL_malloc, UTL_free,
 * UTL_CheckBlocks and UTL_WriteLog calls from any thread. UTL_Exit runs at
 * process exit (UTL_Init registers it with atexit).
 *
 * Nothing here reports through its result alone except UTL_CheckBlocks: every
 * failure becomes a line of the diagnostic log.
 */
#ifndef TOLVANE_UTILS_UTL_H
#define TOLVANE_UTILS_UTL_H

#include <stdint.h>

#include "utils/extended80.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UTL_MAX_BLOCKS 262144         /**< slots in the allocator table: most live blocks at once */
#define UTL_PROBE_SLOTS 10            /**< slots tried from UTL_NextSlot before a full scan */
#define UTL_END_GUARD_0 0x11          /**< the first of the two bytes directly behind the user bytes */
#define UTL_END_GUARD_1 0x22          /**< the second of them */
#define UTL_END_GUARD_LINE_CAP 10     /**< most "end of block exceeded" lines per process */
#define UTL_LOG_LINE_BOUND 2000       /**< lines are written while UTL_LogLines <= this: 2001 in all */
#define UTL_LOG_MESSAGE_BYTES 1024    /**< formatted message, terminator included */
#define UTL_LOG_FILE_NAME_BYTES 260   /**< UTL_LogFileName, terminator included */

/** Path of the log file. Empty: no file is ever written. A program that wants a
   log fills it before the first line is due; no lock guards it. The name counts
   as set when its first character, as a signed 8-bit value, is above a blank. */
extern char UTL_LogFileName[UTL_LOG_FILE_NAME_BYTES];

/** Source line of the last marker point an operation of this module passed
   (80 before the first). Written atomically; nothing reads it but debuggers. */
extern int32_t UTL_LastSourceLine;

/** Prepares the module; a second call changes nothing. Not safe against two
   first calls at once. */
void UTL_Init(void);

/** size usable bytes (not cleared), aligned to 16, or null: when the table is
   full, memory is out, or size is negative or too large for the bookkeeping.
   tag names the caller's module and is not read. Prepares the module if needed. */
void *UTL_malloc(const char *tag, int32_t size);

/** Gives back a block from UTL_malloc; null does nothing. A damaged end guard is
   logged and the block still given back. A pointer that is not a live block
   gives nothing back: logged when the index word in front of it is no slot
   number at all, silently when it names a slot that does not hold this block. */
void UTL_free(void *pointer);

/** 1 when every live block is intact (or the module is unprepared), 0 when any
   index word or end guard is damaged; each finding is logged. */
int32_t UTL_CheckBlocks(void);

/** The exit report: checks the blocks, logs those never given back, and returns
   the module to the unprepared state. Registered with atexit by UTL_Init. */
void UTL_Exit(void);

/** Appends one line `"HH:MM:SS.t message\r\n"` (UTC) to the log file, if a name is
   set, the module prepared and the line bound not passed. A message longer than
   UTL_LOG_MESSAGE_BYTES - 1 characters is cut there. */
void UTL_WriteLog(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/** Seconds since 1970-01-01 00:00:00 of a calendar date and time of day, through
   the Modified Julian Day: Julian calendar before 1582-10-15, Gregorian from it.
   Nothing is validated; out-of-range fields add their share (day 32 of January
   is 1 February). The whole-number parts are exact; the seconds are added
   last, rounded once to extended precision. */
Extended80 UTL_CalendarToUnix(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                              double seconds);

#ifdef __cplusplus
}
#endif

#endif
