// The receiver's consumer thread: takes frames out of the ring at the chosen
// pace, asks SB_GetReadTime for the time of each read, checks the frames and,
// from the intake's records, the block stamps.
//
// Pace "realtime" reads as an audio device would play: the frames that are
// due by the wall clock since the stream started. When the ring runs dry the
// clock starts again with the next frames (an underrun), as playback would.
// "fast" takes everything as soon as it is there; "none" takes nothing.
// With /play the audio device sets the pace instead: a read of at most one
// device buffer (about 10 ms) each time the device has played one out. With
// /latency= or /play reads are small (about 10 ms), so that few frames are
// held in hand beside the ring's target.
//
// The frames of the ring carry the format of the block that stored them, which
// the buffer's header no longer tells once a later block (one that stored
// nothing, perhaps) has relabelled it. The intake's records say which frames
// came with which channel count, width and rate; with records to go by, the
// consumer reads no frame that no record covers yet, and one read never spans
// two formats. Channel counts are held to 1..4 (a slot holds four samples),
// and a rate that is not a finite positive number paces nothing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "messaging/sb_atomic.h"
#include "messaging/sb_receive.h"
#include "receiver/play.h"
#include "receiver/receiver.h"
#include "receiver/wav.h"

namespace {

constexpr int32_t kReadChunk = 2048;

// Frames first..end-1 of the ring came in this format.
struct FrameFormat {
    int64_t first = 0;
    int64_t end = 0;
    int32_t channels = 0;  // as the block said; 0: not known (records were lost)
    int32_t bits = 0;
    double sample_rate = 0.0;
    double arrived_s = 0.0;  // IntakeClockSeconds() of their block's arrival; 0: not known
};

struct ConsumerState {
    SampleBuffer *buffer = nullptr;
    ConsumePace pace = ConsumePace::Realtime;
    std::string wav_path;
    IntakeQueue *queue = nullptr;
    ConsumerPlayback playback;
    std::thread thread;
    std::atomic<bool> running{false};
    std::mutex lock;  // guards figures and the samplers
    ConsumerFigures figures;
    Sampler latency;
    Sampler ring_wait;
    Sampler ring_wait_steady;
    Sampler device_delay;
    std::deque<FrameFormat> formats;  // the consumer thread's own
    int64_t formats_end = 0;          // the first frame no record covers
};

ConsumerState g_consumer;

bool UsableRate(double rate)
{
    return rate > 0.0 && std::isfinite(rate);
}

int32_t HeldChannels(int32_t channels)
{
    return std::clamp<int32_t>(channels, 1, SB_MAX_CHANNELS);
}

// The wall clock as a stamp, so that it compares with the stamps at their precision.
Extended80 WallStamp()
{
    using namespace std::chrono;
    return UTL_Ext80Quotient(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(), 1e9);
}

double WallSeconds()
{
    return UTL_Ext80ToDouble(WallStamp());
}

// Takes the intake's records into the stamp check and the format list. true
// when a record came.
bool Drain()
{
    if (g_consumer.queue == nullptr) {
        return false;
    }
    bool any = false;
    IntakeRecord record;
    while (IntakeQueuePop(g_consumer.queue, &record)) {
        any = true;
        if (record.frames_stored > 0) {
            const int64_t end = record.first_frame + record.frames_stored;
            if (record.first_frame > g_consumer.formats_end) {
                // frames whose record was lost
                g_consumer.formats.push_back({g_consumer.formats_end, record.first_frame, 0, 0, 0.0, 0.0});
            }
            g_consumer.formats.push_back({record.first_frame, end, record.channels, record.bits_per_sample,
                                          record.sample_rate, record.arrived_s});
            g_consumer.formats_end = std::max(g_consumer.formats_end, end);
        }
        std::lock_guard<std::mutex> hold(g_consumer.lock);
        StampCheckBlock(&g_consumer.figures.stamps, record);
    }
    return any;
}

// The format of the frames from `first` on, and how many of them share it; 0
// frames when no record covers frame `first` yet. Without records: the
// header's format, for everything waiting.
FrameFormat FormatAt(const SampleBuffer &buffer, int64_t first)
{
    const auto header_format = [&buffer, first] {
        return FrameFormat{first, INT64_MAX, sb_load_channels(buffer), SB_GetBitsPerSample(&buffer),
                           sb_load_sample_rate(buffer), 0.0};
    };
    if (g_consumer.queue == nullptr) {
        return header_format();
    }
    while (!g_consumer.formats.empty() && g_consumer.formats.front().end <= first) {
        g_consumer.formats.pop_front();
    }
    if (g_consumer.formats.empty() || g_consumer.formats.front().first > first) {
        return {first, first, 0, 0, 0.0, 0.0};  // not covered yet
    }
    FrameFormat format = g_consumer.formats.front();
    if (format.channels == 0) {
        const FrameFormat header = header_format();
        format.channels = header.channels;
        format.bits = header.bits;
        format.sample_rate = header.sample_rate;
    }
    return format;
}

struct Recording {
    WavWriter wav;
    bool open = false;
    bool stopped = false;
    std::vector<float> interleaved;
};

void StopRecording(Recording *recording, const char *why)
{
    recording->stopped = true;
    std::lock_guard<std::mutex> hold(g_consumer.lock);
    g_consumer.figures.wav_problem = why;
}

void Record(Recording *recording, const float *const *channels, int32_t stream_channels, double rate,
            int32_t frames)
{
    if (g_consumer.wav_path.empty() || recording->stopped) {
        return;
    }
    if (!recording->open) {
        // A WAV file states its rate as a 32-bit count of frames per second.
        if (!(rate >= 1.0 && rate <= 4294967295.0)) {
            StopRecording(recording, "the stream's rate has no WAV form");
            return;
        }
        if (!WavOpen(&recording->wav, g_consumer.wav_path, stream_channels, rate)) {
            StopRecording(recording, "the file could not be made or its header written");
            return;
        }
        recording->open = true;
    }
    if (stream_channels != recording->wav.channels || rate != recording->wav.sample_rate) {
        StopRecording(recording, "the stream changed its channel count or rate");  // a WAV file has one format
        return;
    }
    recording->interleaved.resize(static_cast<size_t>(frames) * static_cast<size_t>(stream_channels));
    for (int32_t i = 0; i < frames; ++i) {
        for (int32_t c = 0; c < stream_channels; ++c) {
            recording->interleaved[static_cast<size_t>(i) * static_cast<size_t>(stream_channels) + c] = channels[c][i];
        }
    }
    if (!WavAppend(&recording->wav, recording->interleaved.data(), frames)) {
        StopRecording(recording, recording->wav.failed ? "a write failed; it holds the frames before it"
                                                       : "the file reached the format's size limit of 4 GiB");
    }
}

// Frames due by the wall clock, as a count no larger than `waiting`.
int64_t DueFrames(double due, int32_t waiting)
{
    if (!(due < static_cast<double>(waiting))) {
        return waiting;  // NaN included: a rate that paces nothing
    }
    return due > 0.0 ? static_cast<int64_t>(due) : 0;
}

// The realtime pace: a clock started with the first frames, restarted when
// the ring runs dry.
struct Pacer {
    bool clock_started = false;
    double clock_start = 0.0;
    int64_t consumed_at_start = 0;
};

// How many of the `waiting` frames the pace lets the consumer take now.
int64_t FramesDue(Pacer *pacer, int32_t waiting, double rate, int64_t consumed)
{
    if (g_consumer.pace == ConsumePace::None) {
        return 0;
    }
    if (g_consumer.pace != ConsumePace::Realtime || !UsableRate(rate)) {
        return waiting;
    }
    const double now = WallSeconds();
    if (!pacer->clock_started && waiting > 0) {
        pacer->clock_started = true;
        pacer->clock_start = now;
        pacer->consumed_at_start = consumed;
    }
    if (!pacer->clock_started) {
        return 0;
    }
    const double due = (now - pacer->clock_start) * rate - static_cast<double>(consumed - pacer->consumed_at_start);
    if (due > static_cast<double>(waiting) + rate / 10) {
        pacer->clock_started = false;  // ran dry: the clock starts again with the next frames
    }
    return DueFrames(due, waiting);
}

struct Columns {
    std::vector<float> samples[SB_MAX_CHANNELS];
    float *columns[SB_MAX_CHANNELS] = {};

    Columns()
    {
        for (int32_t c = 0; c < SB_MAX_CHANNELS; ++c) {
            samples[c].resize(kReadChunk);
            columns[c] = samples[c].data();
        }
    }
};

// What one read took and what was known around it.
struct Read {
    int64_t first = 0;
    int32_t got = 0;
    int32_t channels = 0;
    FrameFormat format;
    int32_t fill = 0;  // frames waiting just before the read
    double rate_before = 0.0;
    double rate_after = 0.0;
    bool timed = false;
    Extended80 time{};  // SB_GetReadTime's answer
    Extended80 read_at{};
};

// The most frames one read takes: 2048, or about 10 ms of the stream for a
// bounded delay.
int64_t ReadLimit(double rate)
{
    if (!g_consumer.playback.small_reads || !UsableRate(rate)) {
        return kReadChunk;
    }
    return std::clamp<int64_t>(static_cast<int64_t>(rate * PLAY_BUFFER_SECONDS), 1, kReadChunk);
}

// Reads up to `wanted` frames of one format into `columns`; false when no
// frame could be read (the record of the next frames is still to come, or the
// ring is empty).
bool ReadFrames(SampleBuffer *buffer, int64_t wanted, Columns *columns, Read *read)
{
    int64_t covered = 0;
    for (;;) {
        read->first = sb_load_count(buffer->read_count);
        read->format = FormatAt(*buffer, read->first);
        covered = std::min<int64_t>(read->format.end - read->first, wanted);
        if (covered > 0) {
            break;
        }
        Drain();
        if (FormatAt(*buffer, read->first).end - read->first <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return false;
        }
    }
    const auto chunk = static_cast<int32_t>(std::min<int64_t>(covered, ReadLimit(read->format.sample_rate)));
    read->channels = HeldChannels(read->format.channels);
    read->rate_before = SB_GetSampleRate(buffer);
    read->fill = SB_FillLevel(buffer);
    read->timed = SB_GetReadTime(buffer, &read->time) == 1;
    read->rate_after = SB_GetSampleRate(buffer);
    read->read_at = WallStamp();
    Drain();  // the records of the blocks whose marks the read may have used
    read->got = SB_ReadChannels(buffer, chunk, read->channels, columns->columns);
    return read->got > 0;
}

// The read's place in the figures: times, latency, stamp and tone checks.
void CountRead(const Read &read, const float *const *columns, int64_t consumed)
{
    std::lock_guard<std::mutex> hold(g_consumer.lock);
    ConsumerFigures &f = g_consumer.figures;
    if (f.reads == 0) {
        f.first_read_wall = read.read_at;
    }
    f.last_read_wall = read.read_at;
    ++f.reads;
    f.frames_consumed = consumed;
    if (UsableRate(read.rate_before)) {
        const double wait = static_cast<double>(read.fill) / read.rate_before;
        g_consumer.ring_wait.Keep(wait);
        if (UTL_Ext80ToDouble(UTL_Ext80Sub(read.read_at, f.first_read_wall)) >= 1.0) {
            g_consumer.ring_wait_steady.Keep(wait);
        }
    }
    if (read.timed) {
        ++f.timed_reads;
        f.next_frame_time = UTL_Ext80Advance(read.time, read.got, read.rate_after);
        f.next_frame_time_known = true;
        g_consumer.latency.Keep(UTL_Ext80ToDouble(UTL_Ext80Sub(read.read_at, read.time)));
        if (read.rate_before == read.rate_after) {
            StampCheckRead(&f.stamps, read.first, read.time, read.rate_after);
        }
    } else if (f.next_frame_time_known) {
        f.next_frame_time = UTL_Ext80Advance(f.next_frame_time, read.got, read.rate_after);
    }
    ToneCheckFrames(&f.tone, columns[0], read.channels >= 2 ? columns[1] : nullptr, read.got, read.channels,
                    read.format.bits, read.format.sample_rate);
}

// The audio output while /play has one; closed for good after a failure,
// which is told once, and the real-time pace takes over.
struct Player {
    PlayOutput output;
    bool failed = false;
};

void StopPlaying(Player *player, const std::string &problem)
{
    player->failed = true;
    std::fprintf(stderr, "tolvane-receiver: /play: %s; going on without sound\n", problem.c_str());
    std::lock_guard<std::mutex> hold(g_consumer.lock);
    g_consumer.figures.play_problem = problem;
}

bool Playing(const Player &player)
{
    return g_consumer.playback.play && !player.failed;
}

// The output's figures; under the lock.
void CountPlaying(const PlayOutput &output)
{
    g_consumer.figures.play_opens = output.opens;
    g_consumer.figures.frames_played = output.frames_played;
    g_consumer.figures.play_starved = output.starved;
    g_consumer.figures.play_dry_spells = output.dry_spells;
}

// Hands a read to the output, opening it for the read's format first (a
// change of rate or channel count reopens it).
void Play(Player *player, const Read &read, const float *const *columns)
{
    PlayOutput &output = player->output;
    std::string problem;
    if (!PlayFits(output, read.format.sample_rate, read.channels)) {
        PlayClose(&output);
        if (!PlayOpen(&output, read.format.sample_rate, read.channels, &problem)) {
            StopPlaying(player, problem);
            return;
        }
    }
    const double written_at = IntakeClockSeconds();
    if (!PlayWrite(&output, columns, read.got, g_consumer.running, &problem)) {
        StopPlaying(player, problem);
        return;
    }
    std::lock_guard<std::mutex> hold(g_consumer.lock);
    CountPlaying(output);
    if (read.format.arrived_s > 0.0) {
        g_consumer.device_delay.Keep(written_at - read.format.arrived_s);
    }
}

// While the ring has nothing: silence, so that the device never runs dry.
void PlaySilence(Player *player)
{
    std::string problem;
    if (!PlayFillSilence(&player->output, &problem)) {
        StopPlaying(player, problem);
        return;
    }
    std::lock_guard<std::mutex> hold(g_consumer.lock);
    CountPlaying(player->output);
}

void Run()
{
    SampleBuffer *buffer = g_consumer.buffer;
    Columns columns;
    Recording recording;
    Pacer pacer;
    Player player;
    int64_t consumed = 0;
    while (g_consumer.running.load()) {
        Drain();
        int64_t wanted = 0;
        if (Playing(player)) {
            // The device's pace: a buffer's worth once it has one free.
            std::string problem;
            if (PlayIsOpen(player.output) && !PlayWaitForRoom(&player.output, g_consumer.running, &problem)) {
                if (!problem.empty()) {
                    StopPlaying(&player, problem);
                }
                continue;
            }
            wanted = std::min<int64_t>(SB_FillLevel(buffer), PlayIsOpen(player.output)
                                                                 ? player.output.buffer_frames
                                                                 : ReadLimit(SB_GetSampleRate(buffer)));
        } else {
            wanted = FramesDue(&pacer, SB_FillLevel(buffer), SB_GetSampleRate(buffer), consumed);
        }
        if (wanted <= 0) {
            if (Playing(player)) {
                PlaySilence(&player);
                PlayIdle(&player.output);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            continue;
        }
        Read read;
        while (wanted > 0 && g_consumer.running.load() && ReadFrames(buffer, wanted, &columns, &read)) {
            wanted -= read.got;
            consumed += read.got;
            CountRead(read, columns.columns, consumed);
            Record(&recording, columns.columns, read.channels, read.format.sample_rate, read.got);
            if (Playing(player)) {
                Play(&player, read, columns.columns);
                break;  // the device says when the next read is due
            }
        }
    }
    Drain();
    PlayClose(&player.output);
    if (recording.open && !WavClose(&recording.wav) && !recording.stopped) {
        StopRecording(&recording, "its header could not be completed");
    }
}

}  // namespace

void ConsumerStart(SampleBuffer *buffer, ConsumePace pace, const std::string &wav_path, IntakeQueue *queue,
                   const ConsumerPlayback &playback)
{
    g_consumer.buffer = buffer;
    g_consumer.playback = playback;
    g_consumer.pace = pace;
    g_consumer.wav_path = wav_path;
    g_consumer.queue = queue;
    g_consumer.formats.clear();
    g_consumer.formats_end = 0;
    const int64_t read_count = buffer != nullptr ? sb_load_count(buffer->read_count) : 0;
    const int64_t write_count = buffer != nullptr ? sb_load_count(buffer->write_count) : 0;
    if (write_count > read_count) {
        // frames that came before the consumer: the header's format
        g_consumer.formats.push_back({read_count, write_count, 0, 0, 0.0, 0.0});
    }
    g_consumer.formats_end = write_count;
    {
        std::lock_guard<std::mutex> hold(g_consumer.lock);
        g_consumer.figures = ConsumerFigures{};
        g_consumer.figures.play_asked = playback.play;
        g_consumer.latency = Sampler{};
        g_consumer.ring_wait = Sampler{};
        g_consumer.ring_wait_steady = Sampler{};
        g_consumer.device_delay = Sampler{};
    }
    g_consumer.running = true;
    g_consumer.thread = std::thread(Run);
}

void ConsumerStop()
{
    g_consumer.running = false;
    if (g_consumer.thread.joinable()) {
        g_consumer.thread.join();
    }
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
