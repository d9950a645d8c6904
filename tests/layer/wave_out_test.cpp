// The layer's waveOut subset. What it refuses needs no sound server; the
// rest runs against the private server that scripts/sound_server.py starts
// for it (TOLVANE_TEST_SINK names its null sink), recorded from the sink's
// monitor: every frame played, in order, bit for bit, the tail included.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"

#if defined(TOLVANE_TEST_SOUND_SERVER)
#include <pulse/simple.h>
#endif

namespace {

// Derives the two dependent fields so a format built here agrees with itself: 2 channels of 32
// bits give a block of 2 * 32 / 8 = 8 bytes, and at 48000 Hz 384000 bytes a second. A refusal of
// such a format is therefore due to the tag, channels, rate or bits passed in.
WAVEFORMATEX Format(WORD tag, WORD channels, DWORD rate, WORD bits)
{
    WAVEFORMATEX format{};
    format.wFormatTag = tag;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = bits;
    format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    return format;
}

const WAVEFORMATEX kStereoFloat = Format(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);

// Sets PULSE_SERVER for the scope of one test.
struct ServerAt {
    // A copy, not the pointer from getenv, which the setenv that follows may invalidate.
    std::string before;
    // Tells a variable that was unset from one set to an empty string; the destructor restores the
    // two differently.
    bool had = false;
    explicit ServerAt(const char *server)
    {
        const char *now = std::getenv("PULSE_SERVER");
        had = now != nullptr;
        before = had ? now : "";
        setenv("PULSE_SERVER", server, 1);
    }
    ~ServerAt()
    {
        if (had) {
            setenv("PULSE_SERVER", before.c_str(), 1);
        } else {
            unsetenv("PULSE_SERVER");
        }
    }
};

TEST(WaveOut, RefusesWhatItCannotPlay)
{
    HWAVEOUT device = nullptr;
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_INVALPARAM),
              waveOutOpen(nullptr, WAVE_MAPPER, &kStereoFloat, 0, 0, CALLBACK_NULL));
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_INVALPARAM), waveOutOpen(&device, WAVE_MAPPER, nullptr, 0, 0, CALLBACK_NULL));
    struct Case {
        WAVEFORMATEX format;
        MMRESULT expected;
    };
    // Valid but for the block size, 6 where two 32-bit channels need 8, so the refusal can come
    // from nothing else.
    WAVEFORMATEX misaligned = kStereoFloat;
    misaligned.nBlockAlign = 6;
    const Case formats[] = {
        {Format(WAVE_FORMAT_PCM, 2, 48000, 24), WAVERR_BADFORMAT},
        {Format(WAVE_FORMAT_PCM, 2, 48000, 8), WAVERR_BADFORMAT},
        {Format(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 16), WAVERR_BADFORMAT},
        {Format(WAVE_FORMAT_IEEE_FLOAT, 0, 48000, 32), WAVERR_BADFORMAT},
        {Format(WAVE_FORMAT_IEEE_FLOAT, 9, 48000, 32), WAVERR_BADFORMAT},
        {Format(WAVE_FORMAT_IEEE_FLOAT, 2, 0, 32), WAVERR_BADFORMAT},
        {Format(WAVE_FORMAT_IEEE_FLOAT, 2, 400000, 32), WAVERR_BADFORMAT},
        {Format(2, 2, 48000, 32), WAVERR_BADFORMAT},
        {misaligned, WAVERR_BADFORMAT},
    };
    for (const Case &c : formats) {
        // A non-null value goes in before each call, so the null found afterwards proves that the
        // refused open cleared the handle rather than left it alone.
        device = reinterpret_cast<HWAVEOUT>(&device);
        EXPECT_EQ(c.expected, waveOutOpen(&device, WAVE_MAPPER, &c.format, 0, 0, CALLBACK_NULL))
            << "case " << (&c - formats);
        EXPECT_EQ(nullptr, device);
    }
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_BADDEVICEID), waveOutOpen(&device, 3, &kStereoFloat, 0, 0, CALLBACK_NULL));
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOTSUPPORTED),
              waveOutOpen(&device, WAVE_MAPPER, &kStereoFloat, 0, 0, 0x00030000u));  // a callback function
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_INVALPARAM),
              waveOutOpen(&device, WAVE_MAPPER, &kStereoFloat, 0, 0, CALLBACK_EVENT));  // without its event

    // The header is zeroed and was not prepared, yet each call must report the null device, not
    // the state of the header.
    WAVEHDR header{};
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_INVALHANDLE), waveOutPrepareHeader(nullptr, &header, sizeof header));
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_INVALHANDLE), waveOutWrite(nullptr, &header, sizeof header));
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_INVALHANDLE), waveOutUnprepareHeader(nullptr, &header, sizeof header));
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_INVALHANDLE), waveOutPause(nullptr));
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_INVALHANDLE), waveOutRestart(nullptr));
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_INVALHANDLE), waveOutReset(nullptr));
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_INVALHANDLE), waveOutClose(nullptr));
}

TEST(WaveOut, WithoutASoundServerThereIsNoDeviceAndNoWait)
{
    // A socket path under the test's temporary directory where no server listens. Naming it
    // through PULSE_SERVER keeps the test from reaching a sound server that happens to run on the
    // machine.
    const std::string nowhere = "unix:" + std::string(testing::TempDir()) + "no-such-server/native";
    ServerAt server(nowhere.c_str());
    HWAVEOUT device = reinterpret_cast<HWAVEOUT>(&device);
    const MMRESULT result = waveOutOpen(&device, WAVE_MAPPER, &kStereoFloat, 0, 0, CALLBACK_NULL);
#if defined(TOLVANE_TEST_SOUND_SERVER)
    // With the client library at hand the layer can try to connect, and the failed connection
    // reads as a missing device; without the library the open reports a missing driver instead.
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_BADDEVICEID), result);
#else
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NODRIVER), result) << "no client library in this build or on this machine";
#endif
    EXPECT_EQ(nullptr, device);
}

#if defined(TOLVANE_TEST_SOUND_SERVER)

// The layer changes the flags while the test polls them, so they are loaded atomically. The
// acquire order means that whoever sees WHDR_DONE also sees what was written before it was set,
// and may refill the buffer.
DWORD Flags(WAVEHDR &header)
{
    return __atomic_load_n(&header.dwFlags, __ATOMIC_ACQUIRE);
}

// Polls each millisecond and gives up after 60 seconds, so a lost buffer fails the test instead of
// hanging it. Call it for a header that has been written: one merely prepared has no WHDR_DONE to
// wait for and would use up the whole time.
bool WaitDone(WAVEHDR &header)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((Flags(header) & WHDR_DONE) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Null when the variable is not set. WithServer skips its tests in that case, so Recorder can
// build a string from the result.
const char *TestSink()
{
    return std::getenv("TOLVANE_TEST_SINK");
}

// Records the test server's sink monitor, 32-bit float stereo at 48000.
struct Recorder {
    // Null when the connection failed, and again after Stop. The tests assert on it before they
    // play anything.
    pa_simple *stream = nullptr;
    std::mutex lock;
    std::vector<float> samples;  // under lock while the thread records
    std::atomic<bool> stop{false};
    std::thread thread;

    Recorder()
    {
        const std::string monitor = std::string(TestSink()) + ".monitor";
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<uint32_t>(-1);
        // 480 frames of 8 bytes, or 10 ms: the server delivers the recording in small pieces, so
        // Sounding keeps up with what is being played. The maxlength above, -1, leaves that limit
        // to the server.
        attributes.fragsize = 480 * 8;
        int error = 0;
        stream = pa_simple_new(nullptr, "wave_out_test", PA_STREAM_RECORD, monitor.c_str(), "record", &spec, nullptr,
                               &attributes, &error);
        if (stream != nullptr) {
            // Started last, once the stream and the members the thread uses are ready. If the
            // connection failed there is no thread, and Stop copes with that through joinable.
            thread = std::thread([this] {
                std::vector<float> chunk(480 * 2);
                while (!stop.load()) {
                    int read_error = 0;
                    // Blocks until the whole chunk is filled, so it runs outside the lock;
                    // otherwise Sounding would wait for the sound as well. The lock is held just
                    // for the append.
                    if (pa_simple_read(stream, chunk.data(), chunk.size() * sizeof(float), &read_error) < 0) {
                        return;
                    }
                    std::lock_guard<std::mutex> hold(lock);
                    samples.insert(samples.end(), chunk.begin(), chunk.end());
                }
            });
        }
    }
    // How many of the samples recorded are not silence.
    size_t Sounding()
    {
        std::lock_guard<std::mutex> hold(lock);
        return static_cast<size_t>(std::count_if(samples.begin(), samples.end(), [](float s) { return s != 0.0f; }));
    }
    std::vector<float> Stop()
    {
        // The order matters: the flag ends the loop after the read in progress, the join waits for
        // that, and only then can the stream be freed, since the read uses it. After the join the
        // samples need no lock. A second call finds nothing to join or free, so the destructor may
        // follow an explicit Stop.
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
        if (stream != nullptr) {
            pa_simple_free(stream);
            stream = nullptr;
        }
        return samples;
    }
    ~Recorder() { Stop(); }
};

// Sample i of the test's frames: never zero, every value its own.
float Sample(size_t i)
{
    // Sample(0) is 1e-6, Sample(1) is -2e-6, and the last of 48000 samples is about -0.048. The
    // values stay well inside the range of -1 to 1, and a lost, repeated or swapped sample shows
    // as a mismatch.
    return static_cast<float>(i + 1) * (i % 2 == 0 ? 1e-6f : -1e-6f);
}

// Records on until `samples` sounding samples have come (the monitor records
// silence once the tail is out), then checks they are Sample(0), Sample(1),
// ... in order, bit for bit. No sample of the test's is zero, so silence
// between them is the server's own: a machine too busy to keep the writer
// ahead makes the sink play whole frames of it, and the stream goes on after.
// Nothing else may come between them.
void ExpectPlayedInOrder(Recorder &recorder, size_t samples)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Running out of time is not reported here: the comparison below then finds too few samples
    // and fails with its counts.
    while (recorder.Sounding() < samples && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<float> recorded = recorder.Stop();
    size_t at = 0;
    // The recorder starts before the device is opened, so the recording begins with silence of no
    // fixed length.
    while (at < recorded.size() && recorded[at] == 0.0f) {
        ++at;
    }
    ASSERT_LT(at, recorded.size()) << "nothing was played";
    // Both the number of samples matched so far and the index of the next one expected.
    size_t same = 0;
    size_t silent_frames = 0;
    size_t stalls = 0;
    for (; same < samples && at < recorded.size(); ++at) {
        // Silence is accepted only as a whole frame on a frame boundary: an even number of samples
        // matched and two zeros in a row. A single zero, or one in the middle of a frame, goes on
        // to the comparison and fails there, because Sample gives no zero.
        if (recorded[at] == 0.0f && same % 2 == 0 && at + 1 < recorded.size() && recorded[at + 1] == 0.0f) {
            // Counts a run of silence once, at its first frame: three silent frames in a row add 1
            // to stalls and 3 to silent_frames. Reading at - 1 is in range because the loop starts
            // on a sounding sample, which cannot take this branch.
            stalls += recorded[at - 1] != 0.0f ? 1 : 0;
            ++silent_frames;
            ++at;  // the frame's other sample
            continue;
        }
        const float expected = Sample(same);
        // Compares bits, not values within a tolerance, so a change of volume or a conversion on
        // the way would show. The loop stops at the first difference, which leaves in same the
        // index of the sample that went wrong.
        if (std::memcmp(&recorded[at], &expected, sizeof expected) != 0) {
            break;
        }
        ++same;
    }
    EXPECT_EQ(samples, same) << "samples played in order, between silences, from the first (of " << recorded.size()
                             << " recorded; " << stalls << " silences, " << silent_frames << " frames)";
    if (stalls > 0) {
        std::printf("the server played %zu silences, %zu frames in all, into the stream (a busy machine)\n", stalls,
                    silent_frames);
    }
}

class WithServer : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test's body from running, so the bodies may rely on the
        // sink's name.
        if (TestSink() == nullptr) {
            GTEST_SKIP() << "needs the private sound server of scripts/sound_server.py (TOLVANE_TEST_SINK)";
        }
    }
};

TEST_F(WithServer, PlaysEveryFrameInOrderAndClosingPlaysOutTheTail)
{
    // Recording begins before the device opens, so the first frame played cannot be missed.
    Recorder recorder;
    ASSERT_NE(nullptr, recorder.stream);
    HWAVEOUT device = nullptr;
    ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR),
              waveOutOpen(&device, WAVE_MAPPER, &kStereoFloat, 0, 0, CALLBACK_NULL));
    // Half a second in buffers of 10 ms, four queued at a time.
    constexpr size_t kFrames = 24000;
    constexpr size_t kBufferFrames = 480;
    std::vector<float> buffers[4];
    WAVEHDR headers[4] = {};
    for (int i = 0; i < 4; ++i) {
        buffers[i].resize(kBufferFrames * 2);
        headers[i].lpData = reinterpret_cast<LPSTR>(buffers[i].data());
        headers[i].dwBufferLength = static_cast<DWORD>(buffers[i].size() * sizeof(float));
        ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutPrepareHeader(device, &headers[i], sizeof(WAVEHDR)));
    }
    // 24000 frames in steps of 480 make 50 writes over four headers in turn. The fifth write, at
    // frame 1920, comes back to header 0 and must wait for it if it is still queued.
    for (size_t written = 0, next = 0; written < kFrames; written += kBufferFrames, next = (next + 1) % 4) {
        // Asks for WHDR_INQUEUE first because on the first lap the headers are prepared but not
        // yet written; waiting for WHDR_DONE then would run into the time limit.
        if ((Flags(headers[next]) & WHDR_INQUEUE) != 0) {
            ASSERT_TRUE(WaitDone(headers[next]));
        }
        for (size_t s = 0; s < kBufferFrames * 2; ++s) {
            buffers[next][s] = Sample(written * 2 + s);
        }
        ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutWrite(device, &headers[next], sizeof(WAVEHDR)));
    }
    for (WAVEHDR &header : headers) {
        ASSERT_TRUE(WaitDone(header));
        EXPECT_EQ(0u, Flags(header) & WHDR_INQUEUE);
        EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR)));
    }
    // Closed at once: what the server still holds must be played, not dropped.
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutClose(device));
    // Once the monitor holds as many sounding samples as were written, the
    // tail was played.
    ExpectPlayedInOrder(recorder, kFrames * 2);
}

// Buffers of any length, as a caller may queue them: each one's whole frames
// are played in order (the server asks for frames in amounts of its own, so
// the layer joins and splits them); a half frame at a buffer's end is not
// played, and a buffer without a whole frame comes back done.
TEST_F(WithServer, BuffersOfAnyLengthPlayTheirWholeFramesInOrder)
{
    Recorder recorder;
    ASSERT_NE(nullptr, recorder.stream);
    HWAVEOUT device = nullptr;
    ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR),
              waveOutOpen(&device, WAVE_MAPPER, &kStereoFloat, 0, 0, CALLBACK_NULL));
    struct Length {
        size_t frames;
        bool half_frame;  // and half a frame more, which is not played
    };
    // One lap is 2042 frames, so the twelfth reaches 24000 with its fourth entry, cut from 1333 to
    // 1316. Seven lengths over four headers pair up differently on each lap, so a header gets
    // long, short and empty buffers in turn.
    const Length lengths[] = {{221, false}, {0, false}, {1, true}, {1333, false}, {0, true}, {480, true}, {7, false}};
    constexpr size_t kFrames = 24000;
    constexpr float kHalfFrame = 7.0f;  // no sample of the test's frames is this
    std::vector<float> buffers[4];
    WAVEHDR headers[4] = {};
    for (int i = 0; i < 4; ++i) {
        // The longest length, 1333 frames, and one frame of room for the half-frame marker, which
        // goes in at index 2666 of 2668.
        buffers[i].resize(1334 * 2);
        headers[i].lpData = reinterpret_cast<LPSTR>(buffers[i].data());
        headers[i].dwBufferLength = static_cast<DWORD>(buffers[i].size() * sizeof(float));
        ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutPrepareHeader(device, &headers[i], sizeof(WAVEHDR)));
    }
    size_t written = 0;
    for (size_t n = 0, next = 0; written < kFrames; ++n, next = (next + 1) % 4) {
        if ((Flags(headers[next]) & WHDR_INQUEUE) != 0) {
            ASSERT_TRUE(WaitDone(headers[next]));
        }
        const Length &length = lengths[n % std::size(lengths)];
        const size_t frames = std::min(length.frames, kFrames - written);
        for (size_t s = 0; s < frames * 2; ++s) {
            buffers[next][s] = Sample(written * 2 + s);
        }
        // Written even when the length leaves it out, so a read past the end of the buffer would
        // bring a 7 into the recording, just as a played half frame would.
        buffers[next][frames * 2] = kHalfFrame;
        // Replaces the full length the header was prepared with. The entry {1, true} gives 3
        // floats, 12 bytes, one and a half frames; {0, true} gives 4 bytes, less than a frame; {0,
        // false} gives none.
        headers[next].dwBufferLength = static_cast<DWORD>((frames * 2 + (length.half_frame ? 1 : 0)) * sizeof(float));
        ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutWrite(device, &headers[next], sizeof(WAVEHDR)));
        written += frames;
    }
    for (WAVEHDR &header : headers) {
        ASSERT_TRUE(WaitDone(header));
        EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR)));
    }
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutClose(device));
    ExpectPlayedInOrder(recorder, kFrames * 2);
}

// Whether the event was set within a generous time.
bool Notified(HANDLE event)
{
    // On an auto-reset event a successful wait also uses up the notice, so each call that returns
    // true accounts for one setting of the event.
    return WaitForSingleObject(event, 60000) == WAIT_OBJECT_0;
}

TEST_F(WithServer, TheEventOfCallbackEventIsSetAtTheOpenEachDoneBufferAndTheClose)
{
    // Auto-reset and unset at first. An event does not count: buffers finished before the test
    // wakes can share one notice, which is why the loop below allows fewer than three.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    HWAVEOUT device = nullptr;
    ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR),
              waveOutOpen(&device, WAVE_MAPPER, &kStereoFloat, reinterpret_cast<DWORD_PTR>(event), 0, CALLBACK_EVENT));
    EXPECT_TRUE(Notified(event)) << "at the open";
    std::vector<float> samples(480 * 2, 0.25f);
    WAVEHDR headers[3] = {};
    // Paused before anything is queued, so that no buffer can finish before the check that the
    // event stays quiet.
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutPause(device));
    for (WAVEHDR &header : headers) {
        header.lpData = reinterpret_cast<LPSTR>(samples.data());
        header.dwBufferLength = static_cast<DWORD>(samples.size() * sizeof(float));
        ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutPrepareHeader(device, &header, sizeof(WAVEHDR)));
        ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutWrite(device, &header, sizeof(WAVEHDR)));
    }
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 100)) << "nothing done while paused";
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutRestart(device));
    // Waiting on the event alone, every buffer comes back done, within a
    // notice per buffer.
    int notices = 0;
    const auto all_done = [&headers] {
        return std::all_of(std::begin(headers), std::end(headers),
                           [](WAVEHDR &header) { return (Flags(header) & WHDR_DONE) != 0; });
    };
    // The flags are looked at before each wait. If two buffers finish on one notice, the loop ends
    // after two; waiting for a third without looking could block until the time limit.
    while (!all_done() && notices < 3) {
        ASSERT_TRUE(Notified(event)) << "after " << notices << " notices";
        ++notices;
    }
    EXPECT_TRUE(all_done()) << "done after " << notices << " notices";
    for (WAVEHDR &header : headers) {
        EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR)));
    }
    // The loop can end on the flags while the event is still set. Without this wait, that leftover
    // would pass for the notice of the close. The result does not matter, as there may be nothing
    // left to take.
    WaitForSingleObject(event, 0);  // a notice of the last buffer not waited for above
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutClose(device));
    // No time is allowed, so the event must already be set when waveOutClose returns.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event, 0)) << "at the close";
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(WithServer, QueuedBuffersWaitWhilePausedAndComeBackDoneOnReset)
{
    HWAVEOUT device = nullptr;
    ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR),
              waveOutOpen(&device, WAVE_MAPPER, &kStereoFloat, 0, 0, CALLBACK_NULL));
    std::vector<float> samples(480 * 2, 0.25f);
    WAVEHDR headers[2] = {};
    for (WAVEHDR &header : headers) {
        header.lpData = reinterpret_cast<LPSTR>(samples.data());
        header.dwBufferLength = static_cast<DWORD>(samples.size() * sizeof(float));
    }
    // Not prepared yet, so the write is refused, and the header is still fit to be prepared and
    // queued below.
    EXPECT_EQ(static_cast<MMRESULT>(WAVERR_UNPREPARED), waveOutWrite(device, &headers[0], sizeof(WAVEHDR)));
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutPause(device));
    for (WAVEHDR &header : headers) {
        ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutPrepareHeader(device, &header, sizeof(WAVEHDR)));
        ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutWrite(device, &header, sizeof(WAVEHDR)));
    }
    EXPECT_EQ(static_cast<MMRESULT>(WAVERR_STILLPLAYING), waveOutWrite(device, &headers[0], sizeof(WAVEHDR)));
    // Ten times the length of a 10 ms buffer: without the pause, the first would have had time to
    // play.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (WAVEHDR &header : headers) {
        EXPECT_EQ(WHDR_PREPARED | WHDR_INQUEUE, Flags(header)) << "held while paused";
        EXPECT_EQ(static_cast<MMRESULT>(WAVERR_STILLPLAYING), waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR)));
    }
    // Refused while buffers are queued, and the device stays open: the reset that follows still
    // uses it.
    EXPECT_EQ(static_cast<MMRESULT>(WAVERR_STILLPLAYING), waveOutClose(device));
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutReset(device));
    // Checked at once, without WaitDone: the buffers must be back by the time waveOutReset
    // returns, though none was played.
    for (WAVEHDR &header : headers) {
        EXPECT_EQ(WHDR_PREPARED | WHDR_DONE, Flags(header)) << "back, done, from the reset";
        EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR)));
    }
    // Restarted, a buffer plays again.
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutRestart(device));
    // Prepared again because the loop above unprepared it.
    ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutPrepareHeader(device, &headers[0], sizeof(WAVEHDR)));
    ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutWrite(device, &headers[0], sizeof(WAVEHDR)));
    EXPECT_TRUE(WaitDone(headers[0]));
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutUnprepareHeader(device, &headers[0], sizeof(WAVEHDR)));
    EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutClose(device));
}

// Resumes the stopped test server when it goes out of scope, whatever happened.
struct ServerStopped {
    pid_t pid;
    // SIGSTOP freezes the process without ending it, so its connections stay open but get no
    // answer. The destructor's SIGCONT also runs when a failed ASSERT leaves the scope, so later
    // tests do not meet a frozen server.
    explicit ServerStopped(pid_t server) : pid(server) { kill(pid, SIGSTOP); }
    ~ServerStopped() { kill(pid, SIGCONT); }
};

TEST_F(WithServer, AStoppedServerHoldsNoCallForEver)
{
    const char *server_pid = std::getenv("TOLVANE_TEST_SERVER_PID");
    if (server_pid == nullptr) {
        GTEST_SKIP() << "needs the pid of the private sound server (TOLVANE_TEST_SERVER_PID)";
    }
    HWAVEOUT device = nullptr;
    ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR),
              waveOutOpen(&device, WAVE_MAPPER, &kStereoFloat, 0, 0, CALLBACK_NULL));
    // Eight buffers of 10 ms: more than the server takes in before it is stopped.
    std::vector<float> samples(480 * 2, 0.25f);
    WAVEHDR headers[8] = {};
    for (WAVEHDR &header : headers) {
        header.lpData = reinterpret_cast<LPSTR>(samples.data());
        header.dwBufferLength = static_cast<DWORD>(samples.size() * sizeof(float));
        ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutPrepareHeader(device, &header, sizeof(WAVEHDR)));
    }
    // One buffer is played through first, so the server stops in the middle of a working stream
    // and not during its start.
    ASSERT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutWrite(device, &headers[0], sizeof(WAVEHDR)));
    ASSERT_TRUE(WaitDone(headers[0])) << "played before the server stops";
    std::atomic<bool> returned{false};
    // Declared outside the block so that it can be joined after the server resumes. A call that
    // hangs on the stopped server can then finish, and the test fails instead of blocking for
    // good.
    std::thread caller;
    {
        ServerStopped stopped(static_cast<pid_t>(std::atoll(server_pid)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what the server asked for before it stopped
        // Header 0 goes in a second time without being prepared again; being done, it may be
        // written anew. The writes must succeed although the server answers nothing.
        for (WAVEHDR &header : headers) {
            EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutWrite(device, &header, sizeof(WAVEHDR)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Asks for any, not all: the server may have requested some frames before it stopped, and
        // the buffers filling that request can be done already.
        EXPECT_TRUE(std::any_of(std::begin(headers), std::end(headers),
                                [](WAVEHDR &header) { return (Flags(header) & WHDR_INQUEUE) != 0; }))
            << "a stopped server takes in nothing";
        EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutPause(device));
        EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutRestart(device));
        // The reset and the close return while the server is still stopped.
        caller = std::thread([&] {
            EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutReset(device));
            for (WAVEHDR &header : headers) {
                EXPECT_EQ(WHDR_PREPARED | WHDR_DONE, Flags(header)) << "back, done, from the reset";
                EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR),
                          waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR)));
            }
            EXPECT_EQ(static_cast<MMRESULT>(MMSYSERR_NOERROR), waveOutClose(device));
            // Set last, after the close, so that it stands for the whole sequence.
            returned = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!returned && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(returned.load()) << "the reset and the close returned while the server was stopped";
    }
    // Comes after the block, when the server runs again, and before device, headers and samples,
    // which the thread and the layer use, go out of scope.
    caller.join();
}

#endif

}  // namespace
