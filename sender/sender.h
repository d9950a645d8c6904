// The test sender: its module variables, the tick and the program entry.
//
// One GUI thread runs everything: the message loop, MainWndProc and every
// tick. Every 50 ms a tick finds the receiver's window, settles channel count
// and sample rate, generates the test tone into the one SampleBuffer and sends
// what waits there as one time-stamped block; two status lines show the
// outcome.
#ifndef TOLVANE_SENDER_SENDER_H
#define TOLVANE_SENDER_SENDER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "messaging/sb_buffer.h"
#include "messaging/sb_send.h"
#include "platform/win32.h"

// ---- Constants ----------------------------------------------------------------
//
// Beside these: RECEIVER_CLASS_NAME (messaging/sb_formats.h), MIN_TICK_FRAMES
// and MAX_TICK_FRAMES (messaging/sb_send.h), STATUS_LINE_HEIGHT
// (platform/win32.h).

inline constexpr const char *SENDER_CLASS_NAME = "Tolvane";
inline constexpr const char *SENDER_WINDOW_TITLE = "Tolvane";

inline constexpr double MOD_PHASE_STEP = 1.25663706;  // modulation phase per second: 0.2 Hz
inline constexpr double PHASE_WRAP = 6.2831853;       // a phase above it has it subtracted once
inline constexpr float CARRIER_CENTRE_HZ = 1000.0f;
inline constexpr float CARRIER_DEVIATION_HZ = 900.0f;
inline constexpr double PI_APPROX = 3.14159265;

inline constexpr int STATUS_LINES = 4;        // lines 2 and 3 stay empty
inline constexpr int STATUS_LINE_CHARS = 84;  // terminator included

inline constexpr UINT SEND_TIMER_MS = 50;
inline constexpr double DEFAULT_SAMPLE_RATE = 22050.0;
inline constexpr int32_t DEFAULT_CHANNELS = 2;
inline constexpr WPARAM PAUSE_KEY = 80;  // virtual-key code of P
inline constexpr DWORD SENDER_WINDOW_STYLE = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// ---- Module variables (the GUI thread's alone) --------------------------------

extern int32_t paused;           // nonzero: every tick returns at once
extern int32_t tick_busy;        // 1 while a tick runs
extern int32_t opt_bits;         // "/dt=", handed to SB_SendBlock as it is
extern int32_t opt_channels;     // "/ch="; 0 or less: ask the receiver every tick
extern int32_t opt_sample_rate;  // "/sr="; 0 or less: ask the receiver every tick
extern SampleBuffer *sample_buffer;
extern int32_t tx_count;         // blocks handed to SB_SendBlock, failed ones included
extern double mod_phase;         // radians
extern double carrier_phase;     // radians
extern char status_text[STATUS_LINES][STATUS_LINE_CHARS];

// ---- The tick ----------------------------------------------------------------------

// One tick of the 50 ms timer; `window` is the sender's own window.
void OnSendTimer(HWND window);

// Writes `frames` frames of the test tone into the ring from the write position
// on (channels 0 and 1 only) and advances both phases; does not publish them
// (write_count is the caller's to advance). The caller keeps frames within
// SB_FreeSpace.
void GenerateTestTone(SampleBuffer *buffer, int32_t frames);

// ---- Program entry and window --------------------------------------------------------

// A stretch of the command line that ParseCommandLine skips: from `at` to the
// next blank or the end.
struct SkippedWord {
    size_t at;
    std::string text;
};

// Reads "/dt=", "/ch=" and "/sr=" (case-insensitive, a decimal number each) into
// the option variables; other words are skipped, and listed in *skipped when
// given. text may be null.
void ParseCommandLine(const char *text, std::vector<SkippedWord> *skipped = nullptr);

// What the sender tells its user about the command line `text` that it parsed
// into `skipped` and the width `bits`: one line for each word it did not
// understand (a line said once), and one for a width whose blocks carry no
// frames or that sends no block at all.
std::vector<std::string> CommandLineWarnings(const char *text, const std::vector<SkippedWord> &skipped, int32_t bits);

// The usage text of --help, its first line "tolvane VERSION".
extern const char *const SENDER_USAGE;

// The start time stamp: seconds since 1970 of a UTC system time, at extended precision.
Extended80 StartTimeStamp(const SYSTEMTIME &time);

LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// C linkage: on Windows the C runtime calls it by its plain name.
extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous_instance, LPSTR command_line, int show_command);

#endif
