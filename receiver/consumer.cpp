// The receiver's consumer thread: takes frames out of the ring at the chosen
// pace, asks SB_GetReadTime for the time of each read, checks the frames and,
// from the intake's records, the block stamps.
//
// Pace "realtime" reads as an audio device would play: the frames that are
// due by the wall clock since the stream started. When the ring runs dry the
// clock starts again with the next frames (an underrun), as playback would.
// "fast" takes everything as soon as it is there; "none" takes nothing.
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
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "messaging/sb_atomic.h"
#include "messaging/sb_receive.h"
#include "receiver/receiver.h"
#include "receiver/wav.h"

namespace {

constexpr int32_t kReadChunk = 2048;
constexpr size_t kSpreadSamples = 4096;  // kept at random for the median

// A value's least, greatest and, from a random sample of them, middle.
struct Sampler {
    std::vector<double> kept;
    uint64_t count = 0;
    uint64_t random_state = 0x2545F4914F6CDD1Dull;
    Spread spread;

    void Keep(double value)
    {
        // Reservoir sampling: every value seen has the same chance to be kept.
        ++count;
        if (kept.size() < kSpreadSamples) {
            kept.push_back(value);
        } else {
            random_state = random_state * 6364136223846793005ull + 1442695040888963407ull;
            const uint64_t slot = (random_state >> 11) % count;
            if (slot < kSpreadSamples) {
                kept[slot] = value;
            }
        }
        if (!spread.seen) {
            spread.min = value;
            spread.max = value;
            spread.seen = true;
        }
        spread.min = std::min(spread.min, value);
        spread.max = std::max(spread.max, value);
    }

    Spread Now() const
    {
        Spread now = spread;
        if (!kept.empty()) {
            std::vector<double> sorted = kept;
            std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(sorted.size() / 2), sorted.end());
            now.median = sorted[sorted.size() / 2];
        }
        return now;
    }
};

// Frames first..end-1 of the ring came in this format.
struct FrameFormat {
    int64_t first = 0;
    int64_t end = 0;
    int32_t channels = 0;  // as the block said; 0: not known (records were lost)
    int32_t bits = 0;
    double sample_rate = 0.0;
};

struct ConsumerState {
    SampleBuffer *buffer = nullptr;
    ConsumePace pace = ConsumePace::Realtime;
    std::string wav_path;
    IntakeQueue *queue = nullptr;
    std::thread thread;
    std::atomic<bool> running{false};
    std::mutex lock;  // guards figures and the samplers
    ConsumerFigures figures;
    Sampler latency;
    Sampler ring_wait;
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
                g_consumer.formats.push_back({g_consumer.formats_end, record.first_frame, 0, 0, 0.0});
            }
            g_consumer.formats.push_back(
                {record.first_frame, end, record.channels, record.bits_per_sample, record.sample_rate});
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
                           sb_load_sample_rate(buffer)};
    };
    if (g_consumer.queue == nullptr) {
        return header_format();
    }
    while (!g_consumer.formats.empty() && g_consumer.formats.front().end <= first) {
        g_consumer.formats.pop_front();
    }
    if (g_consumer.formats.empty() || g_consumer.formats.front().first > first) {
        return {first, first, 0, 0, 0.0};  // not covered yet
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
            StopRecording(recording, "the file could not be written");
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
        StopRecording(recording, "the file reached its size limit or a write failed");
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

void Run()
{
    SampleBuffer *buffer = g_consumer.buffer;
    std::vector<float> samples[SB_MAX_CHANNELS];
    for (std::vector<float> &channel : samples) {
        channel.resize(kReadChunk);
    }
    Recording recording;
    bool clock_started = false;
    double clock_start = 0.0;
    int64_t consumed_at_start = 0;
    int64_t consumed = 0;
    while (g_consumer.running.load()) {
        Drain();
        const int32_t waiting = SB_FillLevel(buffer);
        const double rate = SB_GetSampleRate(buffer);
        int64_t wanted = waiting;
        if (g_consumer.pace == ConsumePace::None) {
            wanted = 0;
        } else if (g_consumer.pace == ConsumePace::Realtime && UsableRate(rate)) {
            const double now = WallSeconds();
            if (!clock_started && waiting > 0) {
                clock_started = true;
                clock_start = now;
                consumed_at_start = consumed;
            }
            if (clock_started) {
                const double due = (now - clock_start) * rate - static_cast<double>(consumed - consumed_at_start);
                wanted = DueFrames(due, waiting);
                if (due > static_cast<double>(waiting) + rate / 10) {
                    clock_started = false;  // ran dry: the clock starts again with the next frames
                }
            } else {
                wanted = 0;
            }
        }
        if (wanted <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        while (wanted > 0 && g_consumer.running.load()) {
            const int64_t first = sb_load_count(buffer->read_count);
            const FrameFormat format = FormatAt(*buffer, first);
            const int64_t covered = std::min<int64_t>(format.end - first, wanted);
            if (covered <= 0) {
                Drain();
                if (FormatAt(*buffer, first).end - first <= 0) {
                    // the record of these frames is still to come
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    break;
                }
                continue;
            }
            const auto chunk = static_cast<int32_t>(std::min<int64_t>(covered, kReadChunk));
            const int32_t channels = HeldChannels(format.channels);
            const double rate_before = SB_GetSampleRate(buffer);
            const int32_t fill = SB_FillLevel(buffer);
            Extended80 time{};
            const bool timed = SB_GetReadTime(buffer, &time) == 1;
            const double rate_after = SB_GetSampleRate(buffer);
            const Extended80 read_at = WallStamp();
            Drain();  // the records of the blocks whose marks the read may have used
            // Channels 2 and 3 straight from the slots: they are the consumer's
            // until read_count passes them, and SB_ReadFloat gives two channels.
            const int32_t extra = std::max<int32_t>(channels - 2, 0);
            const int32_t ready = std::min<int32_t>(chunk, SB_FillLevel(buffer));
            for (int32_t i = 0; i < ready; ++i) {
                for (int32_t c = 0; c < extra; ++c) {
                    samples[2 + c][i] = buffer->ring[(first + i) & SB_RING_MASK][2 + c];
                }
            }
            const int32_t got = SB_ReadFloat(buffer, ready, samples[0].data(), channels >= 2 ? samples[1].data()
                                                                                               : nullptr);
            if (got <= 0) {
                break;
            }
            wanted -= got;
            consumed += got;
            const float *const columns[SB_MAX_CHANNELS] = {samples[0].data(), samples[1].data(), samples[2].data(),
                                                           samples[3].data()};
            {
                std::lock_guard<std::mutex> hold(g_consumer.lock);
                ConsumerFigures &f = g_consumer.figures;
                if (f.reads == 0) {
                    f.first_read_wall = read_at;
                }
                f.last_read_wall = read_at;
                ++f.reads;
                f.frames_consumed = consumed;
                if (UsableRate(rate_before)) {
                    g_consumer.ring_wait.Keep(static_cast<double>(fill) / rate_before);
                }
                if (timed) {
                    ++f.timed_reads;
                    f.next_frame_time = UTL_Ext80Advance(time, got, rate_after);
                    f.next_frame_time_known = true;
                    g_consumer.latency.Keep(UTL_Ext80ToDouble(UTL_Ext80Sub(read_at, time)));
                    if (rate_before == rate_after) {
                        StampCheckRead(&f.stamps, first, time, rate_after);
                    }
                } else if (f.next_frame_time_known) {
                    f.next_frame_time = UTL_Ext80Advance(f.next_frame_time, got, rate_after);
                }
                ToneCheckFrames(&f.tone, columns[0], channels >= 2 ? columns[1] : nullptr, got, channels,
                                format.bits, format.sample_rate);
            }
            Record(&recording, columns, channels, format.sample_rate, got);
        }
    }
    Drain();
    if (recording.open) {
        WavClose(&recording.wav);
    }
}

}  // namespace

void ConsumerStart(SampleBuffer *buffer, ConsumePace pace, const std::string &wav_path, IntakeQueue *queue)
{
    g_consumer.buffer = buffer;
    g_consumer.pace = pace;
    g_consumer.wav_path = wav_path;
    g_consumer.queue = queue;
    g_consumer.formats.clear();
    g_consumer.formats_end = 0;
    if (buffer != nullptr && buffer->write_count > buffer->read_count) {
        // frames that came before the consumer: the header's format
        g_consumer.formats.push_back({buffer->read_count, buffer->write_count, 0, 0, 0.0});
    }
    g_consumer.formats_end = buffer != nullptr ? buffer->write_count : 0;
    {
        std::lock_guard<std::mutex> hold(g_consumer.lock);
        g_consumer.figures = ConsumerFigures{};
        g_consumer.latency = Sampler{};
        g_consumer.ring_wait = Sampler{};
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
    StampCheckClose(&figures.stamps);  // the open model's figures count too
    return figures;
}
