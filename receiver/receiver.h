// The reference receiving application, on the module's receiving engine
// (messaging/sb_callback.h), whose window of class "TQuenrith" takes the
// audio messages and whose consumer thread hands on the frames and a note of
// every message: the checks of what it hands on, status lines in its window,
// and at exit a summary report and a WAV recording of what was consumed.
#ifndef TOLVANE_RECEIVER_RECEIVER_H
#define TOLVANE_RECEIVER_RECEIVER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "messaging/sb_buffer.h"
#include "messaging/sb_callback.h"
#include "messaging/sb_frame_clock.h"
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
    double latency_ms = 0.0;       // "/latency=": frames kept waiting in the ring; 0 answers the whole free room
    bool play = false;             // "/play": the consumed frames go to the system's audio, which paces the reading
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

// ---- Spreads of figures ---------------------------------------------------

// The least, middle and greatest value of a figure.
struct Spread {
    bool seen = false;
    double min = 0.0;
    double median = 0.0;
    double max = 0.0;
    double p95 = 0.0;  // the 95th percentile, from the same sample as the median
};

// A figure's least and greatest value, exactly, and its median from at most
// SPREAD_MOST_SAMPLES values: all of them while there are no more, then a
// sample kept at random in which every value had the same chance (the median
// then lies within about 1.6 % of the middle by rank: two standard
// deviations of a sample of 4096). Memory and the time of
// a copy or of Now() stay bounded whatever values come.
inline constexpr size_t SPREAD_MOST_SAMPLES = 4096;
struct Sampler {
    std::vector<double> kept;
    uint64_t count = 0;
    uint64_t random_state = 0x2545F4914F6CDD1Dull;
    Spread spread;

    void Keep(double value);
    Spread Now() const;
};

// ---- A bounded delay (/latency=) ----------------------------------------------

// The delay the engine held (SB_GetReceiverLatency at the end), for the report.
struct LatencyFigures {
    double asked_ms = 0.0;  // 0: none asked
    double output_ms = 0.0;
    double held_ms = 0.0;
    double held_rate = 0.0;
    bool raised = false;
    bool cut = false;
};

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
// be whole to STAMP_TOLERANCE_FRAMES plus two units in the last place of the
// stamps it came from, in frames: an Extended80 near 1.7e9 s resolves
// 1.16e-10 s, a thousandth of a frame at 1e7 frames/s, and each figure is a
// difference of stamps rounded up to four times by half a unit. A block whose
// stamp cannot resolve a quarter of a frame at its magnitude is not checked.
// A stamp that is no finite time (NaN, an infinity, or an encoding that no
// arithmetic makes: unnormals, pseudo-denormals, pseudo-infinities and
// pseudo-NaNs) is a failure wherever it comes, and ends the model. A refused
// block, frames without a stamp (types 1 and 2), lost notes or a change of
// rate, channel count or width start the model afresh; a model's first block
// is not counted as checked, having nothing to be checked against. Levels lie
// within STAMP_MOST_LEVEL_FRAMES of the first block's: a step beyond is a
// failure, so no figure overflows whatever the stamps say.
inline constexpr double STAMP_TOLERANCE_FRAMES = SB_CLOCK_TOLERANCE_FRAMES;  // the engine's (sb_frame_clock.h)
inline constexpr double STAMP_COARSEST_TOLERANCE_FRAMES = 0.25;
inline constexpr int64_t STAMP_MOST_LEVEL_FRAMES = int64_t{1} << 53;

struct StampCheck {
    // the current model
    bool open = false;
    double rate = 0.0;
    int32_t channels = 0;
    int32_t bits = 0;
    Extended80 last_stamp{};
    Extended80 last_end{};          // E of the model's last block
    int64_t level = 0;              // its E in frames above the model's first block's E
    bool floor_known = false;
    int64_t floor = 0;              // the backlog-free level
    int64_t least = 0;              // the lowest level seen
    std::vector<int64_t> levels_before_floor;  // kept until the floor is known (bounded)
    std::vector<int64_t> leads_before_floor;   // likewise, of reads
    // findings, over all models
    int64_t timed_blocks = 0;       // every timed block (failures are numbered by it)
    int64_t blocks = 0;             // timed blocks checked: against the model's last block, or found no time
    int64_t models = 0;             // models started
    int64_t unchecked_blocks = 0;   // timed blocks with a rate no model can use, or too coarse a stamp
    int64_t tick_failures = 0;
    int64_t backlog_failures = 0;
    int64_t not_a_time_failures = 0;  // stamps that are no finite time
    int64_t reads_checked = 0;
    int64_t read_failures = 0;
    double worst_fraction = 0.0;    // the furthest any checked figure lay from whole frames
    double tolerance = 0.0;         // the largest tolerance a check used, in frames
    std::string first_failure;      // what the first failure was
    Sampler tick_frames;            // frames generated per tick
    Sampler backlog_frames;         // the sender's backlog after a block
    Sampler read_lead_frames;       // SB_GetReadTime's answer ahead of its frame's own time
};

// Takes the note of one message into the check (queries and other messages are ignored).
void StampCheckBlock(StampCheck *check, const SbMessageNote &note);

// Checks what SB_GetReadTime answered for frame `read_count` while the buffer's
// rate was `rate`: the frame's own time is floor + read_count / rate, and the
// answer lies a whole number of frames ahead of it (the frames of the block
// whose mark it came from, and what waited behind them at the sender).
void StampCheckRead(StampCheck *check, int64_t read_count, Extended80 answer, double rate);

int64_t StampCheckFailures(const StampCheck &check);

// Ends the current model, so that its figures count (a model that never saw a
// block that was not full counts its backlog from the lowest level it saw).
void StampCheckClose(StampCheck *check);

Spread SpreadOf(const Sampler &sampler);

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
    Spread ring_wait_steady_s;  // the same from one second after the first read on
    // Playing (/play): the output's opens, the frames it took, why it stopped
    // or never started, and for each buffer written the time from its first
    // frame's arrival (its generation: the sender sends each tick's frames
    // as it makes them) to the write.
    bool play_asked = false;
    int64_t play_opens = 0;
    int64_t frames_played = 0;
    int64_t play_starved = 0;  // writes that found the device's buffers all played out
    int64_t play_dry_spells = 0;  // spells of silence played while the ring had nothing
    std::string play_problem;
    Spread device_delay_s;
    Extended80 next_frame_time{};  // the last time SB_GetReadTime gave
    bool next_frame_time_known = false;
    StampCheck stamps;
    ToneCheck tone;
    std::string wav_problem;  // why the recording stopped early, if it did: it is then incomplete
};

// How the consumer meets the engine: its pace, the recording, and with
// /latency= or /play reads of about 10 ms (not up to 2048 frames at once),
// with /play the system's audio as its pace.
struct ConsumerSettings {
    ConsumePace pace = ConsumePace::Realtime;
    std::string wav_path;
    bool small_reads = false;
    bool play = false;
};

// Makes the consumer ready for a run and sets in `options` and `notes` its
// pace, its reads and its callbacks (frames, notes, and with /play the idle
// one); the rest of both is the caller's. The engine's handle goes to
// *ConsumerHandle(), where SB_OpenReceiverWithNotes is to store it.
void ConsumerPrepare(const ConsumerSettings &settings, SbReceiverOptions *options, SbReceiverNotes *notes);
SbReceiverId *ConsumerHandle();
// After SB_StopReceiver: closes the recording and the audio output.
void ConsumerFinish();
ConsumerFigures ConsumerSnapshot();

// ---- Reports --------------------------------------------------------------------

// What the message hook counts of the messages the engine's window took.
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

// An output file that does not hold all it should (a write failed, or the
// recording had to stop): its name as given, and why.
struct OutputProblem {
    std::string file;
    std::string problem;
};

struct RunFigures {
    double seconds = 0.0;
    double sample_rate = 0.0;
    int32_t channels = 0;
    int32_t bits_per_sample = 0;
    int32_t fill_level = 0;
    Timeline timeline;
    std::vector<OutputProblem> outputs_incomplete;
    LatencyFigures latency;
};

std::string SummaryJson(const RunFigures &run, const IntakeFigures &intake, const ConsumerFigures &consumer);

// "YYYY-MM-DD HH:MM:SS.mmm" of seconds since 1970 UTC, for the years 0000 to
// 9999; UTC_NOT_A_TIME for anything else (Inf, NaN, a stamp far off).
inline constexpr const char *UTC_NOT_A_TIME = "not a time";
std::string UtcText(Extended80 seconds);

// The program entry (receiver_main.cpp).
extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous_instance, LPSTR command_line, int show_command);

#endif
