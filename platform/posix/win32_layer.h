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
typedef DWORD_PTR *PDWORD_PTR;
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

/* Milliseconds since an arbitrary start, wrapping at 2^32. */
DWORD WINAPI GetTickCount(void);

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

/* ---- Handles and records of the window manager ---------------------- */

typedef struct HWND__ *HWND;
typedef struct HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HICON__ *HICON;
typedef HICON HCURSOR;
typedef struct HBRUSH__ *HBRUSH;
typedef struct HMENU__ *HMENU;
typedef struct HDC__ *HDC;
typedef WORD ATOM;

typedef LRESULT(CALLBACK *WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void(CALLBACK *TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG;

typedef struct tagWNDCLASSEXA {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
    HICON hIconSm;
} WNDCLASSEXA;

typedef struct tagCREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTA;

typedef struct tagCOPYDATASTRUCT {
    ULONG_PTR dwData;
    DWORD cbData;
    PVOID lpData;
} COPYDATASTRUCT, *PCOPYDATASTRUCT;

#ifdef __cplusplus
#define MAKEINTRESOURCEA(id) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(id))))
#else
#define MAKEINTRESOURCEA(id) ((LPSTR)(ULONG_PTR)(WORD)(id))
#endif
#define IDI_APPLICATION MAKEINTRESOURCEA(32512)
#define IDC_ARROW MAKEINTRESOURCEA(32512)

/* ---- Messages ------------------------------------------------------------ */

#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_COPYDATA 0x004A
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_TIMER 0x0113
#define WM_USER 0x0400

/* ---- Styles and show commands ------------------------------------------- */

#define CS_DBLCLKS 0x0008

#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_VISIBLE 0x10000000L
#define WS_CAPTION 0x00C00000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_OVERLAPPEDWINDOW (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define CW_USEDEFAULT ((int)0x80000000)

#define SW_HIDE 0
#define SW_SHOW 5
#define SW_SHOWDEFAULT 10

#define COLOR_SCROLLBAR 0
#define COLOR_WINDOW 5

/* ---- Virtual-key codes (letters and digits are their upper-case ASCII) -- */

#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SPACE 0x20

/* ---- Window manager ------------------------------------------------------ */

/* Classes live in this process. Class names of up to LAYER_MAX_CLASS_NAME
   characters are accepted: a window of a class is reachable from other
   processes through a socket whose name carries the class name. */
#define LAYER_MAX_CLASS_NAME 24

ATOM WINAPI RegisterClassExA(const WNDCLASSEXA *window_class);
BOOL WINAPI UnregisterClassA(LPCSTR class_name, HINSTANCE instance);

/* Creates a window of a registered class, sends it WM_NCCREATE and WM_CREATE,
   and makes it visible to FindWindowA in every process of the same user. The
   window belongs to the calling thread. */
HWND WINAPI CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x, int y,
                            int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
/* Sends WM_DESTROY and WM_NCDESTROY, kills the window's timers and closes its
   socket. Only the owning thread may destroy a window. */
BOOL WINAPI DestroyWindow(HWND window);
BOOL WINAPI IsWindow(HWND window);
/* The window shown last owns the terminal: its text is drawn there, and keys
   and close requests (Ctrl-C, SIGINT, SIGTERM, SIGHUP) go to it. */
BOOL WINAPI ShowWindow(HWND window, int show_command);
/* WM_CLOSE destroys the window; WM_NCCREATE answers TRUE; all else 0. */
LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
HICON WINAPI LoadIconA(HINSTANCE instance, LPCSTR name);
HCURSOR WINAPI LoadCursorA(HINSTANCE instance, LPCSTR name);
/* Null for this program's own module; "user32.dll" (any case) names the
   layer's window manager, whose calls GetProcAddress finds by name. */
HMODULE WINAPI GetModuleHandleA(LPCSTR module_name);
typedef INT_PTR(WINAPI *FARPROC)(void);
/* Of the user32 module: ChangeWindowMessageFilterEx; null for any other name
   or module, as for a call a system does not have. */
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);

/* Message filters. Every process that reaches a window of the layer is of the
   same user and the same standing, so nothing is ever filtered: the call only
   notes what the window allowed, and answers TRUE for a live window of this
   process with MSGFLT_ALLOW, MSGFLT_DISALLOW or MSGFLT_RESET. */
#define MSGFLT_RESET 0
#define MSGFLT_ALLOW 1
#define MSGFLT_DISALLOW 2
typedef struct tagCHANGEFILTERSTRUCT {
    DWORD cbSize;
    DWORD ExtStatus;
} CHANGEFILTERSTRUCT, *PCHANGEFILTERSTRUCT;
BOOL WINAPI ChangeWindowMessageFilterEx(HWND window, UINT message, DWORD action, PCHANGEFILTERSTRUCT status);
/* The layer's own: TRUE when the last ChangeWindowMessageFilterEx for this
   window and message allowed it (for tests: what the window asked for). */
BOOL WINAPI LayerMessageFilterAllows(HWND window, UINT message);

/* The newest live window of the class, in this process or another of the same
   user; null when none lives. Sockets of dead processes are removed on the way.
   A window name, if given, is compared for windows of this process only. */
HWND WINAPI FindWindowA(LPCSTR class_name, LPCSTR window_name);

/* ---- Messages and the loop ----------------------------------------------- */

/* To a window of the calling thread: its window procedure, called directly.
   WM_COPYDATA to a window of another thread or process: dwData, cbData, the
   bytes and the sender's window (wParam) travel over the window's socket; the
   call waits for the procedure's result while serving messages sent to the
   calling thread's own windows. A failed delivery (no such window, peer gone,
   refused, no answer within LAYER_SEND_TIMEOUT_MS) returns 0. */
#define LAYER_SEND_TIMEOUT_MS 10000
LRESULT WINAPI SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
/* SendMessageA with its own limit on the wait: nonzero when the window
   procedure's result came (then in *result, unless result is null), 0 when it
   did not (no such window, peer gone, refused, no answer within timeout_ms).
   The calling thread serves messages sent to its own windows meanwhile, with
   any flags. */
#define SMTO_NORMAL 0x0000
LRESULT WINAPI SendMessageTimeoutA(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT flags,
                                   UINT timeout_ms, PDWORD_PTR result);
BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void WINAPI PostQuitMessage(int exit_code);

/* Waits for the next message of the calling thread: posted messages first,
   then a due timer. Messages sent to the thread's windows from other processes
   are handled inside the call, as Win32 does. 0 for WM_QUIT, else TRUE; -1
   unless window, first and last are 0 (no filters are offered). */
BOOL WINAPI GetMessageA(LPMSG message, HWND window, UINT first, UINT last);
BOOL WINAPI TranslateMessage(const MSG *message);
LRESULT WINAPI DispatchMessageA(const MSG *message);

/* WM_TIMER to the window every `milliseconds` through the loop, at most one
   pending per timer. Nonzero on success; 0 for a callback, which is not
   offered (pass null). */
UINT_PTR WINAPI SetTimer(HWND window, UINT_PTR id, UINT milliseconds, TIMERPROC callback);
BOOL WINAPI KillTimer(HWND window, UINT_PTR id);

/* ---- Drawing: the window's device context is the terminal -------------- */

HDC WINAPI GetDC(HWND window);
int WINAPI ReleaseDC(HWND window, HDC context);
/* Text at x (8 pixels a column) in row y / 16, over what the row held; no
   erasing, as on Win32. */
BOOL WINAPI TextOutA(HDC context, int x, int y, LPCSTR text, int length);

/* ---- Threads (platform/posix/thread.cpp) ---------------------------------- */

typedef void *HANDLE;
typedef DWORD(WINAPI *LPTHREAD_START_ROUTINE)(LPVOID);

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

/* Starts start(parameter) on a new thread; security, stack size and flags are
   ignored (the thread always runs at once). The handle stays valid until
   CloseHandle, also after the thread has ended; null when no thread could be
   started. *thread_id, when given, gets a number unique among live threads. */
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES security, size_t stack_size, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD flags, DWORD *thread_id);
/* Waits until the thread of `handle` has ended, or its event is set:
   WAIT_OBJECT_0, or WAIT_TIMEOUT after `milliseconds` (INFINITE waits for
   ever); WAIT_FAILED for a null handle. */
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
/* The thread's result while it has ended (else STILL_ACTIVE); FALSE for a null handle. */
#define STILL_ACTIVE 0x00000103u
BOOL WINAPI GetExitCodeThread(HANDLE handle, DWORD *exit_code);
/* Gives a thread, event or file handle back; a running thread runs on. */
BOOL WINAPI CloseHandle(HANDLE handle);

/* Events: WaitForSingleObject on one returns WAIT_OBJECT_0 once it is set.
   An auto-reset event (manual_reset FALSE) is reset again by the wait that
   it ends, a manual-reset one by ResetEvent only. No names (pass null) and
   no security. */
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state, LPCSTR name);
BOOL WINAPI SetEvent(HANDLE event);
BOOL WINAPI ResetEvent(HANDLE event);

/* ---- Files (the few calls the programs' output files need) --------------- */

#ifdef __cplusplus
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(-1))
#else
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#endif

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_TYPE_UNKNOWN 0
#define FILE_TYPE_DISK 1
#define FILE_TYPE_CHAR 2
#define FILE_TYPE_PIPE 3
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

/* Opens or creates a file; the handle is a descriptor of the process. A
   symbolic link at the last component is followed unless
   FILE_FLAG_OPEN_REPARSE_POINT is given: then the link itself is opened (it
   reports FILE_ATTRIBUTE_REPARSE_POINT and cannot be read or written) and
   nothing is created through it. Security and template are not supported. */
HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags_and_attributes, HANDLE template_file);
/* FILE_TYPE_DISK for a regular file; pipes and sockets, character devices,
   and FILE_TYPE_UNKNOWN for the rest. */
DWORD WINAPI GetFileType(HANDLE file);
/* Attributes (directory, reparse point, else normal), size and link count;
   the times are not filled in. */
BOOL WINAPI GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, DWORD *bytes_read, void *overlapped);
BOOL WINAPI WriteFile(HANDLE file, const void *buffer, DWORD bytes, DWORD *bytes_written, void *overlapped);
DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, LONG *distance_high, DWORD method);
BOOL WINAPI SetEndOfFile(HANDLE file);

/* ---- Sound output: the waveOut subset (platform/posix/wave_out.cpp) ----- */

/* Played through the sound server's client library, loaded when a
   device is first opened; a build or a system without it has no device
   (MMSYSERR_NODRIVER). One device per waveOutOpen. WHDR_DONE is set (with
   release ordering) once the server has taken the buffer in; with
   CALLBACK_EVENT the event given as the callback is set after that, and at
   the open and the close, as Windows does, so that the caller waits on it
   instead of polling the flags. waveOutClose plays out what the server
   holds before it returns, waiting for a server that stopped only up to a
   deadline (2 s); waveOutWrite, waveOutPause and waveOutRestart never wait
   on the server. */

typedef UINT MMRESULT;
typedef struct HWAVEOUT__ *HWAVEOUT;
typedef HWAVEOUT *LPHWAVEOUT;

#define WAVE_FORMAT_PCM 1
#define WAVE_FORMAT_IEEE_FLOAT 3

typedef struct tWAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
} WAVEFORMATEX, *LPWAVEFORMATEX;
typedef const WAVEFORMATEX *LPCWAVEFORMATEX;

typedef struct wavehdr_tag {
    LPSTR lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    DWORD_PTR dwUser;
    DWORD dwFlags;
    DWORD dwLoops;
    struct wavehdr_tag *lpNext;
    DWORD_PTR reserved;
} WAVEHDR, *LPWAVEHDR;

#ifdef __cplusplus
#define WAVE_MAPPER (static_cast<UINT>(-1))
#else
#define WAVE_MAPPER ((UINT)-1)
#endif
#define CALLBACK_NULL 0x00000000u
#define CALLBACK_EVENT 0x00050000u

#define WHDR_DONE 0x00000001u
#define WHDR_PREPARED 0x00000002u
#define WHDR_INQUEUE 0x00000010u

#define MMSYSERR_NOERROR 0
#define MMSYSERR_ERROR 1
#define MMSYSERR_BADDEVICEID 2
#define MMSYSERR_INVALHANDLE 5
#define MMSYSERR_NODRIVER 6
#define MMSYSERR_NOMEM 7
#define MMSYSERR_NOTSUPPORTED 8
#define MMSYSERR_INVALFLAG 10
#define MMSYSERR_INVALPARAM 11
#define WAVERR_BADFORMAT 32
#define WAVERR_STILLPLAYING 33
#define WAVERR_UNPREPARED 34

/* Opens the default output (WAVE_MAPPER or device 0) for 32-bit float or
   16-bit integer frames of 1 to 8 channels; flags CALLBACK_NULL, or
   CALLBACK_EVENT with an event's HANDLE as `callback` (other callbacks:
   MMSYSERR_NOTSUPPORTED).
   MMSYSERR_NODRIVER without the client library, MMSYSERR_BADDEVICEID when no
   sound server takes the stream, WAVERR_BADFORMAT for another format. */
MMRESULT WINAPI waveOutOpen(LPHWAVEOUT device, UINT device_id, LPCWAVEFORMATEX format, DWORD_PTR callback,
                            DWORD_PTR instance, DWORD flags);
MMRESULT WINAPI waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT header_size);
/* WAVERR_STILLPLAYING while the buffer is queued. */
MMRESULT WINAPI waveOutUnprepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT header_size);
/* Queues a prepared buffer: its whole frames are played after those queued
   before it. MMSYSERR_ERROR once the server has gone. */
MMRESULT WINAPI waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT header_size);
/* A paused device keeps what is written queued until waveOutRestart. */
MMRESULT WINAPI waveOutPause(HWAVEOUT device);
MMRESULT WINAPI waveOutRestart(HWAVEOUT device);
/* Marks every queued buffer done and drops what the server has not played. */
MMRESULT WINAPI waveOutReset(HWAVEOUT device);
/* WAVERR_STILLPLAYING while buffers are queued; else plays out what the
   server holds and closes the device. */
MMRESULT WINAPI waveOutClose(HWAVEOUT device);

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
