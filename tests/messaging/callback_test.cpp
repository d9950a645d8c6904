// The callback receiver as an application uses it: opened with options, fed
// blocks from another thread through its window as a sender would, called
// back on its consumer thread, stopped from every side. Waits are for
// conditions with generous deadlines; pacing is checked only as an upper
// bound that no delay of the machine can break.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <condition_variable>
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
#include "tests/support/window_styles.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
// A limit for waits that end as soon as their condition holds; only a failing test takes this
// long.
constexpr double kGenerousSeconds = 60.0;
// The moment at which the streams of these tests begin. TimedBlock adds the time of the frames
// generated so far to it.
const Extended80 kStart = StampBytes(kStamp2024Bytes);

// A class name no other test process uses (the Windows desktop is shared).
std::string UniqueClass()
{
    // The generator is seeded once per process from two sources. The serial number keeps names
    // apart within the process even if the generator repeats a value.
    static std::mt19937 random{std::random_device{}() ^ static_cast<unsigned>(Clock::now().time_since_epoch().count())};
    static int serial = 0;
    // Large enough for the prefix of 4 characters, 8 hex digits, an int of up to 11 characters and
    // the terminator.
    char name[24];
    std::snprintf(name, sizeof name, "TQcb%08x%d", static_cast<unsigned>(random()), serial++);
    return name;
}

// Polls the condition every 5 ms on the calling thread. The condition runs without any lock held
// here, so it has to take the locks it needs itself, as Collector::Frames does.
bool WaitFor(const std::function<bool()> &condition, double seconds = kGenerousSeconds)
{
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < until) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more look after the deadline, so that a state reached during the last sleep still
    // counts.
    return condition();
}

// One frames call, copied so that the test can examine it after the callback has returned. The
// frames are interleaved: their number is frames.size() / channels.
struct Call {
    std::vector<float> frames;
    int32_t channels = 0;
    double rate = 0.0;
    SbFrameTimes times{};
    Clock::time_point at;
};

// One format call. Its place among the frames calls is kept as a count, so a test can tell which
// frames calls belong to which format.
struct FormatCall {
    int32_t channels = 0;
    double rate = 0.0;
    int32_t bits = 0;
    size_t calls_before = 0;  // frames calls made before it
};

// What the callbacks saw, and what they are to do.
struct Collector {
    // Guards what the consumer thread writes and the test thread reads. Settings such as sleep_ms
    // are made before the receiver is opened and need no lock then.
    std::mutex lock;
    std::vector<Call> calls;
    std::vector<FormatCall> formats;
    int64_t frames = 0;
    int32_t answer = SB_RECEIVER_OK;     // what the frames callback answers
    SbReceiverId close_from_callback = 0;  // closed from the first call when set
    // 99 stands for "no close has returned yet"; a test may wait for it to change.
    int32_t close_result = 99;
    int sleep_ms = 0;                    // each call takes this long
    bool returned = false;               // the last call has returned
    bool hold_formats = false;           // the format callback waits while this is set
    std::condition_variable released;    // hold_formats was cleared
    SbReceiverId *seen_handle = nullptr;  // each frames call records what it finds here
    std::vector<SbReceiverId> handles;    // what it found
    std::vector<int32_t> status_results;  // and what SB_GetReceiverStatus answered for it

    // Clears the flag under the lock and wakes the format callback afterwards. Without the lock
    // the change could fall between the callback's check and its wait, and the wake-up would be
    // lost.
    void Release()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            hold_formats = false;
        }
        released.notify_all();
    }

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

// Runs on the consumer thread. It records the call under the lock, then closes the receiver and
// sleeps with the lock released, so the test thread can look at the collector meanwhile. The lock
// is taken again at the end to mark the call as finished.
int32_t OnFrames(void *user, const float *frames, int32_t count, int32_t channels, double rate,
                 const SbFrameTimes *times)
{
    auto *collector = static_cast<Collector *>(user);
    SbReceiverId close = 0;
    int sleep_ms = 0;
    {
        std::lock_guard<std::mutex> hold(collector->lock);
        Call call;
        // An interleaved call carries count * channels floats; they are copied out in full.
        call.frames.assign(frames, frames + static_cast<size_t>(count) * static_cast<size_t>(channels));
        call.channels = channels;
        call.rate = rate;
        call.times = *times;
        call.at = Clock::now();
        collector->calls.push_back(call);
        collector->frames += count;
        // False from here until the end of this call, so a test can see whether a close or an open
        // returned while a callback was still running.
        collector->returned = false;
        close = collector->close_from_callback;
        // Taken once: clearing it makes this the one call that closes the receiver.
        collector->close_from_callback = 0;
        sleep_ms = collector->sleep_ms;
        // Reads the handle where the opening thread has it stored and uses it at once, which works
        // only if the store came before the first callback.
        if (collector->seen_handle != nullptr) {
            const SbReceiverId handle = *collector->seen_handle;
            SbReceiverStatus status{};
            collector->handles.push_back(handle);
            collector->status_results.push_back(SB_GetReceiverStatus(handle, &status));
        }
    }
    if (close != 0) {
        // The receiver is closed from its own callback, on its consumer thread. The lock is not
        // held, since the test thread may be polling the collector during the close.
        const int32_t result = SB_CloseReceiver(close);
        std::lock_guard<std::mutex> hold(collector->lock);
        collector->close_result = result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    std::lock_guard<std::mutex> hold(collector->lock);
    // The last thing the callback does, after the close and the sleep.
    collector->returned = true;
    return collector->answer;
}

// Records the format and then, if hold_formats is set, stays here until Release. The consumer
// cannot go on to its next read meanwhile, so the ring keeps whatever the sender puts in.
int32_t OnFormat(void *user, int32_t channels, double rate, int32_t bits)
{
    auto *collector = static_cast<Collector *>(user);
    std::unique_lock<std::mutex> hold(collector->lock);
    collector->formats.push_back({channels, rate, bits, collector->calls.size()});
    // The wait gives up the lock while it sleeps, so the test can still read the collector. The
    // predicate is checked first: with hold_formats clear there is no wait at all.
    collector->released.wait(hold, [collector] { return !collector->hold_formats; });
    return SB_RECEIVER_OK;
}

// What the note callback and the message hook saw, as one log with the frames
// calls, in the order they came.
struct Event {
    char kind;  // 'N' note, 'F' frames
    SbMessageNote note;
    int64_t first = 0;  // 'F': the call's first frame and its count
    int64_t count = 0;
};

// Shared by up to three threads: the consumer appends to events, the window thread to the hooked
// lists, and the test reads. The thread ids are kept to prove which callback ran where.
struct NoteLog {
    std::mutex lock;
    std::vector<Event> events;
    std::vector<SbMessageNote> hooked;
    std::vector<std::vector<uint8_t>> hooked_bytes;
    std::vector<std::thread::id> hook_threads;
    std::vector<std::thread::id> consumer_threads;

    // Counts the notes alone, since events also holds the frames calls between them.
    size_t Notes()
    {
        std::lock_guard<std::mutex> hold(lock);
        return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const Event &e) { return e.kind == 'N'; }));
    }
};

// Each test adjusts the options SetUp prepared, calls Open, and then plays the sender with Send.
// From there a block goes through the window into the ring, and the consumer thread hands it to
// OnFrames, which fills the collector. The test waits for a count of frames and then examines the
// collector under its lock.
class CallbackReceiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseOwnWindowDirectory();
        SB_InitReceiverOptions(&options);
        SB_InitReceiverNotes(&notes);
        class_name = UniqueClass();
        // The options hold a pointer into class_name. A test that gives class_name another value
        // must set window_class again before it opens.
        options.window_class = class_name.c_str();
        options.on_frames = OnFrames;
        options.on_format = OnFormat;
        options.user = &collector;
        options.pace = SB_PACE_FAST;
    }
    // A test that closes the receiver itself sets receiver to 0, so that it is not closed a second
    // time here. The receiver is closed before the members go, and its callbacks use the collector
    // and the log.
    void TearDown() override
    {
        if (receiver != 0) {
            SB_CloseReceiver(receiver);
        }
    }

    // Opens with or without the notes record and looks up the window for Send. A failed ASSERT
    // leaves this function but not the test that called it.
    void Open()
    {
        ASSERT_EQ(SB_RECEIVER_OK, with_notes ? SB_OpenReceiverWithNotes(&options, &notes, &receiver)
                                             : SB_OpenReceiver(&options, &receiver));
        ASSERT_GT(receiver, 0);
        window = FindWindowA(class_name.c_str(), nullptr);
        ASSERT_NE(nullptr, window) << "the sender finds the window as soon as the open returns";
    }

    // SendMessage returns once the window has answered, so the result is the receiver's own
    // answer, and messages sent from one thread are handled in the order of the calls.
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
        // The stamp lies at the end of the block: `generated` counts the block's own frames too.
        // The second block of 1000 is stamped with the start plus 2000 frames, while its first
        // frame is number 1000.
        spec.stamp = UTL_Ext80Advance(kStart, generated, rate);
        spec.pattern = true;
        return BuildBlock(spec);
    }

    SbReceiverOptions options{};
    SbReceiverNotes notes{};  // opened with them when with_notes
    bool with_notes = false;
    std::string class_name;
    Collector collector;
    NoteLog log;  // the fixture's, so that it outlives the receiver that TearDown closes
    SbReceiverId receiver = 0;
    HWND window = nullptr;
};

// The 16-bit stereo frames of BuildBlock's pattern, as the ring gives them.
std::vector<float> PatternFloats(int32_t frames)
{
    // Builds a block with the same pattern and the spec's default format, and converts its samples
    // the way the ring's 16-bit writer does, so that received frames can be compared for equality.
    BlockSpec spec;
    spec.frames = frames;
    spec.pattern = true;
    const std::vector<uint8_t> bytes = BuildBlock(spec);
    std::vector<float> out;
    // Begins behind the header and takes two bytes a time; at + 1 keeps the last read within the
    // block.
    for (size_t at = SB_SAMPLE_HEADER_BYTES; at + 1 < bytes.size(); at += 2) {
        int16_t sample;
        std::memcpy(&sample, &bytes[at], 2);
        // Multiplied in double and rounded to float once. The frames are compared exactly, so a
        // different order of rounding could fail the test.
        out.push_back(static_cast<float>(sample * (1.0 / 32767)));
    }
    return out;
}

TEST_F(CallbackReceiver, DeliversEveryFrameInterleavedWithBothTimesOfItsFirstFrame)
{
    Open();
    // Queries are answered as the receiving half answers them.
    EXPECT_EQ(1, Send(BuildQuery(QUERY_PRESENCE)));
    // SetUp leaves channels and sample rate alone, so these answers are the defaults: 2 channels
    // at 22050.
    EXPECT_EQ(2, Send(BuildQuery(QUERY_CHANNELS)));
    EXPECT_EQ(22050, Send(BuildQuery(QUERY_SAMPLE_RATE)));
    constexpr int kBlocks = 6;
    constexpr int32_t kFrames = 1000;
    for (int block = 0; block < kBlocks; ++block) {
        // A positive answer means the block was stored; 0 would mean it was refused.
        EXPECT_GT(Send(TimedBlock(kFrames, (block + 1) * kFrames)), 0) << "block " << block << " taken in";
    }
    ASSERT_TRUE(WaitFor([this] { return collector.Frames() == kBlocks * kFrames; }));
    std::lock_guard<std::mutex> hold(collector.lock);
    // Six blocks of one format make a single format call.
    ASSERT_EQ(1u, collector.formats.size());
    EXPECT_EQ(0u, collector.formats[0].calls_before) << "the format is told before the first frames";
    EXPECT_EQ(2, collector.formats[0].channels);
    EXPECT_EQ(22050.0, collector.formats[0].rate);
    EXPECT_EQ(16, collector.formats[0].bits);
    const std::vector<float> block = PatternFloats(kFrames);
    // Number of the stream's frame that the next call has to begin with. It grows by the frames of
    // each call, so a gap, a repeat or a swap of calls shows at once.
    int64_t next = 0;
    int64_t read_times = 0;
    for (const Call &call : collector.calls) {
        ASSERT_EQ(2, call.channels);
        ASSERT_EQ(22050.0, call.rate);
        ASSERT_EQ(next, call.times.first_frame) << "calls follow one another";
        EXPECT_GE(call.times.fill_level, static_cast<int32_t>(call.frames.size() / 2)) << "its frames waited";
        // The level can be no higher than what is left of the 6000 frames sent once those handed
        // on earlier are taken off.
        EXPECT_LE(call.times.fill_level, kBlocks * kFrames - next);
        for (size_t i = 0; i < call.frames.size(); ++i) {
            // Every block carries the same 2000 samples, so the position in the stream is reduced
            // to one within a block: frame 1000, the first of the second block, compares with
            // sample 0 again.
            const size_t in_block = static_cast<size_t>((next * 2 + static_cast<int64_t>(i)) % (kFrames * 2));
            ASSERT_EQ(block[in_block], call.frames[i]) << "frame " << next << " sample " << i;
        }
        // Each block left nothing waiting: exact, and the frame's own time is
        // the stream's start plus the frames before it.
        ASSERT_EQ(SB_TIME_EXACT, call.times.frame_time_kind);
        // The difference of the two stamps is in seconds; times the rate it is an error in frames,
        // allowed to be a thousandth of one.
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
    // Calls without a read time are passed over above, so at least one must have had it, or that
    // check would have tested nothing.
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
    // More than the 3500 frames of all parts together, so the size limit cannot be what splits the
    // calls.
    options.frames_per_callback = 4096;
    Open();
    struct Part {
        int32_t frames, channels, bits;
        double rate;
    };
    // Each step changes something else: channels and width, then all three, and at last the width
    // alone. That last one counts as a new format too, although the floats handed on look the
    // same.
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
        // The frames calls of format p run from its own calls_before up to that of the next
        // format, or to the end of the list for the last one.
        const size_t end = p + 1 < 4 ? collector.formats[p + 1].calls_before : collector.calls.size();
        int64_t frames = 0;
        for (size_t c = format.calls_before; c < end; ++c) {
            EXPECT_EQ(parts[p].channels, collector.calls[c].channels);
            EXPECT_EQ(parts[p].rate, collector.calls[c].rate);
            // Samples divided by this part's channel count give frames; the sum must be exactly
            // what was sent in this format.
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
    // 1000 frames are three periods of 256 and 232 left over, which the consumer keeps back for
    // now.
    ASSERT_GT(Send(TimedBlock(1000, 1000)), 0);
    // The mono block changes the format, so the 232 stereo frames can no longer grow into a period
    // and are handed on. The 10 mono frames now wait in their turn.
    ASSERT_GT(Send(TimedBlock(10, 1010, 1, 16)), 0);
    ASSERT_TRUE(WaitFor([this] { return collector.Frames() == 1000; }));
    // Stereo again, which releases the 10 mono frames. Of these 300 one period is taken, making
    // 1000 + 10 + 256 = 1266, and 44 remain.
    ASSERT_GT(Send(TimedBlock(300, 1310)), 0);
    ASSERT_TRUE(WaitFor([this] { return collector.Frames() == 1266; }));
    // The last 44 frames wait for a period's worth; nothing more comes meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> hold(collector.lock);
    std::vector<size_t> sizes;
    for (const Call &call : collector.calls) {
        sizes.push_back(call.frames.size() / static_cast<size_t>(call.channels));
    }
    // A call of 44 at the end would mean the pace gave up waiting for a full period; a call of 242
    // would have joined frames of two formats.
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
        // Summed before the check, so that the call's own frames have to be due as well, not only
        // those before it.
        taken += static_cast<int64_t>(frames);
        // The seconds since the send times 22050 give the frames due by then: after 0.1 s at most
        // 2205. A slow machine makes the calls later and this figure larger, so a delay cannot
        // fail the test. The extra frame below allows for rounding.
        const double due = std::chrono::duration<double>(collector.calls[c].at - sent).count() * 22050.0;
        ASSERT_LE(static_cast<double>(taken), due + 1.0) << "frames taken ahead of the stream's clock";
        ASSERT_LE(frames, 1024u);
        // The last call is exempt, since it takes whatever is left of the block. 220 frames are
        // just under 10 ms at 22050.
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
    // Index of the first call that belongs to the second block.
    const size_t calls_before = collector.Calls();
    // In 250 ms about 5512 frames would have become due, more than the 4096 sent next. A pace that
    // made up for the gap could hand on that whole block at once, and the check below would see
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // dry
    const Clock::time_point sent = Clock::now();
    ASSERT_GT(Send(TimedBlock(4096, 6096)), 0);
    ASSERT_TRUE(WaitFor([this] { return collector.Frames() == 6096; }));
    std::lock_guard<std::mutex> hold(collector.lock);
    // Counting starts afresh with the second send, as the clock does.
    int64_t taken = 0;
    for (size_t c = calls_before; c < collector.calls.size(); ++c) {
        taken += static_cast<int64_t>(collector.calls[c].frames.size() / 2);
        const double due = std::chrono::duration<double>(collector.calls[c].at - sent).count() * 22050.0;
        ASSERT_LE(static_cast<double>(taken), due + 1.0) << "call " << c << ": the dry spell was made up";
    }
}

// A rate another program sent may be far beyond any count of frames (1e300
// a second): the realtime pace hands the frames on, and no figure of frames
// due reaches a conversion it overflows (the sanitizer build aborts on one).
TEST_F(CallbackReceiver, RealtimePaceHandsOnFramesOfARateBeyondAnyCount)
{
    options.pace = SB_PACE_REALTIME;
    Open();
    ASSERT_GT(Send(TimedBlock(1000, 1000, 2, 16, 1e300)), 0);
    // With such a rate there is no pace to measure, so the test asks for the arrival of all the
    // frames and nothing more.
    ASSERT_TRUE(WaitFor([&] { return collector.Frames() == 1000; }));
}

TEST_F(CallbackReceiver, AStopFromTheCallbackEndsBothThreadsAndTheWindow)
{
    // Set before the open, so the very first frames call already answers with a stop.
    collector.answer = SB_RECEIVER_STOP;
    Open();
    ASSERT_GT(Send(TimedBlock(1000, 1000)), 0);
    // Answers 1 once the receiver has ended, within a limit given in milliseconds.
    ASSERT_EQ(1, SB_WaitReceiver(receiver, 60000));
    EXPECT_EQ(1u, collector.Calls()) << "no call after the one that asked to stop";
    SbReceiverStatus status{};
    // A stop ends the threads but not the handle: the status can be read until the close below,
    // after which the same call is refused.
    ASSERT_EQ(SB_RECEIVER_OK, SB_GetReceiverStatus(receiver, &status));
    EXPECT_EQ(0, status.running);
    EXPECT_TRUE(WaitFor([this] { return FindWindowA(class_name.c_str(), nullptr) == nullptr; })) << "the window went";
    EXPECT_EQ(SB_RECEIVER_OK, SB_CloseReceiver(receiver));
    EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_CloseReceiver(receiver));
    EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_GetReceiverStatus(receiver, &status));
    EXPECT_EQ(1, SB_WaitReceiver(receiver, 0)) << "a closed receiver has ended";
    // Already closed, so TearDown has nothing to do.
    receiver = 0;
}

TEST_F(CallbackReceiver, ACloseFromTheCallbackFreesEverythingOnceItReturns)
{
    Open();
    {
        // The handle is known only after the open, when the consumer thread may already be
        // running; hence the lock.
        std::lock_guard<std::mutex> hold(collector.lock);
        collector.close_from_callback = receiver;
    }
    ASSERT_GT(Send(TimedBlock(1000, 1000)), 0);
    ASSERT_EQ(1, SB_WaitReceiver(receiver, -1));
    SbReceiverStatus status{};
    // The difference to a stop from the callback: there the handle stays readable until it is
    // closed, here it has gone along with the receiver.
    EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_GetReceiverStatus(receiver, &status)) << "closed, not only ended";
    {
        std::lock_guard<std::mutex> hold(collector.lock);
        EXPECT_EQ(SB_RECEIVER_OK, collector.close_result);
        // The wait above must not answer before the callback that made the close has returned.
        EXPECT_TRUE(collector.returned);
    }
    EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_CloseReceiver(receiver));
    // The class and the slot were given back: the same class opens again.
    const SbReceiverId closed = receiver;
    receiver = 0;
    Open();
    // The new receiver gets a handle of its own even for the same class, so the old one cannot
    // reach it by mistake, as the next line confirms.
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
    // Waits for the moment at which the close has returned inside the callback. The callback then
    // sleeps for its 300 ms, and the receiver cannot have been freed yet.
    ASSERT_TRUE(WaitFor([this] {
        std::lock_guard<std::mutex> hold(collector.lock);
        return collector.close_result != 99;
    }));
    const SbReceiverId closing = receiver;
    receiver = 0;
    Open();  // the class is still held while the callback sleeps
    EXPECT_NE(closing, receiver);
    std::lock_guard<std::mutex> hold(collector.lock);
    // The open succeeds only after the earlier receiver is gone, and by then its callback has set
    // this flag.
    EXPECT_TRUE(collector.returned) << "the open returned before the closed receiver was freed";
}

TEST_F(CallbackReceiver, ACloseFromAnotherThreadWaitsForTheRunningCallback)
{
    collector.sleep_ms = 300;
    Open();
    ASSERT_GT(Send(TimedBlock(1000, 1000)), 0);
    // A call is recorded before it sleeps, so from here on the callback is running with most of
    // its 300 ms still ahead.
    ASSERT_TRUE(WaitFor([this] { return collector.Calls() > 0; }));
    // The close comes from a thread that neither opened the receiver nor runs its callbacks. It
    // has to wait for the running call instead of cutting it off.
    std::thread closer([this] { EXPECT_EQ(SB_RECEIVER_OK, SB_CloseReceiver(receiver)); });
    closer.join();
    const size_t calls = collector.Calls();
    {
        std::lock_guard<std::mutex> hold(collector.lock);
        EXPECT_TRUE(collector.returned) << "the close returned while a callback still ran";
    }
    EXPECT_EQ(nullptr, FindWindowA(class_name.c_str(), nullptr));
    // Gives a late call time to appear before the count is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls, collector.Calls()) << "no call after the close";
    receiver = 0;
}

TEST_F(CallbackReceiver, ClosingTheWindowEndsTheReceiver)
{
    Open();
    // A wait of 0 ms merely asks: the receiver is still running.
    EXPECT_EQ(0, SB_WaitReceiver(receiver, 0));
    // Posted, not sent, so the test goes on at once and learns of the end through SB_WaitReceiver.
    // The handle is still open afterwards, and TearDown closes it.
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

// One message and the answer the window has to give, in the order of the script.
struct ScriptStep {
    std::vector<uint8_t> message;
    int32_t answer;
};

// A format callback that does not return yet holds the consumer before its
// first read, so each answer depends on the messages alone.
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
    // A block or a free-space query is answered with the room below the target times the channel
    // count. The target is the delay in whole frames: 150 ms at 22050 is 3307.5, so 3307, and
    // after 1000 frames 2307 * 2 is answered. A block is worth 32768 bytes at most, which is 8192
    // frames of 16-bit stereo or 2048 of four 32-bit channels. The smallest target held is 1764
    // frames at 22050 and 1664 at 8000.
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
        // Every case opens a receiver under a class of its own, with the fixture's options as a
        // base.
        SbReceiverOptions delayed = options;
        const std::string name = UniqueClass();
        delayed.window_class = name.c_str();
        delayed.latency_ms = c.latency_ms;
        // Set before the open, while no other thread can see the collector. The first format call
        // then blocks, and no frame leaves the ring during the script.
        collector.hold_formats = true;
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
        // The delay held is the frame target turned back into time, so it differs a little from
        // the one asked for: 3307 frames are 149.98 ms.
        EXPECT_DOUBLE_EQ(c.held_ms, latency.held_ms);
        EXPECT_EQ(c.held_rate, latency.held_rate);
        EXPECT_EQ(c.raised, latency.raised);
        // 5000 ms at 22050 would be 110250 frames. The ring can hold 65535, so of these cases that
        // one alone is reported as cut.
        EXPECT_EQ(c.latency_ms == 5000 ? 1 : 0, latency.cut) << "cut to what the ring holds";
        SbReceiverStatus status{};
        ASSERT_EQ(SB_RECEIVER_OK, SB_GetReceiverStatus(id, &status));
        EXPECT_EQ(0, status.blocks_refused) << "a block answered 0 for the delay was stored all the same";
        EXPECT_EQ(0, status.frames_delivered) << "the consumer took nothing meanwhile";
        // Must come before the close: the close waits for the running callback, and that callback
        // waits for this release.
        collector.Release();
        EXPECT_EQ(SB_RECEIVER_OK, SB_CloseReceiver(id));
    }
}

// Logs where the call begins and how long it is, without the samples; the order against the notes
// is what these tests look at.
int32_t LogFrames(void *user, const float *, int32_t count, int32_t, double, const SbFrameTimes *times)
{
    auto *log = static_cast<NoteLog *>(user);
    std::lock_guard<std::mutex> hold(log->lock);
    Event event{'F', {}, times->first_frame, count};
    log->events.push_back(event);
    log->consumer_threads.push_back(std::this_thread::get_id());
    return SB_RECEIVER_OK;
}

// Writes to the same list as LogFrames, so the list shows the two kinds of call in the order in
// which they came.
int32_t LogNote(void *user, const SbMessageNote *note)
{
    auto *log = static_cast<NoteLog *>(user);
    std::lock_guard<std::mutex> hold(log->lock);
    Event event{'N', *note, 0, 0};
    log->events.push_back(event);
    log->consumer_threads.push_back(std::this_thread::get_id());
    return SB_RECEIVER_OK;
}

void LogMessage(void *user, const SbMessageNote *note, const void *bytes, uint32_t byte_count)
{
    auto *log = static_cast<NoteLog *>(user);
    std::lock_guard<std::mutex> hold(log->lock);
    log->hooked.push_back(*note);
    const auto *first = static_cast<const uint8_t *>(bytes);
    // The bytes are copied so that they can be compared later. A message without data gives an
    // empty entry, which keeps the lists the same length.
    log->hooked_bytes.emplace_back(first, first + (bytes != nullptr ? byte_count : 0));
    log->hook_threads.push_back(std::this_thread::get_id());
}

// Every message is noted once, in the window's order, with the fields its own
// bytes carry; the notes come woven into the frames by frame number, and the
// hook sees each message's bytes on the window thread before the answer goes.
TEST_F(CallbackReceiver, EveryMessageIsNotedInOrderBetweenTheFramesItBelongsTo)
{
    options.on_frames = LogFrames;
    options.on_format = nullptr;
    notes.on_note = LogNote;
    notes.on_message = LogMessage;
    with_notes = true;
    options.user = &log;
    options.frames_per_callback = 700;  // calls that straddle the blocks' boundaries
    Open();
    std::vector<std::vector<uint8_t>> sent;
    std::vector<int32_t> answers;
    // Keeps message and answer under the same index, which is also the sequence number the note
    // should carry.
    const auto send = [&](const std::vector<uint8_t> &message) {
        sent.push_back(message);
        answers.push_back(Send(message));
    };
    send(BuildQuery(QUERY_FREE_SPACE));
    send(TimedBlock(1000, 1000));
    send({0x01, 0x02, 0x03});  // no audio message
    send(TimedBlock(1000, 2000));
    BlockSpec short_block;
    short_block.msg_type = MSG_SHORT_BLOCK;
    short_block.frames = 500;
    send(BuildBlock(short_block));
    send(BuildQuery(QUERY_FILL_LEVEL));
    // The last note belongs to frame 2500, the end of the stream. It is told after the frames
    // before it, so with all notes in the log the frames calls are complete too.
    ASSERT_TRUE(WaitFor([&] { return log.Notes() == sent.size(); }));
    std::lock_guard<std::mutex> hold(log.lock);
    ASSERT_EQ(sent.size(), log.hooked.size());
    // Hides the fixture's member of the same name for the rest of this test.
    std::vector<SbMessageNote> notes;
    for (const Event &event : log.events) {
        if (event.kind == 'N') {
            notes.push_back(event.note);
        }
    }
    struct Expected {
        int32_t type, query_code, channels, bits, has_stamp;
        int64_t first_frame, frames;
    };
    // A message's first frame is the number of frames stored before it. The messages that bring
    // none take the place where the next frame would go: the odd one stands at 1000, the last
    // query at 2500.
    const Expected expected[] = {
        {SB_MESSAGE_QUERY, QUERY_FREE_SPACE, 0, 0, 0, 0, 0},     {SB_MESSAGE_TIMED_BLOCK, 0, 2, 16, 1, 0, 1000},
        {SB_MESSAGE_OTHER, 0, 0, 0, 0, 1000, 0},                 {SB_MESSAGE_TIMED_BLOCK, 0, 2, 16, 1, 1000, 1000},
        {SB_MESSAGE_SHORT_BLOCK, 0, 2, 16, 0, 2000, 500},        {SB_MESSAGE_QUERY, QUERY_FILL_LEVEL, 0, 0, 0, 2500, 0},
    };
    for (size_t m = 0; m < sent.size(); ++m) {
        SCOPED_TRACE(m);
        const SbMessageNote &note = notes[m];
        // Both callbacks must receive the same record to the last byte, although they run on
        // different threads.
        EXPECT_EQ(0, std::memcmp(&note, &log.hooked[m], sizeof note)) << "the hook and the callback see one note";
        EXPECT_EQ(sent[m], log.hooked_bytes[m]);
        EXPECT_EQ(static_cast<int32_t>(sizeof(SbMessageNote)), note.struct_bytes);
        EXPECT_EQ(static_cast<int64_t>(m), note.sequence);
        EXPECT_EQ(expected[m].type, note.msg_type);
        EXPECT_EQ(answers[m], note.answer);
        EXPECT_EQ(answers[m], note.module_answer) << "no bounded delay";
        EXPECT_EQ(expected[m].query_code, note.query_code);
        EXPECT_EQ(expected[m].channels, note.channels);
        EXPECT_EQ(expected[m].bits, note.bits_per_sample);
        // Types 1 to 3 are the ones expected to carry a rate; for the others the field stays 0.
        EXPECT_EQ(expected[m].type >= 1 && expected[m].type <= 3 ? 22050.0 : 0.0, note.sample_rate);
        EXPECT_EQ(expected[m].first_frame, note.first_frame);
        EXPECT_EQ(expected[m].frames, note.frames_carried);
        EXPECT_EQ(expected[m].frames, note.frames_stored);
        // All blocks here are 16-bit stereo, four bytes a frame.
        EXPECT_EQ(expected[m].frames * 4, note.data_bytes);
        EXPECT_EQ(sent[m].size(), note.byte_count);
        EXPECT_EQ(static_cast<uint64_t>(COPYDATA_AUDIO_ID), note.data_id);
        EXPECT_EQ(expected[m].has_stamp, note.has_stamp);
        if (note.has_stamp != 0) {
            // The stamp must be the ten-byte number exactly as it stood in the message, so it is
            // compared with the bytes sent and not with a computed time.
            EXPECT_EQ(0, std::memcmp(note.stamp.bytes, sent[m].data() + SB_AT_TIME_STAMP, EXTENDED80_BYTES));
        }
        EXPECT_EQ(0, note.notes_lost_before);
        EXPECT_LE(note.arrived, SB_ReceiverClock());
        EXPECT_GT(note.arrived_wall, 1.6e9);
        if (m > 0) {
            EXPECT_GE(note.arrived, notes[m - 1].arrived);
        }
    }
    // A call whose frames all lie before a note's first frame comes before
    // it; every other call after it.
    for (size_t f = 0; f < log.events.size(); ++f) {
        const Event &call = log.events[f];
        if (call.kind != 'F') {
            continue;
        }
        for (size_t n = 0; n < log.events.size(); ++n) {
            const Event &noted = log.events[n];
            if (noted.kind == 'N') {
                // Both sides must agree, for every pair. A call of frames 700 to 1399 does not end
                // before the note at 1000, so it has to come after that note; a call ending at
                // 1000 has to come before it.
                EXPECT_EQ(call.first + call.count <= noted.note.first_frame, f < n)
                    << "frames " << call.first << "+" << call.count << " and the note of message "
                    << noted.note.sequence;
            }
        }
    }
    for (const std::thread::id &thread : log.hook_threads) {
        EXPECT_NE(std::this_thread::get_id(), thread);
        EXPECT_EQ(log.hook_threads[0], thread) << "one window thread";
        EXPECT_EQ(log.consumer_threads.end(),
                  std::find(log.consumer_threads.begin(), log.consumer_threads.end(), thread))
            << "the hook runs on the window thread, the callbacks on the consumer";
    }
}

TEST_F(CallbackReceiver, TheNotesOfFramesNeverHandedOnComeWhenTheReceiverIsClosed)
{
    options.on_frames = LogFrames;
    options.on_format = nullptr;
    notes.on_note = LogNote;
    with_notes = true;
    options.user = &log;
    options.pace = SB_PACE_DEVICE;
    options.frames_per_callback = SB_MAX_FRAMES_PER_CALLBACK;  // no period fills
    Open();
    for (int block = 0; block < 3; ++block) {
        ASSERT_GT(Send(TimedBlock(1000, (block + 1) * 1000)), 0);
    }
    Send(BuildQuery(QUERY_FILL_LEVEL));
    // The first block's note stands at frame 0 and can be told at once. The notes at 1000, 2000
    // and 3000 each have frames before them that are still waiting in the ring.
    ASSERT_TRUE(WaitFor([&] { return log.Notes() == 1; })) << "the first block's note: no frame lies before it";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, log.Notes()) << "the others wait for the frames before them";
    // The close tells the waiting notes before it returns; the log is examined straight away,
    // without another wait.
    ASSERT_EQ(SB_RECEIVER_OK, SB_CloseReceiver(receiver));
    receiver = 0;
    std::lock_guard<std::mutex> hold(log.lock);
    // Four notes and no frames call: 3000 frames do not fill a period, and the close does not hand
    // them on.
    ASSERT_EQ(4u, log.events.size());
    for (size_t m = 0; m < 4; ++m) {
        EXPECT_EQ('N', log.events[m].kind);
        EXPECT_EQ(static_cast<int64_t>(m), log.events[m].note.sequence);
    }
    EXPECT_EQ(SB_MESSAGE_QUERY, log.events[3].note.msg_type);
}

// The notes record is versioned as the options are; without one (or with
// one of no callbacks) nothing is noted.
TEST_F(CallbackReceiver, ANotesRecordOfAnotherSizeIsRefusedAndNoneNotesNothing)
{
    options.on_frames = LogFrames;
    options.on_format = nullptr;
    options.user = &log;
    SbReceiverNotes spoilt = notes;
    spoilt.on_note = LogNote;
    // The first version's size (up to on_idle) is taken; nothing else.
    const auto first_version = static_cast<int32_t>(offsetof(SbReceiverNotes, on_idle));
    // Sizes around the two accepted ones: too small, just below and just above the first version,
    // and larger than the present record.
    for (const int32_t bytes : {0, 4, first_version - 4, first_version + 2, static_cast<int32_t>(sizeof(SbReceiverNotes)) + 8}) {
        spoilt.struct_bytes = bytes;
        // 77 is a value that must be overwritten: a refused open sets the handle to 0.
        SbReceiverId id = 77;
        EXPECT_EQ(SB_RECEIVER_ERR_VERSION, SB_OpenReceiverWithNotes(&options, &spoilt, &id)) << bytes;
        EXPECT_EQ(0, id);
    }
    // Four 32-bit fields and three callback pointers, written so that it holds for 32-bit and
    // 64-bit builds alike.
    EXPECT_EQ(static_cast<int32_t>(16 + 3 * sizeof(void *)), notes.struct_bytes);
    EXPECT_EQ(0, notes.output_ms);
    EXPECT_EQ(0, notes.idle_ms);
    EXPECT_EQ(nullptr, notes.on_idle);
    EXPECT_EQ(nullptr, notes.on_note);
    EXPECT_EQ(nullptr, notes.on_message);
    with_notes = true;  // a record without callbacks
    Open();
    ASSERT_GT(Send(TimedBlock(1000, 1000)), 0);
    // Waits for a frames call. It comes even though the record names no callbacks, so an accepted
    // but empty record does not disturb the stream.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> hold(log.lock);
        return !log.events.empty();
    }));
    std::lock_guard<std::mutex> hold(log.lock);
    EXPECT_TRUE(log.hooked.empty());
    for (const Event &event : log.events) {
        EXPECT_EQ('F', event.kind);
    }
}

// Atomic, because the receiver's callback counts and reads the answer while the test thread reads
// the count and changes the answer.
struct IdleLog {
    std::atomic<int64_t> calls{0};
    std::atomic<int32_t> answer{SB_RECEIVER_OK};
};

// Looks up the answer on each call, so the test can end the receiver at any time by storing
// SB_RECEIVER_STOP.
int32_t CountIdle(void *user)
{
    auto *log = static_cast<IdleLog *>(user);
    ++log->calls;
    return log->answer.load();
}

// Leaves the user pointer alone. All callbacks are given the same one, and it may point to an
// IdleLog or a Collector.
int32_t IdleFrames(void *, const float *, int32_t, int32_t, double, const SbFrameTimes *)
{
    return SB_RECEIVER_OK;
}

// The idle callback keeps a device going while the ring is dry: it is told
// again and again while nothing comes, answers as the frames callback does,
// and a record of the first version (which ends before it) never calls it.
TEST_F(CallbackReceiver, TheIdleCallbackIsToldWhileNothingIsDueAndMayEndTheReceiver)
{
    // Lives on this test's stack while the receiver's callbacks use it, so the receiver is closed
    // before the test ends.
    IdleLog idle;
    options.on_frames = IdleFrames;
    options.on_format = nullptr;
    options.user = &idle;
    notes.on_idle = CountIdle;
    // The accepted range is 0 to 1000; the two opens that follow try one step beyond each end.
    notes.idle_ms = 1001;
    with_notes = true;
    SbReceiverId refused = 0;
    EXPECT_EQ(SB_RECEIVER_ERR_ARGUMENT, SB_OpenReceiverWithNotes(&options, &notes, &refused)) << "idle_ms above 1000";
    notes.idle_ms = -1;
    EXPECT_EQ(SB_RECEIVER_ERR_ARGUMENT, SB_OpenReceiverWithNotes(&options, &notes, &refused)) << "idle_ms below 0";
    notes.idle_ms = 2;
    Open();
    ASSERT_TRUE(WaitFor([&] { return idle.calls.load() >= 20; })) << "told again while the ring stays dry";
    ASSERT_GT(Send(TimedBlock(1000, 1000)), 0);
    // Frames still get through between idle calls. The count comes from the status, since
    // IdleFrames records nothing.
    ASSERT_TRUE(WaitFor([&] {
        SbReceiverStatus status{};
        return SB_GetReceiverStatus(receiver, &status) == SB_RECEIVER_OK && status.frames_delivered == 1000;
    }));
    // The receiver learns of this with its next idle call; no further block is needed to end it.
    idle.answer = SB_RECEIVER_STOP;
    EXPECT_EQ(1, SB_WaitReceiver(receiver, static_cast<int32_t>(kGenerousSeconds * 1000))) << "a stop from it ends the receiver";
    SB_CloseReceiver(receiver);
    receiver = 0;

    // The first version's record: on_idle lies beyond it and is not read.
    IdleLog unread;
    // The receiver takes this pointer, so a count in `unread` could come only from the second one.
    options.user = &unread;
    class_name = UniqueClass();
    options.window_class = class_name.c_str();
    // on_idle still points to CountIdle, but the stated size ends just before it. A receiver that
    // read the whole struct regardless would call it.
    notes.struct_bytes = static_cast<int32_t>(offsetof(SbReceiverNotes, on_idle));
    notes.idle_ms = 0;
    Open();
    ASSERT_GT(Send(TimedBlock(1000, 1000)), 0);
    ASSERT_TRUE(WaitFor([&] {
        SbReceiverStatus status{};
        return SB_GetReceiverStatus(receiver, &status) == SB_RECEIVER_OK && status.frames_delivered == 1000;
    }));
    // The ring is dry again, so this is the time in which a wrong idle call would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, unread.calls.load());
    SB_CloseReceiver(receiver);  // before `unread` goes, which its callbacks are given
    receiver = 0;
}

// SB_PACE_NONE hands no frame on: the ring fills, the sender is answered as
// a full ring answers, and every note still comes (there are no frames to
// wait for).
TEST_F(CallbackReceiver, PaceNoneTakesNoFramesAndTellsEveryNote)
{
    options.pace = SB_PACE_NONE;
    options.on_frames = LogFrames;
    options.on_format = nullptr;
    options.user = &log;
    notes.on_note = LogNote;
    with_notes = true;
    Open();
    int64_t stored = 0;
    int32_t refused = 0;
    int32_t messages = 0;
    // Three blocks make 49152 frames. A fourth would bring 65536, one more than can wait, and is
    // refused. The limit of 64 messages ends the loop should no refusal come.
    for (int64_t generated = 16384; refused == 0 && messages < 64; generated += 16384) {
        const int32_t answer = Send(TimedBlock(16384, generated));
        ++messages;
        stored += answer > 0 ? 16384 : 0;
        refused += answer == 0 ? 1 : 0;
    }
    EXPECT_EQ(1, refused) << "the ring filled, and the block after was refused";
    // The refused block is noted as well, so the notes match the messages sent and not the blocks
    // stored.
    ASSERT_TRUE(WaitFor([&] { return log.Notes() == static_cast<size_t>(messages); }));
    SbReceiverStatus status{};
    ASSERT_EQ(SB_RECEIVER_OK, SB_GetReceiverStatus(receiver, &status));
    EXPECT_EQ(0, status.frames_delivered);
    // A refused block leaves nothing behind: the ring holds exactly the blocks that were answered
    // with more than 0.
    EXPECT_EQ(stored, status.fill_level);
    std::lock_guard<std::mutex> hold(log.lock);
    for (const Event &event : log.events) {
        EXPECT_EQ('N', event.kind);
    }
}

// A stop keeps the handle: the threads end, the last notes are told, and the
// figures and the ring's format stay to be read until the close.
TEST_F(CallbackReceiver, AStopEndsTheThreadsAndKeepsTheFiguresUntilTheClose)
{
    // No frame is taken at this pace, so all 1000 are still in the ring after the stop.
    options.pace = SB_PACE_NONE;
    options.on_frames = LogFrames;
    options.on_format = nullptr;
    options.user = &log;
    notes.on_note = LogNote;
    with_notes = true;
    Open();
    SbReceiverFormat format{};
    // Asked before any block came, so these are the values the receiver was opened with.
    ASSERT_EQ(SB_RECEIVER_OK, SB_GetReceiverFormat(receiver, &format));
    EXPECT_EQ(22050.0, format.sample_rate);
    EXPECT_EQ(2, format.channels);
    // Differs from the opening format in all three values, so the later query shows that the
    // ring's format followed the block.
    ASSERT_GT(Send(TimedBlock(1000, 1000, 1, 8, 8000.0)), 0);
    EXPECT_EQ(SB_RECEIVER_OK, SB_StopReceiver(receiver));
    // With a limit of 0 the wait cannot help along: the threads had ended before the stop
    // returned.
    EXPECT_EQ(1, SB_WaitReceiver(receiver, 0));
    EXPECT_EQ(nullptr, FindWindowA(class_name.c_str(), nullptr)) << "the window is gone";
    EXPECT_EQ(1u, log.Notes()) << "the note was told before the stop returned";
    SbReceiverStatus status{};
    ASSERT_EQ(SB_RECEIVER_OK, SB_GetReceiverStatus(receiver, &status));
    EXPECT_EQ(0, status.running);
    EXPECT_EQ(1000, status.frames_received);
    EXPECT_EQ(1000, status.fill_level);
    ASSERT_EQ(SB_RECEIVER_OK, SB_GetReceiverFormat(receiver, &format));
    EXPECT_EQ(8000.0, format.sample_rate);
    EXPECT_EQ(1, format.channels);
    EXPECT_EQ(8, format.bits_per_sample);
    EXPECT_EQ(SB_RECEIVER_OK, SB_StopReceiver(receiver)) << "a second stop is harmless";
    EXPECT_EQ(SB_RECEIVER_ERR_ARGUMENT, SB_GetReceiverFormat(receiver, nullptr));
    ASSERT_EQ(SB_RECEIVER_OK, SB_CloseReceiver(receiver));
    // The close, unlike the stop, gives the handle up, and both calls are refused from then on.
    EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_StopReceiver(receiver));
    EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_GetReceiverFormat(receiver, &format));
    receiver = 0;
}

#ifndef _WIN32
// The Linux layer writes a shown window's lines to standard output; here it
// is a file of the test's for the while.
std::string OutputWhile(const std::function<void()> &run, const std::function<bool(const std::string &)> &until)
{
    // An array and not a literal pointer, since mkstemp writes the name it chose into it.
    char path[] = "/tmp/tolvane-text-XXXXXX";
    const int file = mkstemp(path);
    if (file < 0) {
        return "";
    }
    // Sends out what is still buffered before the descriptor is switched; otherwise it would end
    // up in the file.
    std::fflush(stdout);
    // Keeps a second descriptor for the real output, so that it can be put back after the capture.
    const int saved = dup(STDOUT_FILENO);
    dup2(file, STDOUT_FILENO);
    run();
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(static_cast<int>(kGenerousSeconds));
    while (Clock::now() < deadline) {
        // The whole file is read again on each round, so `until` gets everything written so far
        // and not just the newest part.
        text.clear();
        char bytes[4096];
        for (off_t at = 0;;) {
            // pread takes its own offset. A plain read would move the file position that the two
            // descriptors share, and the text written next would go to the wrong place.
            const ssize_t got = pread(file, bytes, sizeof bytes, at);
            if (got <= 0) {
                break;
            }
            text.append(bytes, static_cast<size_t>(got));
            at += got;
        }
        if (until(text)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Flushed once more while output still goes to the file, so that nothing buffered during the
    // run appears on the real output.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(file);
    unlink(path);
    return text;
}
#endif

// The window shows the lines it is given, each over the text it showed
// before; lines and texts out of range are refused.
TEST_F(CallbackReceiver, TheWindowShowsTheTextLinesItIsGiven)
{
    options.on_frames = IdleFrames;
    options.on_format = nullptr;
    // No receiver has this handle, so the text is refused before there is any window to show it.
    EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_SetReceiverText(12345, 0, "x"));
#ifndef _WIN32
    options.show_window = 1;
    // Longer than a line can be, to see where it is cut.
    const std::string long_line(300, 'y');
    const std::string shown = OutputWhile(
        [&] {
            Open();
            ASSERT_EQ(SB_RECEIVER_OK, SB_SetReceiverText(receiver, 0, "Frames 100 in, 50 out, a longer line"));
            ASSERT_EQ(SB_RECEIVER_OK, SB_SetReceiverText(receiver, 2, long_line.c_str()));
        },
        // Each line is drawn as the window thread gets to it: both are waited for.
        [](const std::string &text) {
            // The sets return before anything is drawn. Waiting for one line only could end the
            // capture without the other.
            return text.find("Frames 100 in") != std::string::npos &&
                   text.find(std::string(SB_RECEIVER_TEXT_BYTES - 1, 'y')) != std::string::npos;
        });
    EXPECT_NE(std::string::npos, shown.find("Frames 100 in, 50 out, a longer line")) << shown;
    // One less than SB_RECEIVER_TEXT_BYTES: the last byte of a line is kept for the terminator.
    EXPECT_NE(std::string::npos, shown.find(std::string(SB_RECEIVER_TEXT_BYTES - 1, 'y'))) << shown;
    EXPECT_EQ(std::string::npos, shown.find(std::string(SB_RECEIVER_TEXT_BYTES, 'y'))) << "cut to the line's bytes";
    const std::string again = OutputWhile(
        [&] { ASSERT_EQ(SB_RECEIVER_OK, SB_SetReceiverText(receiver, 0, "Frames 200 in")); },
        [](const std::string &text) { return text.find("Frames 200 in") != std::string::npos; });
    const size_t at = again.find("Frames 200 in");
    ASSERT_NE(std::string::npos, at) << again;
    // The earlier line has 36 characters and the new one 13. The 23 blanks must follow it
    // directly, or the end of the old text would remain visible. Finding both at the same position
    // proves that.
    EXPECT_EQ(again.find("Frames 200 in" + std::string(23, ' ')), at) << "blanks over the longer text before";
#else
    Open();
    EXPECT_EQ(SB_RECEIVER_OK, SB_SetReceiverText(receiver, 0, "Frames 100 in, 50 out"));
#endif
    EXPECT_EQ(SB_RECEIVER_ERR_ARGUMENT, SB_SetReceiverText(receiver, -1, "x"));
    // Lines count from 0, so the number of lines is itself the first index out of range.
    EXPECT_EQ(SB_RECEIVER_ERR_ARGUMENT, SB_SetReceiverText(receiver, SB_RECEIVER_TEXT_LINES, "x"));
    EXPECT_EQ(SB_RECEIVER_ERR_ARGUMENT, SB_SetReceiverText(receiver, 0, nullptr));
}

// The device pace waits for whole periods; a bounded delay that cannot hold
// one would leave it waiting for ever.
TEST_F(CallbackReceiver, TheDevicePaceTakesNoPeriodLargerThanTheDelayHolds)
{
    struct Case {
        const char *what;
        int32_t latency_ms;
        double rate;
        int32_t frames_per_callback;
        int32_t result;
        int32_t output_ms = 0;  // SbReceiverNotes::output_ms
    };
    // A period must fit in what the ring holds. Of 150 ms with 60 in the output 90 remain, 1984.5
    // frames at 22050, so 1984 pass and 1985 do not. If the output takes the whole delay, the
    // floor of 1764 frames remains. The 10 ms asked for at 8000 are raised to the floor of 1664
    // frames. Without a bounded delay the largest period is accepted.
    const Case cases[] = {
        {"1984 frames at 150 ms of which the output holds 60: the ring's 90 ms", 150, 22050.0, 1984, SB_RECEIVER_OK, 60},
        {"1985 frames at 150 ms of which the output holds 60", 150, 22050.0, 1985, SB_RECEIVER_ERR_ARGUMENT, 60},
        {"an output that holds the whole delay: the ring keeps its floor, 80 ms", 150, 22050.0, 1764, SB_RECEIVER_OK, 151},
        {"1765 frames beside an output that holds the whole delay", 150, 22050.0, 1765, SB_RECEIVER_ERR_ARGUMENT, 151},
        {"an output that holds less than nothing", 150, 22050.0, 1024, SB_RECEIVER_ERR_ARGUMENT, -1},
        {"4096 frames at 150 ms and 22050: 3307 held", 150, 22050.0, 4096, SB_RECEIVER_ERR_ARGUMENT},
        {"3308 frames at 150 ms and 22050", 150, 22050.0, 3308, SB_RECEIVER_ERR_ARGUMENT},
        {"3307 frames at 150 ms and 22050", 150, 22050.0, 3307, SB_RECEIVER_OK},
        {"the floor holds 1664 frames at 8000", 10, 8000.0, 1664, SB_RECEIVER_OK},
        {"1665 frames at 8000", 10, 8000.0, 1665, SB_RECEIVER_ERR_ARGUMENT},
        {"16384 frames without a bounded delay", 0, 22050.0, 16384, SB_RECEIVER_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SbReceiverOptions device = options;
        device.pace = SB_PACE_DEVICE;
        device.latency_ms = c.latency_ms;
        device.sample_rate = c.rate;
        device.frames_per_callback = c.frames_per_callback;
        SbReceiverNotes output = notes;
        output.output_ms = c.output_ms;
        SbReceiverId id = 77;
        ASSERT_EQ(c.result, SB_OpenReceiverWithNotes(&device, &output, &id));
        if (c.result != SB_RECEIVER_OK) {
            EXPECT_EQ(0, id);
            EXPECT_EQ(nullptr, FindWindowA(class_name.c_str(), nullptr));
            continue;
        }
        // A whole period comes out once the sender has filled the ring to the target.
        window = FindWindowA(class_name.c_str(), nullptr);
        // The collector is shared by all cases, so only the frames added from here on count for
        // this one.
        const int64_t before = collector.Frames();
        int64_t sent = 0;
        while (window != nullptr && sent < c.frames_per_callback) {
            // The answer is room times channels, hence the half. Before the first block a bounded
            // delay is figured for one channel, so a period may take several rounds: with 3307
            // frames of room the first is 3307 / 2 = 1653, the next the remaining 1654.
            const int32_t room = Send(BuildQuery(QUERY_FREE_SPACE)) / 2;
            // Without room the loop would not end; it would mean that the target is smaller than
            // the period that was accepted.
            if (room <= 0) {
                ADD_FAILURE() << "no room below the target after " << sent << " frames";
                break;
            }
            // Sends no more than one period in all, so the count awaited below is exact.
            const int32_t frames = std::min<int32_t>(room, c.frames_per_callback - static_cast<int32_t>(sent));
            Send(TimedBlock(frames, sent + frames, 2, 16, c.rate));
            sent += frames;
        }
        EXPECT_TRUE(WaitFor([&] { return collector.Frames() - before == c.frames_per_callback; }));
        EXPECT_EQ(SB_RECEIVER_OK, SB_CloseReceiver(id));
    }
    EXPECT_NE(nullptr, std::strstr(SB_ReceiverErrorText(SB_RECEIVER_ERR_ARGUMENT), "frames per callback than that delay"));
}

// A callback may read the handle where the open stores it, and use it, from
// its very first call: blocks wait in the window before the open returns.
TEST_F(CallbackReceiver, TheHandleIsStoredBeforeAnyCallbackRuns)
{
    // Twenty rounds, because the order of the open and the first callback is a matter of timing
    // and a single one might miss a wrong order.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        SbReceiverId id = 0;
        {
            std::lock_guard<std::mutex> hold(collector.lock);
            // The callback looks at this variable, which the open has yet to fill. It is 0 until
            // then, so a call that came too early would record 0.
            collector.seen_handle = &id;
            collector.handles.clear();
            collector.status_results.clear();
        }
        // The sender thread gets its own copy of the name and shares nothing with the test but the
        // window.
        const std::string name = class_name;
        const int64_t frames_before = collector.Frames();
        std::thread sender([name] {
            // Sends as soon as the window is there, while the open may still run.
            HWND found = nullptr;
            // Spins without sleeping, to reach the window as early as possible, in the best case
            // before the open has returned.
            while ((found = FindWindowA(name.c_str(), nullptr)) == nullptr) {
                std::this_thread::yield();
            }
            BlockSpec spec;
            spec.frames = 64;
            const std::vector<uint8_t> bytes = BuildBlock(spec);
            COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(bytes.size()), const_cast<uint8_t *>(bytes.data())};
            SendMessageA(found, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&envelope));
        });
        ASSERT_EQ(SB_RECEIVER_OK, SB_OpenReceiver(&options, &id));
        sender.join();
        EXPECT_TRUE(WaitFor([&] { return collector.Frames() - frames_before == 64; }));
        {
            std::lock_guard<std::mutex> hold(collector.lock);
            ASSERT_FALSE(collector.handles.empty());
            // The first record of the round is the one that counts; later calls would find the
            // handle in any case.
            EXPECT_EQ(id, collector.handles.front()) << "the first call found the handle";
            EXPECT_EQ(SB_RECEIVER_OK, collector.status_results.front()) << "and it named the open receiver";
            // `id` goes at the end of the round, so the collector must not keep pointing to it.
            collector.seen_handle = nullptr;
        }
        EXPECT_EQ(SB_RECEIVER_OK, SB_CloseReceiver(id));
    }
}

TEST_F(CallbackReceiver, TheWindowLetsCopyDataInFromLowerIntegrity)
{
    Open();
    bool allowed = false;
    // False means that the filter could not be queried, which is no verdict on the receiver, so
    // the test is skipped.
    if (!WindowAllowsMessage(window, WM_COPYDATA, &allowed)) {
        GTEST_SKIP() << "the window manager keeps its message filters to itself";
    }
    EXPECT_TRUE(allowed);
}

TEST_F(CallbackReceiver, WithoutABoundedDelayEveryAnswerIsTheModulesOwn)
{
    // With this pace and the largest period the consumer leaves the frames in the ring. Its fill
    // level then depends on the messages alone and can be matched by a buffer that nobody reads.
    options.pace = SB_PACE_DEVICE;
    options.frames_per_callback = SB_MAX_FRAMES_PER_CALLBACK;
    ASSERT_EQ(0, options.latency_ms) << "the default";
    Open();
    // A buffer without window or threads, which gets the same messages directly and supplies the
    // answers to compare with.
    SampleBuffer *own = nullptr;
    ASSERT_EQ(1, SB_Create(&own, 22050.0, 2));
    // The last block changes the format: the consumer may take the frames
    // before it from then on, so nothing is asked after it.
    const std::vector<uint8_t> script[] = {
        BuildQuery(QUERY_FREE_SPACE), DelayBlock(1000),  BuildQuery(QUERY_FREE_SPACE), DelayBlock(8192),
        BuildQuery(QUERY_FILL_LEVEL), DelayBlock(1024, 8000.0),
    };
    for (const std::vector<uint8_t> &message : script) {
        // The difference of the two pointers is the index of the message in the script.
        SCOPED_TRACE(static_cast<size_t>(&message - script));
        std::vector<uint8_t> copy = message;
        COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(copy.size()), copy.data()};
        // Each side stores the block in a ring of its own, so the order in which the two calls are
        // made does not matter.
        EXPECT_EQ(SB_OnCopyData(own, &envelope), Send(message));
    }
    // 55319 frames: every block went into the reference buffer, the last one in a new format
    // included.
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
    // Static, so that the lambdas can use it without a capture; one with a capture would not
    // convert to the plain function pointer in Case.
    static const std::string long_class(256, 'x');
    const Case cases[] = {
        {"a record of another size", [](SbReceiverOptions &o) { o.struct_bytes -= 8; }, SB_RECEIVER_ERR_VERSION},
        {"pace 4", [](SbReceiverOptions &o) { o.pace = 4; }, SB_RECEIVER_ERR_ARGUMENT},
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
        // Each case spoils a fresh copy, so exactly one thing is wrong and the result can be
        // traced to it.
        SbReceiverOptions spoilt = options;
        c.spoil(spoilt);
        SbReceiverId id = 77;
        EXPECT_EQ(c.result, SB_OpenReceiver(&spoilt, &id));
        EXPECT_EQ(0, id);
        // The arguments are refused before a window comes into being, or it is removed again;
        // either way the class has to be free for the next case.
        EXPECT_EQ(nullptr, FindWindowA(class_name.c_str(), nullptr)) << "nothing left behind";
    }
    SbReceiverId id = 77;
    EXPECT_EQ(SB_RECEIVER_ERR_ARGUMENT, SB_OpenReceiver(nullptr, &id));
    EXPECT_EQ(0, id);
    EXPECT_EQ(SB_RECEIVER_ERR_ARGUMENT, SB_OpenReceiver(&options, nullptr));
    SbReceiverStatus status{};
    SbReceiverLatency latency{};
    // None of these values was handed out by an open in this test. The wait refuses them too,
    // unlike a handle that was valid once and has been closed, for which it answers 1.
    for (SbReceiverId bad : {0, -1, -16, 1, 12345, INT32_MAX}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_CloseReceiver(bad));
        EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_GetReceiverStatus(bad, &status));
        EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_GetReceiverLatency(bad, &latency));
        EXPECT_EQ(SB_RECEIVER_ERR_HANDLE, SB_WaitReceiver(bad, 0));
    }
    // A live receiver is needed here, so that the null pointer is the one thing left to refuse.
    Open();
    EXPECT_EQ(SB_RECEIVER_ERR_ARGUMENT, SB_GetReceiverStatus(receiver, nullptr));
    EXPECT_EQ(SB_RECEIVER_ERR_ARGUMENT, SB_GetReceiverLatency(receiver, nullptr));
}

TEST_F(CallbackReceiver, AClassHasOneReceiverAndAProcessAtMostEight)
{
    Open();
    SbReceiverId second = 0;
    // The class is taken by the fixture's receiver, in this same process.
    EXPECT_EQ(SB_RECEIVER_ERR_CLASS, SB_OpenReceiver(&options, &second));
    EXPECT_EQ(0, second);
    std::vector<std::string> names;
    std::vector<SbReceiverId> more;
    // Starts at 1 because the fixture's receiver already occupies a slot.
    for (int i = 1; i < SB_MAX_RECEIVERS; ++i) {
        // All names are made before any is used. The options point into these strings, and a later
        // push_back could move them.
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
    // A new class name, so that the refusal can come only from the number of receivers.
    EXPECT_EQ(SB_RECEIVER_ERR_TOO_MANY, SB_OpenReceiver(&ninth, &id));
    for (SbReceiverId opened : more) {
        EXPECT_EQ(SB_RECEIVER_OK, SB_CloseReceiver(opened));
    }
    // The same options that were refused a moment ago are now accepted, so the refusal left
    // nothing behind that would hold the class.
    EXPECT_EQ(SB_RECEIVER_OK, SB_OpenReceiver(&ninth, &id)) << "a slot freed by a close is used again";
    EXPECT_EQ(SB_RECEIVER_OK, SB_CloseReceiver(id));
}

TEST(CallbackReceiverTexts, EveryResultHasASentenceOfItsOwn)
{
    // A result code added to the receiver has to be listed here as well, or its text goes
    // unchecked.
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
    // Sorting brings equal texts side by side, where adjacent_find sees them; reaching the end
    // means that each text is different.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts.end(), std::adjacent_find(texts.begin(), texts.end()));
    // Unknown codes get a fixed sentence, not a null pointer, down to the smallest value, where
    // negating the code would overflow.
    EXPECT_STREQ("unknown result", SB_ReceiverErrorText(-99));
    EXPECT_STREQ("unknown result", SB_ReceiverErrorText(INT32_MIN));
}

}  // namespace
