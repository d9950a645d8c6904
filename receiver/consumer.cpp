// The receiver's consumer: the callbacks the engine's consumer thread calls
// (messaging/sb_callback.h). The engine reads the ring at the pace, one
// format at a time, and hands on interleaved frames with both times of the
// first; a note of every message comes woven in before the frames it
// brought. Here the notes go into the stamp check, and the frames into the read figures, the tone check, the WAV and /play.
//
// Pace "realtime" is the engine's: the frames due by the clock since the
// stream started, the clock starting again when the ring ran dry. "fast"
// takes everything as soon as it is there; "none" takes nothing. With /play
// the audio device sets the pace: each call waits until the device has a
// buffer free, and while the ring is dry the idle callback keeps the device
// going with silence. With /latency= or /play reads are small (about 10 ms),
// so that few frames are held in hand beside the ring's target.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "messaging/sb_wire.h"
#include "receiver/play.h"
#include "receiver/receiver.h"
#include "receiver/wav.h"

namespace {

constexpr int32_t kReadChunk = 2048;

struct Recording {
    WavWriter wav;
    bool open = false;
    bool stopped = false;
};

// The audio output while /play has one; closed for good after a failure,
// which is told once, and the real-time pace goes on alone.
struct Player {
    PlayOutput output;
    bool failed = false;
};

struct ConsumerState {
    ConsumerSettings settings;
    SbReceiverId id = 0;
    std::atomic<bool> running{false};  // for the device's waits
    std::mutex lock;                   // guards figures and the samplers
    ConsumerFigures figures;
    Sampler latency;
    Sampler ring_wait;
    Sampler ring_wait_steady;
    Sampler device_delay;
    // The engine's consumer thread's own
    Recording recording;
    Player player;
    int64_t consumed = 0;
    // First frame and arrival (SB_ReceiverClock()) of the blocks that stored
    // frames not yet all handed on, oldest first.
    std::deque<std::pair<int64_t, double>> arrivals;
    std::vector<float> columns[2];  // channels 0 and 1, for the tone check
};

ConsumerState g_consumer;

bool UsableRate(double rate)
{
    return rate > 0.0 && std::isfinite(rate);
}

// The wall clock as a stamp, so that it compares with the stamps at their precision.
Extended80 WallStamp()
{
    using namespace std::chrono;
    return UTL_Ext80Quotient(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(), 1e9);
}

void StopRecording(Recording *recording, const char *why)
{
    recording->stopped = true;
    std::lock_guard<std::mutex> hold(g_consumer.lock);
    g_consumer.figures.wav_problem = why;
}

void Record(Recording *recording, const float *frames, int32_t stream_channels, double rate, int32_t count)
{
    if (g_consumer.settings.wav_path.empty() || recording->stopped) {
        return;
    }
    if (!recording->open) {
        // A WAV file states its rate as a 32-bit count of frames per second.
        if (!(rate >= 1.0 && rate <= 4294967295.0)) {
            StopRecording(recording, "the stream's rate has no WAV form");
            return;
        }
        if (!WavOpen(&recording->wav, g_consumer.settings.wav_path, stream_channels, rate)) {
            StopRecording(recording, "the file could not be made or its header written");
            return;
        }
        recording->open = true;
    }
    if (stream_channels != recording->wav.channels || rate != recording->wav.sample_rate) {
        StopRecording(recording, "the stream changed its channel count or rate");  // a WAV file has one format
        return;
    }
    if (!WavAppend(&recording->wav, frames, count)) {
        StopRecording(recording, recording->wav.failed ? "a write failed; it holds the frames before it"
                                                       : "the file reached the format's size limit of 4 GiB");
    }
}

// The most frames one read takes: 2048, or about 10 ms of the stream for a
// bounded delay or /play.
int32_t ReadLimit(double rate)
{
    if (!g_consumer.settings.small_reads || !UsableRate(rate)) {
        return kReadChunk;
    }
    return static_cast<int32_t>(std::clamp<double>(rate * PLAY_BUFFER_SECONDS, 1.0, kReadChunk));
}

void StopPlaying(Player *player, const std::string &problem)
{
    player->failed = true;
    std::fprintf(stderr, "tolvane-receiver: /play: %s; going on without sound\n", problem.c_str());
    std::lock_guard<std::mutex> hold(g_consumer.lock);
    g_consumer.figures.play_problem = problem;
}

bool Playing(const Player &player)
{
    return g_consumer.settings.play && !player.failed;
}

// The output's figures; under the lock.
void CountPlaying(const PlayOutput &output)
{
    g_consumer.figures.play_opens = output.opens;
    g_consumer.figures.frames_played = output.frames_played;
    g_consumer.figures.play_starved = output.starved;
    g_consumer.figures.play_dry_spells = output.dry_spells;
}

// Hands the frames to the output, opening it for their format first (a
// change of rate or channel count reopens it), once it has a buffer free.
void Play(Player *player, const float *frames, int32_t count, int32_t channels, double rate, double arrived)
{
    PlayOutput &output = player->output;
    std::string problem;
    if (!PlayFits(output, rate, channels)) {
        PlayClose(&output);
        if (!PlayOpen(&output, rate, channels, &problem)) {
            StopPlaying(player, problem);
            return;
        }
    } else if (!PlayWaitForRoom(&output, g_consumer.running, &problem)) {
        if (!problem.empty()) {
            StopPlaying(player, problem);
        }
        return;
    }
    const double written_at = SB_ReceiverClock();
    if (!PlayWrite(&output, frames, count, g_consumer.running, &problem)) {
        StopPlaying(player, problem);
        return;
    }
    std::lock_guard<std::mutex> hold(g_consumer.lock);
    CountPlaying(output);
    if (arrived > 0.0) {
        g_consumer.device_delay.Keep(written_at - arrived);
    }
}

// The read's place in the figures: times, latency, stamp and tone checks.
void CountRead(const SbFrameTimes &times, int32_t got, int32_t channels, double rate, int32_t bits,
               bool header_rate_same)
{
    const Extended80 read_at = WallStamp();
    std::lock_guard<std::mutex> hold(g_consumer.lock);
    ConsumerFigures &f = g_consumer.figures;
    if (f.reads == 0) {
        f.first_read_wall = read_at;
    }
    f.last_read_wall = read_at;
    ++f.reads;
    f.frames_consumed = g_consumer.consumed;
    if (UsableRate(rate)) {
        const double wait = static_cast<double>(times.fill_level) / rate;
        g_consumer.ring_wait.Keep(wait);
        if (UTL_Ext80ToDouble(UTL_Ext80Sub(read_at, f.first_read_wall)) >= 1.0) {
            g_consumer.ring_wait_steady.Keep(wait);
        }
    }
    if (times.read_time_known != 0) {
        ++f.timed_reads;
        f.next_frame_time = UTL_Ext80Advance(times.read_stamp, got, rate);
        f.next_frame_time_known = true;
        g_consumer.latency.Keep(UTL_Ext80ToDouble(UTL_Ext80Sub(read_at, times.read_stamp)));
        // The read time is carried back at the rate the ring's header holds:
        // checked where that is the frames' own.
        if (header_rate_same) {
            StampCheckRead(&f.stamps, times.first_frame, times.read_stamp, rate);
        }
    } else if (f.next_frame_time_known) {
        f.next_frame_time = UTL_Ext80Advance(f.next_frame_time, got, rate);
    }
    ToneCheckFrames(&f.tone, g_consumer.columns[0].data(), channels >= 2 ? g_consumer.columns[1].data() : nullptr,
                    got, channels, bits, rate);
}

int32_t g_bits = 0;  // of the frames that follow (the format callback's)

int32_t SB_CDECL OnFormat(void *, int32_t, double, int32_t bits_per_sample)
{
    g_bits = bits_per_sample;
    return SB_RECEIVER_OK;
}

int32_t SB_CDECL OnFrames(void *, const float *frames, int32_t count, int32_t channels, double rate,
                          const SbFrameTimes *times)
{
    SbReceiverFormat header{};
    const bool header_rate_same = SB_GetReceiverFormat(g_consumer.id, &header) == SB_RECEIVER_OK &&
                                  header.sample_rate == rate;
    // Columns of the first two channels: what the tone check takes.
    const auto n = static_cast<size_t>(count);
    for (int32_t c = 0; c < 2; ++c) {
        g_consumer.columns[c].resize(n);
    }
    const int32_t second = channels >= 2 ? 1 : 0;
    for (size_t i = 0; i < n; ++i) {
        g_consumer.columns[0][i] = frames[i * static_cast<size_t>(channels)];
        g_consumer.columns[1][i] = frames[i * static_cast<size_t>(channels) + static_cast<size_t>(second)];
    }
    // The arrival of the block that brought the first of these frames.
    std::deque<std::pair<int64_t, double>> &arrivals = g_consumer.arrivals;
    while (arrivals.size() > 1 && arrivals[1].first <= times->first_frame) {
        arrivals.pop_front();
    }
    const double arrived =
        !arrivals.empty() && arrivals.front().first <= times->first_frame ? arrivals.front().second : 0.0;
    g_consumer.consumed += count;
    CountRead(*times, count, channels, rate, g_bits, header_rate_same);
    Record(&g_consumer.recording, frames, channels, rate, count);
    if (Playing(g_consumer.player)) {
        Play(&g_consumer.player, frames, count, channels, rate, arrived);
    }
    return SB_RECEIVER_OK;
}

int32_t SB_CDECL OnNote(void *, const SbMessageNote *note)
{
    if (note->frames_stored > 0) {
        g_consumer.arrivals.emplace_back(note->first_frame, note->arrived);
    }
    std::lock_guard<std::mutex> hold(g_consumer.lock);
    StampCheckBlock(&g_consumer.figures.stamps, *note);
    return SB_RECEIVER_OK;
}

// While the ring has nothing to play: silence once the device has a buffer
// free, so that it never runs dry, then a wait for the device of at most a
// buffer's time (the ring gives no notice of frames).
int32_t SB_CDECL OnIdle(void *)
{
    Player &player = g_consumer.player;
    if (!Playing(player) || !PlayIsOpen(player.output)) {
        return SB_RECEIVER_OK;
    }
    // Frames that wait in the ring come when their read falls due, within
    // the engine's idle wait: silence is only for a ring that ran dry, and
    // a device that is about to run dry between two reads is not one.
    SbReceiverStatus status{};
    if (SB_GetReceiverStatus(g_consumer.id, &status) == SB_RECEIVER_OK && status.fill_level > 0) {
        return SB_RECEIVER_OK;
    }
    std::string problem;
    if (!PlayWaitForRoom(&player.output, g_consumer.running, &problem)) {
        if (!problem.empty()) {
            StopPlaying(&player, problem);
        }
        return SB_RECEIVER_OK;
    }
    if (!PlayFillSilence(&player.output, &problem)) {
        StopPlaying(&player, problem);
        return SB_RECEIVER_OK;
    }
    {
        std::lock_guard<std::mutex> hold(g_consumer.lock);
        CountPlaying(player.output);
    }
    PlayIdle(&player.output);
    return SB_RECEIVER_OK;
}

}  // namespace

void ConsumerPrepare(const ConsumerSettings &settings, SbReceiverOptions *options, SbReceiverNotes *notes)
{
    g_consumer.settings = settings;
    g_consumer.id = 0;
    g_consumer.recording = Recording{};
    g_consumer.player = Player{};
    g_consumer.consumed = 0;
    g_consumer.arrivals.clear();
    g_bits = 0;
    for (std::vector<float> &column : g_consumer.columns) {
        column.reserve(SB_MAX_FRAMES_PER_CALLBACK);
    }
    {
        std::lock_guard<std::mutex> hold(g_consumer.lock);
        g_consumer.figures = ConsumerFigures{};
        g_consumer.figures.play_asked = settings.play;
        g_consumer.latency = Sampler{};
        g_consumer.ring_wait = Sampler{};
        g_consumer.ring_wait_steady = Sampler{};
        g_consumer.device_delay = Sampler{};
    }
    g_consumer.running = true;
    switch (settings.pace) {
    case ConsumePace::Fast:
        options->pace = SB_PACE_FAST;
        break;
    case ConsumePace::None:
        options->pace = SB_PACE_NONE;
        break;
    default:
        options->pace = SB_PACE_REALTIME;
        break;
    }
    options->frames_per_callback = ReadLimit(options->sample_rate);
    options->on_frames = OnFrames;
    options->on_format = OnFormat;
    options->user = nullptr;
    notes->on_note = OnNote;
    if (settings.play) {
        // The device's buffers last about 10 ms: look again soon. What is
        // heard is the target: the output's delay is part of it.
        notes->on_idle = OnIdle;
        notes->idle_ms = static_cast<int32_t>(std::lround(1000.0 * PLAY_BUFFER_SECONDS));
        notes->output_ms = static_cast<int32_t>(std::lround(1000.0 * PLAY_OUTPUT_SECONDS));
    }
}

SbReceiverId *ConsumerHandle()
{
    return &g_consumer.id;
}

void ConsumerFinish()
{
    g_consumer.running = false;
    PlayClose(&g_consumer.player.output);
    Recording &recording = g_consumer.recording;
    if (recording.open && !WavClose(&recording.wav) && !recording.stopped) {
        StopRecording(&recording, "its header could not be completed");
    }
    recording.open = false;
}

ConsumerFigures ConsumerSnapshot()
{
    std::lock_guard<std::mutex> hold(g_consumer.lock);
    ConsumerFigures figures = g_consumer.figures;
    figures.latency_s = g_consumer.latency.Now();
    figures.ring_wait_s = g_consumer.ring_wait.Now();
    figures.ring_wait_steady_s = g_consumer.ring_wait_steady.Now();
    figures.device_delay_s = g_consumer.device_delay.Now();
    StampCheckClose(&figures.stamps);  // the open model's figures count too
    return figures;
}
