// The reference receiving application: a window of class "TQuenrith" that
// takes audio messages into one SampleBuffer, a consumer thread that reads the
// ring and checks what it reads, status lines, and at exit a summary report
// and a WAV recording of what was consumed.
#ifndef TOLVANE_RECEIVER_RECEIVER_H
#define TOLVANE_RECEIVER_RECEIVER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "messaging/sb_buffer.h"
#include "platform/win32.h"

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

// ---- What the intake saw of each message ----------------------------------

// One message as the window procedure handed it to SB_OnCopyData. The fields
// of a block are its own header's (read from its bytes), not the buffer's.
struct IntakeRecord {
    int32_t msg_type = 0;        // 1 to 4; 0 for anything else
    int32_t answer = 0;          // SB_OnCopyData's
    Extended80 stamp{};          // type 3: the block's time_stamp
    double sample_rate = 0.0;
    int32_t bits_per_sample = 0;
    int32_t channels = 0;
    int64_t data_bytes = 0;      // bytes behind the header (0 when shorter than its header)
    int64_t first_frame = 0;     // write_count before the block: the number of its first frame
    int64_t frames_carried = 0;  // whole frames in its data part
    int64_t frames_stored = 0;   // what write_count grew by
    uint32_t records_lost_before = 0;  // records the queue had no room for just before this one
};

// SB_OnCopyData, and in *record what it did. Allocates nothing: it runs in
// the window procedure, inside the sender's call.
int32_t ReceiverTakeIn(SampleBuffer *buffer, const COPYDATASTRUCT &envelope, IntakeRecord *record);

// Records from the window procedure (the one producer) to the consumer thread
// (the one consumer), without a lock and without allocating. A record that
// finds no room is dropped and counted in the next one that fits.
inline constexpr uint32_t INTAKE_QUEUE_RECORDS = 1024;  // a power of two
struct IntakeQueue {
    IntakeRecord records[INTAKE_QUEUE_RECORDS];
    std::atomic<uint32_t> pushed{0};  // stored with release after the record is written
    std::atomic<uint32_t> popped{0};  // stored with release after the record is read
    uint32_t lost = 0;                // the producer's own
};

bool IntakeQueuePush(IntakeQueue *queue, const IntakeRecord &record);
bool IntakeQueuePop(IntakeQueue *queue, IntakeRecord *record);

// ---- The check of the block stamps --------------------------------------

// The sender advances its stamp by the frames of each tick before it sends the
// tick's one block, so block k's stamp is S_k = start + G_k / rate, with G_k the
// frames generated up to that tick. With F_k the number of the block's first
// frame in the received stream and n_k its frames:
//
//   (S_k - S_k-1) * rate       whole, 1024 to 16384: the frames of tick k
//   E_k = S_k - (F_k + n_k) / rate = start + (B_k + c) / rate
//
// where B_k >= 0 is what still waits at the sender after the block and c is
// constant while no frame is lost. (E_k - E_k-1) * rate is whole; summed from
// the first block it gives each block's level, and a block that is not full
// took everything that waited, so every such block shows one level, the
// floor: B_k = level_k - floor. Each figure must
// be whole to STAMP_TOLERANCE_FRAMES. A refused block, frames without a stamp
// (types 1 and 2), a lost record or a change of rate, channel count or width
// start the model afresh.
inline constexpr double STAMP_TOLERANCE_FRAMES = 1e-3;

struct StampCheck {
    // the current model
    bool open = false;
    double rate = 0.0;
    int32_t channels = 0;
    int32_t bits = 0;
    int64_t full_frames = 0;        // frames of a full block in this format
    Extended80 last_stamp{};
    Extended80 last_end{};          // E of the model's last block
    int64_t level = 0;              // its E in frames above the model's first block's E
    bool floor_known = false;
    int64_t floor = 0;              // the backlog-free level
    int64_t least = 0;              // the lowest level seen
    std::vector<int64_t> levels_before_floor;  // kept until the floor is known (bounded)
    std::vector<int64_t> leads_before_floor;   // likewise, of reads
    // findings, over all models
    int64_t blocks = 0;             // timed blocks taken into a model
    int64_t models = 0;             // models started
    int64_t unchecked_blocks = 0;   // timed blocks with a rate no model can use
    int64_t tick_failures = 0;
    int64_t backlog_failures = 0;
    int64_t reads_checked = 0;
    int64_t read_failures = 0;
    double worst_fraction = 0.0;    // the furthest any checked figure lay from whole frames
    std::string first_failure;      // what the first failure was
    std::map<int64_t, int64_t> tick_frames;     // frames generated per tick -> ticks
    std::map<int64_t, int64_t> backlog_frames;  // the sender's backlog after a block -> blocks
    std::map<int64_t, int64_t> read_lead_frames;  // SB_GetReadTime's answer ahead of its frame's own time -> reads
};

// Takes one intake record into the check (queries and other messages are ignored).
void StampCheckBlock(StampCheck *check, const IntakeRecord &record);

// Checks what SB_GetReadTime answered for frame `read_count` while the buffer's
// rate was `rate`: the frame's own time is floor + read_count / rate, and the
// answer lies a whole number of frames ahead of it (the frames of the block
// whose mark it came from, and what waited behind them at the sender).
void StampCheckRead(StampCheck *check, int64_t read_count, Extended80 answer, double rate);

int64_t StampCheckFailures(const StampCheck &check);

// Ends the current model, so that its figures count (a model that never saw a
// block that was not full counts its backlog from the lowest level it saw).
void StampCheckClose(StampCheck *check);

// The least, middle and greatest value of a histogram of values -> counts.
struct Spread {
    bool seen = false;
    double min = 0.0;
    double median = 0.0;
    double max = 0.0;
};
Spread SpreadOf(const std::map<int64_t, int64_t> &counts);

// ---- The consumer thread ----------------------------------------------------

struct ConsumerFigures {
    int64_t frames_consumed = 0;
    Extended80 first_read_wall{};  // seconds since 1970 of the first and the last read
    Extended80 last_read_wall{};
    int64_t reads = 0;
    int64_t timed_reads = 0;          // reads that had a time from SB_GetReadTime
    // The wall clock at each read less SB_GetReadTime's answer for it: the
    // time of reading against the stamp's time (which runs ahead of the frame
    // by the block and the sender's backlog, see StampCheck).
    Spread latency_s;
    // How long the frames read had waited in the ring: its fill level over the rate.
    Spread ring_wait_s;
    Extended80 next_frame_time{};  // the last time SB_GetReadTime gave
    bool next_frame_time_known = false;
    StampCheck stamps;
    ToneCheck tone;
    std::string wav_problem;  // why the recording stopped early, if it did
};

// The consumer takes the intake's records from `queue` (may be null) into its
// stamp check.
void ConsumerStart(SampleBuffer *buffer, ConsumePace pace, const std::string &wav_path, IntakeQueue *queue);
void ConsumerStop();
ConsumerFigures ConsumerSnapshot();

// ---- Reports --------------------------------------------------------------------

// What the window procedure counts of the messages it hands to SB_OnCopyData.
struct IntakeFigures {
    int64_t blocks_by_type[4] = {0, 0, 0, 0};  // index: msg_type 1 to 3
    int64_t blocks_refused = 0;                // blocks answered 0
    int64_t frames_refused = 0;                // the whole frames those blocks carried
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

// "YYYY-MM-DD HH:MM:SS.mmm" of seconds since 1970 UTC, for the years 0000 to
// 9999; UTC_NOT_A_TIME for anything else (Inf, NaN, a stamp far off).
inline constexpr const char *UTC_NOT_A_TIME = "not a time";
std::string UtcText(Extended80 seconds);

// The program entry (receiver_main.cpp).
extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous_instance, LPSTR command_line, int show_command);

#endif
