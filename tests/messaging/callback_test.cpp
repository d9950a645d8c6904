// The callback receiver as an application uses it: opened with options, fed
// blocks from another thread through its window as a sender would, called
// back on its consumer thread, stopped from every side. Waits are for
// conditions with generous deadlines; pacing is checked only as an upper
// bound that no delay of the machine can break.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "messaging/sb_buffer.h"
#include "messaging/sb_callback.h"
#include "messaging/sb_receive.h"
#include "messaging/sb_wire_build.h"
#include "platform/win32.h"
#include "tests/support/stamps.h"
#include "tests/support/window_directory.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kGenerousSeconds = 60.0;
const Extended80 kStart = StampBytes(kStamp2024Bytes);

// A class name no other test process uses (the Windows desktop is shared).
std::string UniqueClass()
{
    static std::mt19937 random{std::random_device{}() ^ static_cast<unsigned>(Clock::now().time_since_epoch().count())};
    static int serial = 0;
    char name[24];
    std::snprintf(name, sizeof name, "TQcb%08x%d", static_cast<unsigned>(random()), serial++);
    return name;
}

bool WaitFor(const std::function<bool()> &condition, double seconds = kGenerousSeconds)
{
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < until) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

struct Call {
    std::vector<float> frames;
    int32_t channels = 0;
    double rate = 0.0;
    SbFrameTimes times{};
    Clock::time_point at;
};

struct FormatCall {
    int32_t channels = 0;
    double rate = 0.0;
    int32_t bits = 0;
    size_t calls_before = 0;  // frames calls made before it
};

// What the callbacks saw, and what they are to do.
struct Collector {
    std::mutex lock;
    std::vector<Call> calls;
    std::vector<FormatCall> formats;
    int64_t frames = 0;
    int32_t answer = SB_RECEIVER_OK;     // what the frames callback answers
    SbReceiverId close_from_callback = 0;  // closed from the first call when set
    int32_t close_result = 99;
    int sleep_ms = 0;                    // each call takes this long
    bool returned = false;               // the last call has returned

    int64_t Frames()
    {
        std::lock_guard<std::mutex> hold(lock);
        return frames;
    }
    size_t Calls()
    {
        std::lock_guard<std::mutex> hold(lock);
        return calls.size();
    }
};

int32_t OnFrames(void *user, const float *frames, int32_t count, int32_t channels, double rate,
                 const SbFrameTimes *times)
{
    auto *collector = static_cast<Collector *>(user);
    SbReceiverId close = 0;
    int sleep_ms = 0;
    {
        std::lock_guard<std::mutex> hold(collector->lock);
        Call call;
        call.frames.assign(frames, frames + static_cast<size_t>(count) * static_cast<size_t>(channels));
        call.channels = channels;
        call.rate = rate;
        call.times = *times;
        call.at = Clock::now();
        collector->calls.push_back(call);
        collector->frames += count;
        collector->returned = false;
        close = collector->close_from_callback;
        collector->close_from_callback = 0;
        sleep_ms = collector->sleep_ms;
    }
    if (close != 0) {
        const int32_t result = SB_CloseReceiver(close);
        std::lock_guard<std::mutex> hold(collector->lock);
        collector->close_result = result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    std::lock_guard<std::mutex> hold(collector->lock);
    collector->returned = true;
    return collector->answer;
}

int32_t OnFormat(void *user, int32_t channels, double rate, int32_t bits)
{
    auto *collector = static_cast<Collector *>(user);
    std::lock_guard<std::mutex> hold(collector->lock);
    collector->formats.push_back({channels, rate, bits, collector->calls.size()});
    return SB_RECEIVER_OK;
}

class CallbackReceiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseOwnWindowDirectory();
        SB_InitReceiverOptions(&options);
        class_name = UniqueClass();
        options.window_class = class_name.c_str();
        options.on_frames = OnFrames;
        options.on_format = OnFormat;
        options.user = &collector;
        options.pace = SB_PACE_FAST;
    }
    void TearDown() override
    {
        if (receiver != 0) {
            SB_CloseReceiver(receiver);
        }
    }

    void Open()
    {
        ASSERT_EQ(SB_RECEIVER_OK, SB_OpenReceiver(&options, &receiver));
        ASSERT_GT(receiver, 0);
        window = FindWindowA(class_name.c_str(), nullptr);
        ASSERT_NE(nullptr, window) << "the sender finds the window as soon as the open returns";
    }

    int32_t Send(const std::vector<uint8_t> &bytes)
    {
        COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(bytes.size()),
                                const_cast<uint8_t *>(bytes.data())};
        return static_cast<int32_t>(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&envelope)));
    }

    // A timed block as the sender sends it after `generated` frames in all:
    // 16-bit samples counting up from `first_value`.
    std::vector<uint8_t> TimedBlock(int32_t frames, int64_t generated, int32_t channels = 2, int32_t bits = 16,
                                    double rate = 22050.0)
    {
        BlockSpec spec;
        spec.frames = frames;
        spec.channels = channels;
        spec.bits = bits;
        spec.sample_rate = rate;
        spec.stamp = UTL_Ext80Advance(kStart, generated, rate);
        spec.pattern = true;
        return BuildBlock(spec);
    }

    SbReceiverOptions options{};
    std::string class_name;
    Collector collector;
    SbReceiverId receiver = 0;
    HWND window = nullptr;
};

// The 16-bit stereo frames of BuildBlock's pattern, as the ring gives them.
std::vector<float> PatternFloats(int32_t frames)
{
    BlockSpec spec;
    spec.frames = frames;
    spec.pattern = true;
    const std::vector<uint8_t> bytes = BuildBlock(spec);
    std::vector<float> out;
    for (size_t at = SB_SAMPLE_HEADER_BYTES; at + 1 < bytes.size(); at += 2) {
        int16_t sample;
        std::memcpy(&sample, &bytes[at], 2);
        out.push_back(static_cast<float>(sample * (1.0 / 32767)));
    }
    return out;
}

TEST_F(CallbackReceiver, DeliversEveryFrameInterleavedWithBothTimesOfItsFirstFrame)
{
    Open();
    // Queries are answered as the receiving half answers them.
    EXPECT_EQ(1, Send(BuildQuery(QUERY_PRESENCE)));
    EXPECT_EQ(2, Send(BuildQuery(QUERY_CHANNELS)));
    EXPECT_EQ(22050, Send(BuildQuery(QUERY_SAMPLE_RATE)));
    constexpr int kBlocks = 6;
    constexpr int32_t kFrames = 1000;
    for (int block = 0; block < kBlocks; ++block) {
        EXPECT_GT(Send(TimedBlock(kFrames, (block + 1) * kFrames)), 0) << "block " << block << " taken in";
    }
    ASSERT_TRUE(WaitFor([this] { return collector.Frames() == kBlocks * kFrames; }));
    std::lock_guard<std::mutex> hold(collector.lock);
    ASSERT_EQ(1u, collector.formats.size());
    EXPECT_EQ(0u, collector.formats[0].calls_before) << "the format is told before the first frames";
    EXPECT_EQ(2, collector.formats[0].channels);
    EXPECT_EQ(22050.0, collector.formats[0].rate);
    EXPECT_EQ(16, collector.formats[0].bits);
    const std::vector<float> block = PatternFloats(kFrames);
    int64_t next = 0;
    int64_t read_times = 0;
    for (const Call &call : collector.calls) {
        ASSERT_EQ(2, call.channels);
        ASSERT_EQ(22050.0, call.rate);
        ASSERT_EQ(next, call.times.first_frame) << "calls follow one another";
        for (size_t i = 0; i < call.frames.size(); ++i) {
            const size_t in_block = static_cast<size_t>((next * 2 + static_cast<int64_t>(i)) % (kFrames * 2));
            ASSERT_EQ(block[in_block], call.frames[i]) << "frame " << next << " sample " << i;
        }
        // Each block left nothing waiting: exact, and the frame's own time is
        // the stream's start plus the frames before it.
        ASSERT_EQ(SB_TIME_EXACT, call.times.frame_time_kind);
        const double own_off =
            UTL_Ext80ToDouble(UTL_Ext80Sub(call.times.frame_stamp, UTL_Ext80Advance(kStart, next, 22050.0))) * 22050.0;
        EXPECT_NEAR(0.0, own_off, 1e-3) << "frame " << next;
        EXPECT_EQ(UTL_Ext80ToDouble(call.times.frame_stamp), call.times.frame_time);
        // SB_GetReadTime carries the newest stamp back: ahead by that block's
        // frames. (It answers 0 for a mark rewritten twice while it read it.)
        if (call.times.read_time_known == 1) {
            ++read_times;
            const double lead =
                UTL_Ext80ToDouble(UTL_Ext80Sub(call.times.read_stamp, call.times.frame_stamp)) * 22050.0;
            EXPECT_NEAR(kFrames, lead, 1e-3) << "frame " << next;
            EXPECT_EQ(UTL_Ext80ToDouble(call.times.read_stamp), call.times.read_time);
        }
        next += static_cast<int64_t>(call.frames.size() / 2);
    }
    EXPECT_GT(read_times, 0);
    SbReceiverStatus status{};
    ASSERT_EQ(SB_RECEIVER_OK, SB_GetReceiverStatus(receiver, &status));
    EXPECT_EQ(kBlocks * kFrames, status.frames_received);
    EXPECT_EQ(kBlocks * kFrames, status.frames_delivered);
    EXPECT_EQ(kBlocks, status.blocks);
    EXPECT_EQ(0, status.blocks_refused);
    EXPECT_EQ(1, status.running);
}

TEST_F(CallbackReceiver, OneCallNeverSpansTwoFormats)
{
    options.frames_per_callback = 4096;
    Open();
    struct Part {
        int32_t frames, channels, bits;
        double rate;
    };
    const Part parts[] = {{1000, 2, 16, 22050.0}, {1500, 1, 32, 22050.0}, {700, 2, 16, 48000.0}, {300, 2, 8, 48000.0}};
    int64_t generated = 0;
    for (const Part &part : parts) {
        generated += part.frames;
        ASSERT_GT(Send(TimedBlock(part.frames, generated, part.channels, part.bits, part.rate)), 0);
    }
    ASSERT_TRUE(WaitFor([this] { return collector.Frames() == 3500; }));
    std::lock_guard<std::mutex> hold(collector.lock);
    ASSERT_EQ(4u, collector.formats.size());
    for (size_t p = 0; p < 4; ++p) {
        SCOPED_TRACE(p);
        const FormatCall &format = collector.formats[p];
        EXPECT_EQ(parts[p].channels, format.channels);
        EXPECT_EQ(parts[p].bits, format.bits);
        EXPECT_EQ(parts[p].rate, format.rate);
        const size_t end = p + 1 < 4 ? collector.formats[p + 1].calls_before : collector.calls.size();
        int64_t frames = 0;
        for (size_t c = format.calls_before; c < end; ++c) {
            EXPECT_EQ(parts[p].channels, collector.calls[c].channels);
            EXPECT_EQ(parts[p].rate, collector.calls[c].rate);
            frames += static_cast<int64_t>(collector.calls[c].frames.size()) / parts[p].channels;
        }
        EXPECT_EQ(parts[p].frames, frames) << "the frames of this format, in its own calls";
    }
}

TEST_F(CallbackReceiver, DevicePaceHandsWholePeriodsAndTheRestOnlyBeforeAChange)
{
    options.pace = SB_PACE_DEVICE;
    options.frames_per_callback = 256;
    Open();
    ASSERT_GT(Send(TimedBlock(1000, 1000)), 0);
    ASSERT_GT(Send(TimedBlock(10, 1010, 1, 16)), 0);
    ASSERT_TRUE(WaitFor([this] { return collector.Frames() == 1000; }));
    ASSERT_GT(Send(TimedBlock(300, 1310)), 0);
    ASSERT_TRUE(WaitFor([this] { return collector.Frames() == 1266; }));
    // The last 44 frames wait for a period's worth; nothing more comes meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> hold(collector.lock);
    std::vector<size_t> sizes;
    for (const Call &call : collector.calls) {
        sizes.push_back(call.frames.size() / static_cast<size_t>(call.channels));
    }
    EXPECT_EQ((std::vector<size_t>{256, 256, 256, 232, 10, 256}), sizes);
}

TEST_F(CallbackReceiver, RealtimePaceTakesNoFrameBeforeItIsDue)
{
    options.pace = SB_PACE_REALTIME;
    Open();
    const Clock::time_point sent = Clock::now();  // no frame can be due before the first one came
    ASSERT_GT(Send(TimedBlock(32768, 32768)), 0);  // one block: the ring runs dry only at its end
    ASSERT_TRUE(WaitFor([this] { return collector.Frames() == 32768; }));
    std::lock_guard<std::mutex> hold(collector.lock);
    int64_t taken = 0;
    for (size_t c = 0; c < collector.calls.size(); ++c) {
        const size_t frames = collector.calls[c].frames.size() / 2;
        taken += static_cast<int64_t>(frames);
        const double due = std::chrono::duration<double>(collector.calls[c].at - sent).count() * 22050.0;
        ASSERT_LE(static_cast<double>(taken), due + 1.0) << "frames taken ahead of the stream's clock";
        ASSERT_LE(frames, 1024u);
        if (c + 1 < collector.calls.size()) {
            ASSERT_GE(frames, 220u) << "call " << c << ": reads of about 10 ms, not of a frame or two";
        }
    }
}

TEST_F(CallbackReceiver, RealtimePaceMakesNoTimeUpThatTheRingStoodDry)
{
    // A device that ran dry played silence: frames that come afterwards are
    // due from their arrival on, whenever the consumer looks at them.
    options.pace = SB_PACE_REALTIME;
    Open();
    ASSERT_GT(Send(TimedBlock(2000, 2000)), 0);
    ASSERT_TRUE(WaitFor([this] { return collector.Frames() == 2000; }));
    const size_t calls_before = collector.Calls();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // dry
    const Clock::time_point sent = Clock::now();
    ASSERT_GT(Send(TimedBlock(4096, 6096)), 0);
    ASSERT_TRUE(WaitFor([this] { return collector.Frames() == 6096; }));
    std::lock_guard<std::mutex> hold(collector.lock);
    int64_t taken = 0;
    for (size_t c = calls_before; c < collector.calls.size(); ++c) {
        taken += static_cast<int64_t>(collector.calls[c].frames.size() / 2);
        const double due = std::chrono::duration<double>(collector.calls[c].at - sent).count() * 22050.0;
        ASSERT_LE(static_cast<double>(taken), due + 1.0) << "call " << c << ": the dry spell was made up";
    }
}

TEST_F(CallbackReceiver, AStopFromTheCallbackEndsBothThreadsAndTheWindow)
{
    collector.answer = SB_RECEIVER_STOP;
    Open();
    ASSERT_GT(Send(TimedBlock(1000, 1000)), 0);
    ASSERT_EQ(1, SB_WaitReceiver(receiver, 60000));
    EXPECT_EQ(1u, collector.Calls()) << "no call after the one that asked to stop";
    SbReceiverStatus status{};
    ASSERT_EQ(SB_RECEIVER_OK, SB_GetReceiverStatus(receiver, &status));
    EXPECT_EQ(0, status.running);
    EXPECT_TRUE(WaitFor([this] { return FindWindowA(class_name.c_str(), nullptr) == nullptr; })) << "the window went";
    EXPECT_EQ(SB_RECEIVER_OK, SB_CloseReceiver(receiver));
    EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_CloseReceiver(receiver));
    EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_GetReceiverStatus(receiver, &status));
    EXPECT_EQ(1, SB_WaitReceiver(receiver, 0)) << "a closed receiver has ended";
    receiver = 0;
}

TEST_F(CallbackReceiver, ACloseFromTheCallbackFreesEverythingOnceItReturns)
{
    Open();
    {
        std::lock_guard<std::mutex> hold(collector.lock);
        collector.close_from_callback = receiver;
    }
    ASSERT_GT(Send(TimedBlock(1000, 1000)), 0);
    ASSERT_EQ(1, SB_WaitReceiver(receiver, -1));
    SbReceiverStatus status{};
    EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_GetReceiverStatus(receiver, &status)) << "closed, not only ended";
    {
        std::lock_guard<std::mutex> hold(collector.lock);
        EXPECT_EQ(SB_RECEIVER_OK, collector.close_result);
        EXPECT_TRUE(collector.returned);
    }
    EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_CloseReceiver(receiver));
    // The class and the slot were given back: the same class opens again.
    const SbReceiverId closed = receiver;
    receiver = 0;
    Open();
    EXPECT_NE(closed, receiver);
    EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_CloseReceiver(closed));
}

TEST_F(CallbackReceiver, AnOpenOfTheClassWaitsForAReceiverClosedFromItsCallback)
{
    collector.sleep_ms = 300;  // the callback runs on after its close
    Open();
    {
        std::lock_guard<std::mutex> hold(collector.lock);
        collector.close_from_callback = receiver;
    }
    ASSERT_GT(Send(TimedBlock(1000, 1000)), 0);
    ASSERT_TRUE(WaitFor([this] {
        std::lock_guard<std::mutex> hold(collector.lock);
        return collector.close_result != 99;
    }));
    const SbReceiverId closing = receiver;
    receiver = 0;
    Open();  // the class is still held while the callback sleeps
    EXPECT_NE(closing, receiver);
    std::lock_guard<std::mutex> hold(collector.lock);
    EXPECT_TRUE(collector.returned) << "the open returned before the closed receiver was freed";
}

TEST_F(CallbackReceiver, ACloseFromAnotherThreadWaitsForTheRunningCallback)
{
    collector.sleep_ms = 300;
    Open();
    ASSERT_GT(Send(TimedBlock(1000, 1000)), 0);
    ASSERT_TRUE(WaitFor([this] { return collector.Calls() > 0; }));
    std::thread closer([this] { EXPECT_EQ(SB_RECEIVER_OK, SB_CloseReceiver(receiver)); });
    closer.join();
    const size_t calls = collector.Calls();
    {
        std::lock_guard<std::mutex> hold(collector.lock);
        EXPECT_TRUE(collector.returned) << "the close returned while a callback still ran";
    }
    EXPECT_EQ(nullptr, FindWindowA(class_name.c_str(), nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls, collector.Calls()) << "no call after the close";
    receiver = 0;
}

TEST_F(CallbackReceiver, ClosingTheWindowEndsTheReceiver)
{
    Open();
    EXPECT_EQ(0, SB_WaitReceiver(receiver, 0));
    PostMessageA(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(1, SB_WaitReceiver(receiver, 60000));
}

// A block of `frames` frames, as in the scripts of a bounded delay: without
// a stamp, so that blocks of one format make one run that the consumer takes
// only in whole periods.
std::vector<uint8_t> DelayBlock(int32_t frames, double rate = 22050.0, int32_t channels = 2, int32_t bits = 16)
{
    BlockSpec spec;
    spec.msg_type = MSG_LONG_BLOCK;
    spec.frames = frames;
    spec.sample_rate = rate;
    spec.channels = channels;
    spec.bits = bits;
    return BuildBlock(spec);
}

struct ScriptStep {
    std::vector<uint8_t> message;
    int32_t answer;
};

// The device pace with periods of 16384 frames takes nothing out of these
// small fills (a change of format would hand on the frames before it: each
// script has one format), so each answer depends on the messages alone.
TEST_F(CallbackReceiver, ABoundedDelayAnswersTheRoomBelowItsTargetOnEveryMessage)
{
    struct Case {
        const char *what;
        int32_t latency_ms;
        std::vector<ScriptStep> steps;
        double held_ms;  // and the rate it is held at, and whether the floor raised it
        double held_rate;
        int32_t raised;
    };
    const Case cases[] = {
        {"150 ms at 22050: 3307 frames, answered x 2 channels to a sender that asked for 2",
         150,
         {{BuildQuery(QUERY_CHANNELS), 2},
          {BuildQuery(QUERY_FREE_SPACE), 3307 * 2},
          {DelayBlock(1000), 2307 * 2},
          {BuildQuery(QUERY_FREE_SPACE), 2307 * 2},
          {BuildQuery(QUERY_FILL_LEVEL), 1000},  // other queries as the module answers them
          {BuildQuery(QUERY_PRESENCE), 1},
          {DelayBlock(2307), 1},  // up to the target: stored, no room left, yet never 0 (refused)
          {DelayBlock(1000), 1},  // beyond it (a sender that did not ask): stored, 1
          {BuildQuery(QUERY_FREE_SPACE), 0},  // a query is told the room as it is
          {BuildQuery(QUERY_FILL_LEVEL), 4307},
          {DelayBlock(100, 22050.0, 2, 24), 1}},  // a width no writer stores: nothing stored, yet not refused
         3307 / 22.05,
         22050.0,
         0},
        {"a 4-channel 32-bit sender of its own count: no block comes until the room is figured for 4",
         150,
         {{BuildQuery(QUERY_FREE_SPACE), 3307},  // no block and no query 2: for one channel
          {BuildQuery(QUERY_FREE_SPACE), 3307 * 2},  // no block came of it: one channel more
          {BuildQuery(QUERY_FREE_SPACE), 3307 * 3},
          {BuildQuery(QUERY_FREE_SPACE), 3307 * 4},
          {BuildQuery(QUERY_FREE_SPACE), 3307 * 4},  // never beyond 4
          {DelayBlock(1000, 22050.0, 4, 32), 2048 * 4},  // then the block's count, and its width's block
          {BuildQuery(QUERY_FREE_SPACE), 2048 * 4}},
         3307 / 22.05,
         22050.0,
         0},
        {"50 ms: queries at the rate the receiver started with, then the floor at the stream's 8000",
         50,
         {{BuildQuery(QUERY_FREE_SPACE), 1764},  // the floor at 22050: 80 ms; one channel before a block
          {DelayBlock(1024, 8000.0), (1664 - 1024) * 2},  // 208 ms at 8000
          {BuildQuery(QUERY_FREE_SPACE), 640 * 2}},
         208.0,
         8000.0,
         1},
        {"a target beyond what the ring holds: cut to 65535 frames",
         5000,
         {{DelayBlock(1000), 8192 * 2}},
         65535 / 22.05,
         22050.0,
         0},
        {"a target beyond a block: one block of the stream's width and channel count",
         1000,
         {{BuildQuery(QUERY_CHANNELS), 2},
          {BuildQuery(QUERY_FREE_SPACE), 8192 * 2},  // 16-bit stereo
          {DelayBlock(100, 22050.0, 4, 32), 2048 * 4},  // 32-bit, 4 channels
          {BuildQuery(QUERY_FREE_SPACE), 2048 * 4}},
         1000.0,
         22050.0,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SbReceiverOptions delayed = options;
        const std::string name = UniqueClass();
        delayed.window_class = name.c_str();
        delayed.pace = SB_PACE_DEVICE;
        delayed.frames_per_callback = SB_MAX_FRAMES_PER_CALLBACK;
        delayed.latency_ms = c.latency_ms;
        SbReceiverId id = 0;
        ASSERT_EQ(SB_RECEIVER_OK, SB_OpenReceiver(&delayed, &id));
        window = FindWindowA(name.c_str(), nullptr);
        ASSERT_NE(nullptr, window);
        SbReceiverLatency latency{};
        ASSERT_EQ(SB_RECEIVER_OK, SB_GetReceiverLatency(id, &latency));
        EXPECT_EQ(c.latency_ms, latency.asked_ms);
        EXPECT_EQ(0.0, latency.held_ms) << "nothing held before the first answer";
        for (size_t step = 0; step < c.steps.size(); ++step) {
            EXPECT_EQ(c.steps[step].answer, Send(c.steps[step].message)) << "step " << step;
        }
        ASSERT_EQ(SB_RECEIVER_OK, SB_GetReceiverLatency(id, &latency));
        EXPECT_EQ(c.latency_ms, latency.asked_ms);
        EXPECT_DOUBLE_EQ(c.held_ms, latency.held_ms);
        EXPECT_EQ(c.held_rate, latency.held_rate);
        EXPECT_EQ(c.raised, latency.raised);
        EXPECT_EQ(0, latency.reserved_28);
        SbReceiverStatus status{};
        ASSERT_EQ(SB_RECEIVER_OK, SB_GetReceiverStatus(id, &status));
        EXPECT_EQ(0, status.blocks_refused) << "a block answered 0 for the delay was stored all the same";
        EXPECT_EQ(SB_RECEIVER_OK, SB_CloseReceiver(id));
    }
}

TEST_F(CallbackReceiver, WithoutABoundedDelayEveryAnswerIsTheModulesOwn)
{
    options.pace = SB_PACE_DEVICE;
    options.frames_per_callback = SB_MAX_FRAMES_PER_CALLBACK;
    ASSERT_EQ(0, options.latency_ms) << "the default";
    Open();
    SampleBuffer *own = nullptr;
    ASSERT_EQ(1, SB_Create(&own, 22050.0, 2));
    // The last block changes the format: the consumer may take the frames
    // before it from then on, so nothing is asked after it.
    const std::vector<uint8_t> script[] = {
        BuildQuery(QUERY_FREE_SPACE), DelayBlock(1000),  BuildQuery(QUERY_FREE_SPACE), DelayBlock(8192),
        BuildQuery(QUERY_FILL_LEVEL), DelayBlock(1024, 8000.0),
    };
    for (const std::vector<uint8_t> &message : script) {
        SCOPED_TRACE(static_cast<size_t>(&message - script));
        std::vector<uint8_t> copy = message;
        COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(copy.size()), copy.data()};
        EXPECT_EQ(SB_OnCopyData(own, &envelope), Send(message));
    }
    EXPECT_EQ(65535 - 1000 - 8192 - 1024, SB_FreeSpace(own)) << "the whole free room, far above any floor";
    SB_Destroy(&own);
    SbReceiverLatency latency{};
    ASSERT_EQ(SB_RECEIVER_OK, SB_GetReceiverLatency(receiver, &latency));
    EXPECT_EQ(0.0, latency.asked_ms);
    EXPECT_EQ(0.0, latency.held_ms);
    EXPECT_EQ(0, latency.raised);
}

TEST_F(CallbackReceiver, ArgumentsOutOfRangeAreRefusedWithTheirReason)
{
    struct Case {
        const char *what;
        void (*spoil)(SbReceiverOptions &);
        int32_t result;
    };
    static const std::string long_class(256, 'x');
    const Case cases[] = {
        {"a record of another size", [](SbReceiverOptions &o) { o.struct_bytes -= 8; }, SB_RECEIVER_ERR_VERSION},
        {"pace 3", [](SbReceiverOptions &o) { o.pace = 3; }, SB_RECEIVER_ERR_ARGUMENT},
        {"pace -1", [](SbReceiverOptions &o) { o.pace = -1; }, SB_RECEIVER_ERR_ARGUMENT},
        {"rate 0", [](SbReceiverOptions &o) { o.sample_rate = 0.0; }, SB_RECEIVER_ERR_ARGUMENT},
        {"rate NaN", [](SbReceiverOptions &o) { o.sample_rate = std::nan(""); }, SB_RECEIVER_ERR_ARGUMENT},
        {"rate infinite", [](SbReceiverOptions &o) { o.sample_rate = HUGE_VAL; }, SB_RECEIVER_ERR_ARGUMENT},
        {"0 channels", [](SbReceiverOptions &o) { o.channels = 0; }, SB_RECEIVER_ERR_ARGUMENT},
        {"5 channels", [](SbReceiverOptions &o) { o.channels = 5; }, SB_RECEIVER_ERR_ARGUMENT},
        {"0 frames a call", [](SbReceiverOptions &o) { o.frames_per_callback = 0; }, SB_RECEIVER_ERR_ARGUMENT},
        {"16385 frames a call", [](SbReceiverOptions &o) { o.frames_per_callback = 16385; }, SB_RECEIVER_ERR_ARGUMENT},
        {"show_window 2", [](SbReceiverOptions &o) { o.show_window = 2; }, SB_RECEIVER_ERR_ARGUMENT},
        {"latency_ms -1", [](SbReceiverOptions &o) { o.latency_ms = -1; }, SB_RECEIVER_ERR_ARGUMENT},
        {"latency_ms INT32_MIN", [](SbReceiverOptions &o) { o.latency_ms = INT32_MIN; }, SB_RECEIVER_ERR_ARGUMENT},
        {"no frames callback", [](SbReceiverOptions &o) { o.on_frames = nullptr; }, SB_RECEIVER_ERR_ARGUMENT},
        {"an empty class", [](SbReceiverOptions &o) { o.window_class = ""; }, SB_RECEIVER_ERR_ARGUMENT},
        {"a class of 256 characters", [](SbReceiverOptions &o) { o.window_class = long_class.c_str(); },
         SB_RECEIVER_ERR_ARGUMENT},
        {"a title of 256 characters", [](SbReceiverOptions &o) { o.window_title = long_class.c_str(); },
         SB_RECEIVER_ERR_ARGUMENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SbReceiverOptions spoilt = options;
        c.spoil(spoilt);
        SbReceiverId id = 77;
        EXPECT_EQ(c.result, SB_OpenReceiver(&spoilt, &id));
        EXPECT_EQ(0, id);
        EXPECT_EQ(nullptr, FindWindowA(class_name.c_str(), nullptr)) << "nothing left behind";
    }
    SbReceiverId id = 77;
    EXPECT_EQ(SB_RECEIVER_ERR_ARGUMENT, SB_OpenReceiver(nullptr, &id));
    EXPECT_EQ(0, id);
    EXPECT_EQ(SB_RECEIVER_ERR_ARGUMENT, SB_OpenReceiver(&options, nullptr));
    SbReceiverStatus status{};
    SbReceiverLatency latency{};
    for (SbReceiverId bad : {0, -1, -16, 1, 12345, INT32_MAX}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_CloseReceiver(bad));
        EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_GetReceiverStatus(bad, &status));
        EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_GetReceiverLatency(bad, &latency));
        EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_WaitReceiver(bad, 0));
    }
    Open();
    EXPECT_EQ(SB_RECEIVER_ERR_ARGUMENT, SB_GetReceiverStatus(receiver, nullptr));
    EXPECT_EQ(SB_RECEIVER_ERR_ARGUMENT, SB_GetReceiverLatency(receiver, nullptr));
}

TEST_F(CallbackReceiver, AClassHasOneReceiverAndAProcessAtMostEight)
{
    Open();
    SbReceiverId second = 0;
    EXPECT_EQ(SB_RECEIVER_ERR_CLASS, SB_OpenReceiver(&options, &second));
    EXPECT_EQ(0, second);
    std::vector<std::string> names;
    std::vector<SbReceiverId> more;
    for (int i = 1; i < SB_MAX_RECEIVERS; ++i) {
        names.push_back(UniqueClass());
    }
    for (const std::string &name : names) {
        SbReceiverOptions other = options;
        other.window_class = name.c_str();
        SbReceiverId id = 0;
        ASSERT_EQ(SB_RECEIVER_OK, SB_OpenReceiver(&other, &id));
        more.push_back(id);
    }
    SbReceiverOptions ninth = options;
    const std::string ninth_name = UniqueClass();
    ninth.window_class = ninth_name.c_str();
    SbReceiverId id = 0;
    EXPECT_EQ(SB_RECEIVER_ERR_TOO_MANY, SB_OpenReceiver(&ninth, &id));
    for (SbReceiverId opened : more) {
        EXPECT_EQ(SB_RECEIVER_OK, SB_CloseReceiver(opened));
    }
    EXPECT_EQ(SB_RECEIVER_OK, SB_OpenReceiver(&ninth, &id)) << "a slot freed by a close is used again";
    EXPECT_EQ(SB_RECEIVER_OK, SB_CloseReceiver(id));
}

TEST(CallbackReceiverTexts, EveryResultHasASentenceOfItsOwn)
{
    const int32_t codes[] = {SB_RECEIVER_OK,           SB_RECEIVER_STOP,          SB_RECEIVER_ERR_ARGUMENT,
                             SB_RECEIVER_ERR_VERSION,  SB_RECEIVER_ERR_TOO_MANY,  SB_RECEIVER_ERR_NO_MEMORY,
                             SB_RECEIVER_ERR_THREAD,   SB_RECEIVER_ERR_CLASS,     SB_RECEIVER_ERR_WINDOW,
                             SB_RECEIVER_ERR_HANDLE};
    std::vector<std::string> texts;
    for (int32_t code : codes) {
        const char *text = SB_ReceiverErrorText(code);
        ASSERT_NE(nullptr, text);
        EXPECT_STRNE("unknown result", text) << code;
        texts.emplace_back(text);
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts.end(), std::adjacent_find(texts.begin(), texts.end()));
    EXPECT_STREQ("unknown result", SB_ReceiverErrorText(-99));
    EXPECT_STREQ("unknown result", SB_ReceiverErrorText(INT32_MIN));
}

}  // namespace
