/*
 * Win32 subset for POSIX hosts.
 *
 * Only what the code of this project uses, with Win32's names, types and
 * documented meaning for the cases it relies on. Written from those needs;
 * include it through platform/win32.h, never directly.
 */
#ifndef TOLVANE_PLATFORM_POSIX_WIN32_LAYER_H
#define TOLVANE_PLATFORM_POSIX_WIN32_LAYER_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WINAPI
#define CALLBACK

/* ---- Basic types ------------------------------------------------------ */

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef unsigned int UINT;
typedef char CHAR;
typedef const char *LPCSTR;
typedef char *LPSTR;
typedef void *LPVOID;
typedef void *PVOID;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR DWORD_PTR;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---- Time -------------------------------------------------------------- */

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;

/* The current time in UTC, to the millisecond. */
void WINAPI GetSystemTime(LPSYSTEMTIME time);

/* Suspends the calling thread for at least the given milliseconds. */
void WINAPI Sleep(DWORD milliseconds);

/* ---- Critical sections (non-recursive is all the code needs) ---------- */

typedef struct _CRITICAL_SECTION {
    pthread_mutex_t mutex;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);

/* ---- C runtime differences -------------------------------------------- */

/* The Windows C runtime opens files in text mode unless O_BINARY is given;
   POSIX files have no text mode. */
#ifndef O_BINARY
#define O_BINARY 0
#endif

#ifdef __cplusplus
}
#endif

#endif
