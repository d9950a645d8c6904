// The reference receiving application: a window of class "TQuenrith" that
// takes audio messages into one SampleBuffer, a consumer thread that reads the
// ring and checks what it reads, status lines, and at exit a summary report
// and a WAV recording of what was consumed.
#ifndef TOLVANE_RECEIVER_RECEIVER_H
#define TOLVANE_RECEIVER_RECEIVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/sb_buffer.h"
#include "platform/win32.h"

inline constexpr const char *RECEIVER_WINDOW_CLASS = "TQuenrith";
inline constexpr const char *RECEIVER_WINDOW_TITLE = "Tolvane receiver";

// ---- Options ----------------------------------------------------------------

enum class ConsumePace { Realtime, Fast, None };

struct ReceiverOptions {
    double sample_rate = 22050.0;  // "/sr=": the rate the buffer starts with
    int32_t channels = 2;          // "/ch=": the channel count it starts with
    ConsumePace pace = ConsumePace::Realtime;  // "/consume=realtime|fast|none"
    double seconds = 0.0;          // "/seconds=": close after this long; 0 runs until closed
    std::string report_path;       // "/report=": a JSON summary at exit
    std::string wav_path;          // "/wav=": the consumed frames as 32-bit float WAV
    std::string capture_path;      // "/capture=": every message received, appended (capture.h)
};

// Reads the options in the sender's style: case-insensitive "/name=" words
// separated by blanks; a value runs to the next blank, or is written in
// double quotes. false, with the reason in *error, for an unknown word or a
// value that is not of its kind.
bool ParseReceiverOptions(const char *text, ReceiverOptions *options, std::string *error);

extern const char *const RECEIVER_USAGE;

// ---- What the consumer finds ------------------------------------------------

// The analysis of the consumed test tone: channel 0 the sine and channel 1 the
// cosine of one phase (stereo and more), or the sine alone (mono).
struct ToneCheck {
    // settings of the stream being checked
    int32_t channels = 0;
    int32_t bits = 0;
    double sample_rate = 0.0;
    // state
    bool locked = false;      // a frequency estimate is established
    int64_t since_lock = 0;   // frames since (re)locking
    double previous[2] = {0.0, 0.0};  // the last frames: phase (stereo) or samples (mono)
    int64_t history = 0;      // frames seen since the last reset
    double omega = 0.0;       // radians per frame (stereo), or cos of it (mono)
    bool above_centre = false;
    int64_t frame = 0;        // frames checked in all
    int64_t last_rise = -1;   // frame of the last upward crossing of 1000 Hz
    // findings
    int64_t discontinuities = 0;
    int64_t amplitude_errors = 0;
    int64_t out_of_range = 0;
    double frequency_hz = 0.0;  // the current estimate
    double frequency_min_hz = 0.0;
    double frequency_max_hz = 0.0;
    bool frequency_seen = false;
    int64_t sweeps = 0;         // full periods between two rises
    double sweep_seconds_sum = 0.0;
};

// Checks `frames` consecutive frames (channel 0 samples, and channel 1 when
// the stream has two channels or more). A change of channel count, width or
// rate starts the analysis of a new stream; findings add up.
void ToneCheckFrames(ToneCheck *check, const float *channel0, const float *channel1, int32_t frames,
                     int32_t channels, int32_t bits, double sample_rate);

// ---- The consumer thread ----------------------------------------------------

struct ConsumerFigures {
    int64_t frames_consumed = 0;
    Extended80 first_read_wall{};  // seconds since 1970 of the first and the last read
    Extended80 last_read_wall{};
    int64_t reads = 0;
    int64_t timed_reads = 0;          // reads that had a time from SB_GetReadTime
    double worst_time_deviation_s = 0.0;
    bool latency_seen = false;
    double latency_min_s = 0.0;
    double latency_median_s = 0.0;
    double latency_max_s = 0.0;
    Extended80 next_frame_time{};  // the last time SB_GetReadTime gave
    bool next_frame_time_known = false;
    ToneCheck tone;
    std::string wav_problem;  // why the recording stopped early, if it did
};

void ConsumerStart(SampleBuffer *buffer, ConsumePace pace, const std::string &wav_path);
void ConsumerStop();
ConsumerFigures ConsumerSnapshot();

// ---- Reports --------------------------------------------------------------------

// What the window procedure counts of the messages it hands to SB_OnCopyData.
struct IntakeFigures {
    int64_t blocks_by_type[4] = {0, 0, 0, 0};  // index: msg_type 1 to 3
    int64_t blocks_refused = 0;                // blocks answered 0
    int64_t queries = 0;
    int64_t other_messages = 0;                // not audio messages of a known type
    int64_t frames_received = 0;               // write_count at the end
    std::vector<int64_t> blocks_per_second;    // blocks taken in, second by second
};

// The run as a time series, for pictures of it (scripts/plot): the first
// point in each slot of interval_s seconds. At TIMELINE_MOST_POINTS points the
// interval doubles and each new slot keeps its first point, so a run of any
// length stays this size.
inline constexpr size_t TIMELINE_MOST_POINTS = 2048;
inline constexpr double TIMELINE_FIRST_INTERVAL_S = 0.1;

struct TimelinePoint {
    double seconds = 0.0;       // since the receiver started
    bool frequency_known = false;
    double frequency_hz = 0.0;  // the tone's frequency at the consumer's read position
    int32_t fill_level = 0;
    int64_t blocks_taken = 0;   // so far
    int64_t blocks_refused = 0; // so far
    int64_t frames_consumed = 0;
};

struct Timeline {
    double interval_s = TIMELINE_FIRST_INTERVAL_S;
    std::vector<TimelinePoint> points;
};

// Keeps `point` when it is the first in its slot; true when kept.
bool TimelineAdd(Timeline *timeline, const TimelinePoint &point);

struct RunFigures {
    double seconds = 0.0;
    double sample_rate = 0.0;
    int32_t channels = 0;
    int32_t bits_per_sample = 0;
    int32_t fill_level = 0;
    Timeline timeline;
};

std::string SummaryJson(const RunFigures &run, const IntakeFigures &intake, const ConsumerFigures &consumer);

// "YYYY-MM-DD HH:MM:SS.mmm" of seconds since 1970 UTC.
std::string UtcText(Extended80 seconds);

// The program entry (receiver_main.cpp).
extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous_instance, LPSTR command_line, int show_command);

#endif
