// The receiver's consumer thread: takes frames out of the ring at the chosen
// pace, asks SB_GetReadTime for the time of each read, and checks the frames.
//
// Pace "realtime" reads as an audio device would play: the frames that are
// due by the wall clock since the stream started. When the ring runs dry the
// clock starts again with the next frames (an underrun), as playback would.
// "fast" takes everything as soon as it is there; "none" takes nothing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "messaging/sb_atomic.h"
#include "messaging/sb_receive.h"
#include "receiver/receiver.h"
#include "receiver/wav.h"

namespace {

constexpr int32_t kReadChunk = 2048;
constexpr size_t kLatencySamples = 4096;  // kept at random for the median

struct ConsumerState {
    SampleBuffer *buffer = nullptr;
    ConsumePace pace = ConsumePace::Realtime;
    std::string wav_path;
    std::thread thread;
    std::atomic<bool> running{false};
    std::mutex lock;  // guards figures
    ConsumerFigures figures;
    std::vector<double> latencies;
    uint64_t latency_count = 0;
    uint64_t random_state = 0x2545F4914F6CDD1Dull;
};

ConsumerState g_consumer;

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

int32_t StreamBits(const SampleBuffer &buffer)
{
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(buffer.header.bits_per_sample))
        .load(std::memory_order_relaxed);
}

void KeepLatency(double latency)
{
    // Reservoir sampling: every latency seen has the same chance to be kept.
    ++g_consumer.latency_count;
    if (g_consumer.latencies.size() < kLatencySamples) {
        g_consumer.latencies.push_back(latency);
    } else {
        g_consumer.random_state = g_consumer.random_state * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t slot = (g_consumer.random_state >> 11) % g_consumer.latency_count;
        if (slot < kLatencySamples) {
            g_consumer.latencies[slot] = latency;
        }
    }
    ConsumerFigures &f = g_consumer.figures;
    if (!f.latency_seen) {
        f.latency_min_s = latency;
        f.latency_max_s = latency;
        f.latency_seen = true;
    }
    f.latency_min_s = std::min(f.latency_min_s, latency);
    f.latency_max_s = std::max(f.latency_max_s, latency);
}

struct Recording {
    WavWriter wav;
    bool open = false;
    bool stopped = false;
    std::vector<float> interleaved;
};

void Record(Recording *recording, const float *const *channels, int32_t stream_channels, double rate,
            int32_t frames)
{
    if (g_consumer.wav_path.empty() || recording->stopped) {
        return;
    }
    if (!recording->open) {
        if (!WavOpen(&recording->wav, g_consumer.wav_path, stream_channels, rate)) {
            recording->stopped = true;
            std::lock_guard<std::mutex> hold(g_consumer.lock);
            g_consumer.figures.wav_problem = "the file could not be written";
            return;
        }
        recording->open = true;
    }
    if (stream_channels != recording->wav.channels || rate != recording->wav.sample_rate) {
        recording->stopped = true;  // a WAV file has one format
        std::lock_guard<std::mutex> hold(g_consumer.lock);
        g_consumer.figures.wav_problem = "the stream changed its channel count or rate";
        return;
    }
    recording->interleaved.resize(static_cast<size_t>(frames) * static_cast<size_t>(stream_channels));
    for (int32_t i = 0; i < frames; ++i) {
        for (int32_t c = 0; c < stream_channels; ++c) {
            recording->interleaved[static_cast<size_t>(i) * static_cast<size_t>(stream_channels) + c] = channels[c][i];
        }
    }
    if (!WavAppend(&recording->wav, recording->interleaved.data(), frames)) {
        recording->stopped = true;
        std::lock_guard<std::mutex> hold(g_consumer.lock);
        g_consumer.figures.wav_problem = "the file reached its size limit or a write failed";
    }
}

void Run()
{
    SampleBuffer *buffer = g_consumer.buffer;
    std::vector<float> samples[4];
    for (std::vector<float> &channel : samples) {
        channel.resize(kReadChunk);
    }
    Recording recording;
    bool clock_started = false;
    double clock_start = 0.0;
    int64_t consumed_at_start = 0;
    int64_t consumed = 0;
    bool expectation_known = false;
    Extended80 expected_time{};  // of the next frame, from the last time and what was read since
    while (g_consumer.running.load()) {
        const int32_t waiting = SB_FillLevel(buffer);
        const double rate = SB_GetSampleRate(buffer);
        int64_t wanted = waiting;
        if (g_consumer.pace == ConsumePace::None) {
            wanted = 0;
        } else if (g_consumer.pace == ConsumePace::Realtime) {
            const double now = WallSeconds();
            if (!clock_started && waiting > 0) {
                clock_started = true;
                clock_start = now;
                consumed_at_start = consumed;
            }
            const auto due = clock_started ? static_cast<int64_t>((now - clock_start) * rate) -
                                                 (consumed - consumed_at_start)
                                           : 0;
            wanted = std::min<int64_t>(waiting, due);
            if (clock_started && due > waiting + static_cast<int64_t>(rate / 10)) {
                clock_started = false;  // ran dry: the clock starts again with the next frames
            }
        }
        if (wanted <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        while (wanted > 0 && g_consumer.running.load()) {
            const auto chunk = static_cast<int32_t>(std::min<int64_t>(wanted, kReadChunk));
            Extended80 time{};
            const bool timed = SB_GetReadTime(buffer, &time) == 1;
            const Extended80 read_at = WallStamp();
            const int32_t channels = SB_GetChannels(buffer);
            const int32_t bits = StreamBits(*buffer);
            const double stream_rate = SB_GetSampleRate(buffer);
            // Channels 2 and 3 straight from the slots: they are the consumer's
            // until read_count passes them, and SB_ReadFloat gives two channels.
            const int64_t first = sb_load_count(buffer->read_count);
            const int32_t extra = std::min<int32_t>(std::max<int32_t>(channels - 2, 0), 2);
            const int32_t ready = std::min<int32_t>(chunk, SB_FillLevel(buffer));
            for (int32_t i = 0; i < ready; ++i) {
                for (int32_t c = 0; c < extra; ++c) {
                    samples[2 + c][i] = buffer->ring[(first + i) & SB_RING_MASK][2 + c];
                }
            }
            const int32_t got = SB_ReadFloat(buffer, ready, samples[0].data(), samples[1].data());
            if (got <= 0) {
                break;
            }
            wanted -= got;
            consumed += got;
            const float *const columns[4] = {samples[0].data(), samples[1].data(), samples[2].data(),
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
            if (timed) {
                ++f.timed_reads;
                if (expectation_known) {
                    f.worst_time_deviation_s = std::max(
                        f.worst_time_deviation_s, std::fabs(UTL_Ext80ToDouble(UTL_Ext80Sub(time, expected_time))));
                }
                expected_time = UTL_Ext80Advance(time, got, stream_rate);
                expectation_known = true;
                f.next_frame_time = expected_time;
                f.next_frame_time_known = true;
                KeepLatency(UTL_Ext80ToDouble(UTL_Ext80Sub(read_at, time)));
            } else if (expectation_known) {
                // No time for this read (its mark was being rewritten): the
                // frames still move the next one's expected time on.
                expected_time = UTL_Ext80Advance(expected_time, got, stream_rate);
                f.next_frame_time = expected_time;
            }
            ToneCheckFrames(&f.tone, columns[0], channels >= 2 ? columns[1] : nullptr, got, channels, bits,
                            stream_rate);
            }
            Record(&recording, columns, std::max(channels, 1), stream_rate, got);
        }
    }
    if (recording.open) {
        WavClose(&recording.wav);
    }
}

}  // namespace

void ConsumerStart(SampleBuffer *buffer, ConsumePace pace, const std::string &wav_path)
{
    g_consumer.buffer = buffer;
    g_consumer.pace = pace;
    g_consumer.wav_path = wav_path;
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
    if (!g_consumer.latencies.empty()) {
        std::vector<double> sorted = g_consumer.latencies;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(sorted.size() / 2), sorted.end());
        figures.latency_median_s = sorted[sorted.size() / 2];
    }
    return figures;
}
