// The callback receiver: a window on a thread of its own that takes every
// block into a SampleBuffer, and a consumer thread that reads the ring at its
// pace and calls the caller back.
//
//   window thread    registers the class, makes the window, runs the message
//                    loop; each WM_COPYDATA goes to SB_OnCopyData, and a note
//                    of what the block was and did goes to the consumer
//   consumer thread  takes the notes into segments (runs of frames of one
//                    format and one stamp model), reads the frames of one
//                    segment at a time and calls back
//
// The frames of the ring carry the format of the block that stored them; the
// consumer reads no frame that no note covers yet, so one call never spans two
// formats, and each frame's own time comes from the model of its own block.
//
// Receivers live in a fixed table; a handle names a slot and the generation
// of its use, so a handle outlives its receiver harmlessly. The table's lock
// guards the slots and each receiver's end flags; a receiver's own lock
// guards its notes. No lock is held while a callback runs or a thread is
// joined. A receiver is freed only after its slot has been given back (under
// the table's lock), so a thread that found it in the table under that lock
// may use it until it lets the lock go.

#include "messaging/sb_callback.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "messaging/sb_atomic.h"
#include "messaging/sb_frame_clock.h"
#include "messaging/sb_latency.h"
#include "messaging/sb_receive.h"
#include "messaging/sb_wire.h"
#include "platform/win32.h"
#include "utils/utl.h"

// Every field at the same offset on every target: other languages describe
// these records themselves.
static_assert(sizeof(SbFrameTimes) == 56);
static_assert(offsetof(SbFrameTimes, first_frame) == 0);
static_assert(offsetof(SbFrameTimes, read_time_known) == 8);
static_assert(offsetof(SbFrameTimes, frame_time_kind) == 12);
static_assert(offsetof(SbFrameTimes, read_time) == 16);
static_assert(offsetof(SbFrameTimes, frame_time) == 24);
static_assert(offsetof(SbFrameTimes, read_stamp) == 32);
static_assert(offsetof(SbFrameTimes, frame_stamp) == 42);
static_assert(sizeof(SbReceiverStatus) == 40);
static_assert(offsetof(SbReceiverStatus, running) == 32);
static_assert(offsetof(SbReceiverStatus, fill_level) == 36);
static_assert(sizeof(SbReceiverLatency) == 32);
static_assert(offsetof(SbReceiverLatency, held_ms) == 8);
static_assert(offsetof(SbReceiverLatency, held_rate) == 16);
static_assert(offsetof(SbReceiverLatency, raised) == 24);
static_assert(offsetof(SbReceiverLatency, reserved_28) == 28);
// The options hold pointers: 56 bytes on 32-bit Windows (the record ends
// aligned to its double), 72 on 64-bit targets.
static_assert(offsetof(SbReceiverOptions, sample_rate) == 8);
static_assert(offsetof(SbReceiverOptions, channels) == 16);
static_assert(offsetof(SbReceiverOptions, frames_per_callback) == 20);
static_assert(offsetof(SbReceiverOptions, show_window) == 24);
static_assert(offsetof(SbReceiverOptions, latency_ms) == 28);
static_assert(offsetof(SbReceiverOptions, window_class) == 32);
static_assert(offsetof(SbReceiverOptions, user) == 32 + 4 * sizeof(void *));
static_assert(sizeof(SbReceiverOptions) == 32 + 5 * sizeof(void *) + (sizeof(void *) == 4 ? 4 : 0));

namespace {

constexpr const char *kDefaultClass = RECEIVER_CLASS_NAME;
constexpr const char *kDefaultTitle = "Tolvane receiver";
constexpr size_t kNameBytes = 256;
constexpr uint32_t kNotes = 1024;     // blocks noted and not yet taken by the consumer
constexpr uint32_t kSegments = 1024;  // runs of frames of one format and model
constexpr UINT kCloseRequest = WM_USER + 0x21;
constexpr int32_t kIndexBits = 4;     // a handle: generation << 4 | slot + 1
constexpr uint32_t kMostGeneration = 0x07FFFFFF;

using Clock = std::chrono::steady_clock;

// A block as the window procedure saw it go through SB_OnCopyData, and when.
struct Note {
    SbClockBlock block;
    Clock::time_point arrived;
};

struct Format {
    int32_t channels = 0;
    int32_t bits = 0;
    double sample_rate = 0.0;
};

// Frames first..end-1 of the ring: one format, one time model.
struct Segment {
    int64_t first = 0;
    int64_t end = 0;
    Format format;
    SbClockTime time;
};

bool sb_callback__same_format(const Format &a, const Format &b)
{
    // Compared as bits: a NaN rate from another program is one format too.
    return a.channels == b.channels && a.bits == b.bits &&
           std::memcmp(&a.sample_rate, &b.sample_rate, sizeof a.sample_rate) == 0;
}

struct Receiver {
    SbReceiverOptions options{};
    char window_class[kNameBytes] = {};
    char window_title[kNameBytes] = {};
    int32_t index = -1;  // its slot in the table
    SampleBuffer *buffer = nullptr;
    float *columns[SB_MAX_CHANNELS] = {};
    float *interleaved = nullptr;

    // The window thread's
    HWND window = nullptr;
    SbLatencyTarget latency;  // the bounded delay's target, as the answers hold it
    HANDLE window_thread = nullptr;
    HANDLE consumer_thread = nullptr;

    // Guarded by `lock`
    std::mutex lock;
    std::condition_variable wake;  // a note came, the window opened or ended, or a stop
    Note notes[kNotes];
    uint32_t notes_head = 0;  // next to take
    uint32_t notes_count = 0;
    bool notes_lost = false;  // a note found no room since the last one that did
    bool open_done = false;
    int32_t open_result = SB_RECEIVER_OK;
    bool window_gone = false;  // WM_DESTROY has come: the handle is no longer posted to
    bool stop = false;
    bool free_when_done = false;  // closed from a callback: the consumer frees it all
    SbLatencyTarget latency_told;  // `latency` as SB_GetReceiverLatency tells it

    // The consumer's own
    Segment segments[kSegments];
    uint32_t segments_head = 0;
    uint32_t segments_count = 0;
    int64_t covered_end = 0;  // the first frame no segment covers
    SbFrameClock clock;
    Format delivered;
    bool delivered_any = false;
    // The realtime pace: the device's clock started at pacer_start, when the
    // stream's first frames came, and again whenever frames came into a ring
    // it had played dry; pacer_frames it has taken since.
    bool pacer_started = false;
    Clock::time_point pacer_start;
    int64_t pacer_frames = 0;
    double pacer_rate = 0.0;

    // Figures, written by one thread each
    std::atomic<int64_t> frames_delivered{0};
    std::atomic<int64_t> blocks{0};
    std::atomic<int64_t> blocks_refused{0};

    // Guarded by the table's lock
    bool window_done = false;
    bool consumer_done = false;
};

enum SlotState { kFree, kOpening, kOpen, kClosing };

struct Slot {
    uint32_t generation = 1;
    SlotState state = kFree;
    Receiver *receiver = nullptr;
};

// The module's state: the table of receivers.
struct CallbackState {
    std::mutex lock;
    std::condition_variable changed;  // a receiver ended or a slot was given back
    Slot slots[SB_MAX_RECEIVERS];
};

CallbackState g_callback;

// The receiver whose window (or consumer) runs on this thread.
thread_local Receiver *t_window_of = nullptr;
thread_local Receiver *t_consumer_of = nullptr;

SbReceiverId sb_callback__id(int32_t index, uint32_t generation)
{
    return static_cast<SbReceiverId>((generation << kIndexBits) | static_cast<uint32_t>(index + 1));
}

// The slot a handle names and the generation it was given in; false for a
// value no handle ever had the form of.
bool sb_callback__decode(SbReceiverId id, int32_t *index, uint32_t *generation)
{
    if (id <= 0) {
        return false;
    }
    *index = (id & ((1 << kIndexBits) - 1)) - 1;
    *generation = static_cast<uint32_t>(id) >> kIndexBits;
    return *index >= 0 && *index < SB_MAX_RECEIVERS && *generation >= 1;
}

void sb_callback__free(Receiver *receiver)
{
    if (receiver == nullptr) {
        return;
    }
    SB_Destroy(&receiver->buffer);
    for (float *&column : receiver->columns) {
        delete[] column;
        column = nullptr;
    }
    delete[] receiver->interleaved;
    delete receiver;
}

// Gives the slot back; the receiver itself is freed after this by the caller.
void sb_callback__release(int32_t index)
{
    std::lock_guard<std::mutex> hold(g_callback.lock);
    Slot &slot = g_callback.slots[index];
    slot.state = kFree;
    slot.receiver = nullptr;
    slot.generation = slot.generation >= kMostGeneration ? 1 : slot.generation + 1;
    g_callback.changed.notify_all();
}

// ---- The window thread ---------------------------------------------------------

// With a bounded delay, the answer lowered to the room below its target;
// the target as it now stands is told to SB_GetReceiverLatency when it moved.
int32_t sb_callback__delay_answer(Receiver *receiver, const COPYDATASTRUCT &envelope, int32_t answer)
{
    if (receiver->options.latency_ms <= 0) {
        return answer;
    }
    SbLatencyTarget &target = receiver->latency;
    const SbLatencyTarget was = target;
    answer = sb_latency_answer(&target, receiver->buffer, envelope, answer);
    if (target.held_ms != was.held_ms || target.held_rate != was.held_rate || target.raised != was.raised ||
        target.cut != was.cut) {
        std::lock_guard<std::mutex> hold(receiver->lock);
        receiver->latency_told = target;
    }
    return answer;
}

// SB_OnCopyData, and a note for the consumer of each block. The block's
// fields are read from the buffer's header, which the intake has just set
// from the block and which only this thread writes. A block counts as
// refused by the module's own answer: one that a bounded delay answers 0
// was stored all the same.
LRESULT sb_callback__take_in(Receiver *receiver, const COPYDATASTRUCT *envelope)
{
    SampleBuffer *buffer = receiver->buffer;
    const int64_t before = sb_own_count(buffer->write_count);
    const int32_t taken = SB_OnCopyData(buffer, envelope);
    const int32_t answer = sb_callback__delay_answer(receiver, *envelope, taken);
    const auto *bytes = static_cast<const uint8_t *>(envelope->lpData);
    const int32_t type = SB_MessageTypeOf(bytes, envelope->cbData);
    const int64_t header_bytes = SB_HeaderBytesOf(type);
    if (type < MSG_LONG_BLOCK || type > MSG_TIMED_BLOCK || static_cast<int64_t>(envelope->cbData) < header_bytes) {
        return answer;
    }
    SbClockBlock block;
    block.msg_type = type;
    block.sample_rate = sb_load_sample_rate(*buffer);
    block.bits_per_sample = SB_GetBitsPerSample(buffer);
    block.channels = sb_load_channels(*buffer);
    block.first_frame = before;
    block.frames_carried =
        SB_FramesIn(block.bits_per_sample, block.channels, static_cast<int64_t>(envelope->cbData) - header_bytes);
    block.frames_stored = sb_own_count(buffer->write_count) - before;
    if (type == MSG_TIMED_BLOCK) {
        std::memcpy(block.stamp.bytes, bytes + SB_AT_TIME_STAMP, EXTENDED80_BYTES);
    }
    receiver->blocks.fetch_add(1, std::memory_order_relaxed);
    if (taken == 0 && block.frames_carried > 0 && block.frames_stored == 0) {
        receiver->blocks_refused.fetch_add(1, std::memory_order_relaxed);
    }
    {
        std::lock_guard<std::mutex> hold(receiver->lock);
        if (receiver->notes_count == kNotes) {
            receiver->notes_lost = true;
        } else {
            block.records_lost_before = receiver->notes_lost;
            receiver->notes_lost = false;
            receiver->notes[(receiver->notes_head + receiver->notes_count) % kNotes] = {block, Clock::now()};
            ++receiver->notes_count;
        }
    }
    receiver->wake.notify_one();
    return answer;
}

LRESULT CALLBACK sb_callback__window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    Receiver *receiver = t_window_of;
    switch (message) {
    case WM_COPYDATA:
        if (receiver == nullptr || lparam == 0) {
            return 0;
        }
        return sb_callback__take_in(receiver, reinterpret_cast<const COPYDATASTRUCT *>(lparam));
    case kCloseRequest:
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        if (receiver != nullptr) {
            std::lock_guard<std::mutex> hold(receiver->lock);
            receiver->window_gone = true;
        }
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wparam, lparam);
    }
}

void sb_callback__open_done(Receiver *receiver, int32_t result)
{
    {
        std::lock_guard<std::mutex> hold(receiver->lock);
        receiver->open_done = true;
        receiver->open_result = result;
    }
    receiver->wake.notify_all();
}

void sb_callback__mark_done(Receiver *receiver, bool window)
{
    std::lock_guard<std::mutex> hold(g_callback.lock);
    (window ? receiver->window_done : receiver->consumer_done) = true;
    g_callback.changed.notify_all();
}

DWORD WINAPI sb_callback__window_main(LPVOID parameter)
{
    auto *receiver = static_cast<Receiver *>(parameter);
    t_window_of = receiver;
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = sb_callback__window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    window_class.hIconSm = LoadIconA(nullptr, IDI_APPLICATION);
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    window_class.lpszClassName = receiver->window_class;
    if (RegisterClassExA(&window_class) == 0) {
        sb_callback__open_done(receiver, SB_RECEIVER_ERR_CLASS);
        sb_callback__mark_done(receiver, true);
        return 0;
    }
    HWND window = CreateWindowExA(0, receiver->window_class, receiver->window_title, WS_OVERLAPPEDWINDOW,
                                  340, 140, 320, 120, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        UnregisterClassA(receiver->window_class, instance);
        sb_callback__open_done(receiver, SB_RECEIVER_ERR_WINDOW);
        sb_callback__mark_done(receiver, true);
        return 0;
    }
    receiver->window = window;
    if (receiver->options.show_window != 0) {
        ShowWindow(window, SW_SHOW);
    }
    sb_callback__open_done(receiver, SB_RECEIVER_OK);
    MSG message{};
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    UnregisterClassA(receiver->window_class, instance);
    {
        std::lock_guard<std::mutex> hold(receiver->lock);
        receiver->window_gone = true;  // also when the loop ended another way
    }
    receiver->wake.notify_all();
    sb_callback__mark_done(receiver, true);
    return 0;
}

// Asks both threads to end; from any thread.
void sb_callback__request_stop(Receiver *receiver)
{
    {
        std::lock_guard<std::mutex> hold(receiver->lock);
        receiver->stop = true;
        // Posted while the window is known to live: its handle cannot have
        // gone to another window meanwhile.
        if (!receiver->window_gone && receiver->window != nullptr) {
            PostMessageA(receiver->window, kCloseRequest, 0, 0);
        }
    }
    receiver->wake.notify_all();
}

void sb_callback__join(HANDLE *thread)
{
    if (*thread != nullptr) {
        WaitForSingleObject(*thread, INFINITE);
        CloseHandle(*thread);
        *thread = nullptr;
    }
}

// ---- The consumer thread -------------------------------------------------------

Segment *sb_callback__segment(Receiver *receiver, uint32_t nth)
{
    return &receiver->segments[(receiver->segments_head + nth) % kSegments];
}

void sb_callback__push_segment(Receiver *receiver, const Segment &segment)
{
    if (receiver->segments_count > 0) {
        Segment *last = sb_callback__segment(receiver, receiver->segments_count - 1);
        if (last->end == segment.first && last->time.model == segment.time.model &&
            sb_callback__same_format(last->format, segment.format)) {
            last->end = segment.end;
            last->time = segment.time;
            return;
        }
    }
    *sb_callback__segment(receiver, receiver->segments_count) = segment;
    ++receiver->segments_count;
}

// The realtime pace's clock starts again at `at`, at `rate`, with no frames
// taken yet.
void sb_callback__pacer_restart(Receiver *receiver, Clock::time_point at, double rate)
{
    receiver->pacer_started = true;
    receiver->pacer_start = at;
    receiver->pacer_frames = 0;
    receiver->pacer_rate = rate;
}

// The realtime pace's clock when frames come at `arrived`: it starts with the
// stream's first frames, and starts again when they come into a ring that
// was played dry (the device played silence meanwhile; that time is not made
// up). Taken from the arrival, not from when the consumer looks, so that a
// consumer held up meanwhile does not play the new frames faster than their time.
void sb_callback__pace_arrival(Receiver *receiver, double rate, Clock::time_point arrived)
{
    if (receiver->options.pace != SB_PACE_REALTIME) {
        return;
    }
    const bool dry = sb_own_count(receiver->buffer->read_count) >= receiver->covered_end;
    const double played =
        std::chrono::duration<double>(arrived - receiver->pacer_start).count() * receiver->pacer_rate;
    if (!receiver->pacer_started || (dry && played > static_cast<double>(receiver->pacer_frames))) {
        sb_callback__pacer_restart(receiver, arrived, rate);
    }
}

// One note into the frame clock and the segments.
void sb_callback__take_note(Receiver *receiver, const Note &note)
{
    const SbClockBlock &block = note.block;
    const SbClockTime time = sb_clock_take(&receiver->clock, block);
    if (block.frames_stored > 0) {
        sb_callback__pace_arrival(receiver, block.sample_rate, note.arrived);
        if (block.first_frame > receiver->covered_end) {
            // Frames of blocks whose notes found no room: the header's format.
            Segment gap;
            gap.first = receiver->covered_end;
            gap.end = block.first_frame;
            gap.format.channels = std::clamp<int32_t>(sb_load_channels(*receiver->buffer), 1, SB_MAX_CHANNELS);
            gap.format.bits = SB_GetBitsPerSample(receiver->buffer);
            gap.format.sample_rate = sb_load_sample_rate(*receiver->buffer);
            sb_callback__push_segment(receiver, gap);
        }
        Segment segment;
        segment.first = block.first_frame;
        segment.end = block.first_frame + block.frames_stored;
        segment.format.channels = block.channels;  // 1 to 4: no writer stores more
        segment.format.bits = block.bits_per_sample;
        segment.format.sample_rate = block.sample_rate;
        segment.time = time;
        sb_callback__push_segment(receiver, segment);
        receiver->covered_end = segment.end;
    }
    // What the model now knows holds for the frames of its earlier blocks too.
    for (uint32_t i = receiver->segments_count; time.model != 0 && i > 0; --i) {
        Segment *segment = sb_callback__segment(receiver, i - 1);
        if (segment->time.model != time.model) {
            break;
        }
        segment->time = time;
    }
}

// Takes the notes that wait, as far as the segments have room (two for each:
// its own and a gap before it). The notes are copied out under the lock and
// taken outside it.
void sb_callback__drain(Receiver *receiver)
{
    Note taken[64];
    for (;;) {
        uint32_t count = 0;
        {
            std::lock_guard<std::mutex> hold(receiver->lock);
            const uint32_t room = (kSegments - receiver->segments_count) / 2;
            count = std::min<uint32_t>({receiver->notes_count, room, 64});
            for (uint32_t i = 0; i < count; ++i) {
                taken[i] = receiver->notes[(receiver->notes_head + i) % kNotes];
            }
            receiver->notes_head = (receiver->notes_head + count) % kNotes;
            receiver->notes_count -= count;
        }
        if (count == 0) {
            return;
        }
        for (uint32_t i = 0; i < count; ++i) {
            sb_callback__take_note(receiver, taken[i]);
        }
    }
}

bool sb_callback__usable_rate(double rate)
{
    return rate > 0.0 && std::isfinite(rate);
}

// Frames of `segment` the pace lets the consumer take now: `waiting` of them
// from the read position on, `complete` when no more will join them.
int64_t sb_callback__due(Receiver *receiver, const Segment &segment, int64_t waiting, bool complete)
{
    const int64_t most = receiver->options.frames_per_callback;
    switch (receiver->options.pace) {
    case SB_PACE_FAST:
        return std::min(waiting, most);
    case SB_PACE_DEVICE:
        return waiting >= most ? most : (complete ? waiting : 0);
    default:
        break;
    }
    const double rate = segment.format.sample_rate;
    if (!sb_callback__usable_rate(rate)) {
        return std::min(waiting, most);  // a rate that paces nothing
    }
    const Clock::time_point now = Clock::now();
    if (!receiver->pacer_started || receiver->pacer_rate != rate) {
        sb_callback__pacer_restart(receiver, now, rate);
    }
    const double due = std::chrono::duration<double>(now - receiver->pacer_start).count() * rate -
                       static_cast<double>(receiver->pacer_frames);
    // Reads of about 10 ms: fewer, larger calls, and no call for a frame or two.
    const double least = std::min({static_cast<double>(most), static_cast<double>(waiting),
                                   std::max(1.0, rate / 100)});
    return due >= least ? std::min({waiting, most, static_cast<int64_t>(due)}) : 0;
}

// Reads `frames` frames of `segment` and calls back; the callbacks' answer.
int32_t sb_callback__deliver(Receiver *receiver, const Segment &segment, int32_t frames)
{
    const SbReceiverOptions &options = receiver->options;
    const Format &format = segment.format;
    if (!receiver->delivered_any || !sb_callback__same_format(format, receiver->delivered)) {
        receiver->delivered_any = true;
        receiver->delivered = format;
        if (options.on_format != nullptr &&
            options.on_format(options.user, format.channels, format.sample_rate, format.bits) != SB_RECEIVER_OK) {
            return SB_RECEIVER_STOP;
        }
    }
    SampleBuffer *buffer = receiver->buffer;
    SbFrameTimes times{};
    times.first_frame = sb_own_count(buffer->read_count);
    if (SB_GetReadTime(buffer, &times.read_stamp) == 1) {
        times.read_time_known = 1;
        times.read_time = UTL_Ext80ToDouble(times.read_stamp);
    }
    times.frame_time_kind = segment.time.kind;
    if (segment.time.kind != SB_TIME_NONE) {
        times.frame_stamp = sb_clock_frame_time(segment.time, times.first_frame);
        times.frame_time = UTL_Ext80ToDouble(times.frame_stamp);
    }
    const int32_t got = SB_ReadChannels(buffer, frames, format.channels, receiver->columns);
    if (got <= 0) {
        return SB_RECEIVER_OK;
    }
    float *out = receiver->interleaved;
    for (int32_t i = 0; i < got; ++i) {
        for (int32_t c = 0; c < format.channels; ++c) {
            *out++ = receiver->columns[c][i];
        }
    }
    receiver->pacer_frames += got;
    receiver->frames_delivered.fetch_add(got, std::memory_order_relaxed);
    const int32_t answer =
        options.on_frames(options.user, receiver->interleaved, got, format.channels, format.sample_rate, &times);
    return answer == SB_RECEIVER_OK ? SB_RECEIVER_OK : SB_RECEIVER_STOP;
}

// One round: the frames due now, segment by segment. false when nothing was
// due, or the callback asked to stop (then *stop).
bool sb_callback__deliver_due(Receiver *receiver, bool *stop)
{
    const int64_t read = sb_own_count(receiver->buffer->read_count);
    while (receiver->segments_count > 0 && sb_callback__segment(receiver, 0)->end <= read) {
        receiver->segments_head = (receiver->segments_head + 1) % kSegments;
        --receiver->segments_count;
    }
    if (receiver->segments_count == 0) {
        return false;
    }
    // Segments run on from frame 0 without a hole (gaps have theirs), so the
    // first one left holds the read position.
    const Segment segment = *sb_callback__segment(receiver, 0);
    const bool complete = receiver->segments_count > 1;
    const int64_t frames = sb_callback__due(receiver, segment, segment.end - read, complete);
    if (frames <= 0) {
        return false;
    }
    if (sb_callback__deliver(receiver, segment, static_cast<int32_t>(frames)) != SB_RECEIVER_OK) {
        *stop = true;
    }
    return true;
}

DWORD WINAPI sb_callback__consumer_main(LPVOID parameter)
{
    auto *receiver = static_cast<Receiver *>(parameter);
    t_consumer_of = receiver;
    // Realtime reads come about every 10 ms; the other paces wake on notes.
    const auto pause = std::chrono::milliseconds(receiver->options.pace == SB_PACE_REALTIME ? 10 : 50);
    bool stop = false;
    while (!stop) {
        {
            std::lock_guard<std::mutex> hold(receiver->lock);
            if (receiver->stop || receiver->window_gone) {
                break;
            }
        }
        sb_callback__drain(receiver);
        if (sb_callback__deliver_due(receiver, &stop)) {
            continue;
        }
        std::unique_lock<std::mutex> hold(receiver->lock);
        receiver->wake.wait_for(hold, pause, [receiver] {
            return receiver->stop || receiver->window_gone || receiver->notes_count > 0;
        });
    }
    sb_callback__request_stop(receiver);
    bool free_when_done = false;
    {
        std::lock_guard<std::mutex> hold(receiver->lock);
        free_when_done = receiver->free_when_done;
    }
    if (!free_when_done) {
        sb_callback__mark_done(receiver, false);
        return 0;
    }
    // Closed from a callback: the rest of the close is this thread's.
    sb_callback__join(&receiver->window_thread);
    sb_callback__mark_done(receiver, false);
    CloseHandle(receiver->consumer_thread);  // a thread's handle may be closed while it runs
    receiver->consumer_thread = nullptr;
    sb_callback__release(receiver->index);
    sb_callback__free(receiver);
    return 0;
}

// ---- Opening ---------------------------------------------------------------------

bool sb_callback__copy_name(const char *given, const char *fallback, char (&out)[kNameBytes], bool may_be_empty)
{
    const char *name = given != nullptr ? given : fallback;
    size_t length = 0;
    while (length < kNameBytes && name[length] != '\0') {
        ++length;
    }
    if (length >= kNameBytes || (length == 0 && !may_be_empty)) {
        return false;
    }
    std::memcpy(out, name, length + 1);
    return true;
}

int32_t sb_callback__check(const SbReceiverOptions &options)
{
    if (options.struct_bytes != static_cast<int32_t>(sizeof(SbReceiverOptions))) {
        return SB_RECEIVER_ERR_VERSION;
    }
    if (options.pace < SB_PACE_REALTIME || options.pace > SB_PACE_DEVICE || !sb_callback__usable_rate(options.sample_rate) ||
        options.channels < 1 || options.channels > SB_MAX_CHANNELS || options.frames_per_callback < 1 ||
        options.frames_per_callback > SB_MAX_FRAMES_PER_CALLBACK || (options.show_window != 0 && options.show_window != 1) ||
        options.latency_ms < 0 || options.on_frames == nullptr) {
        return SB_RECEIVER_ERR_ARGUMENT;
    }
    return SB_RECEIVER_OK;
}

Receiver *sb_callback__make(const SbReceiverOptions &options, int32_t *result)
{
    auto *receiver = new (std::nothrow) Receiver;
    if (receiver == nullptr) {
        *result = SB_RECEIVER_ERR_NO_MEMORY;
        return nullptr;
    }
    receiver->options = options;
    receiver->latency.asked_ms = options.latency_ms;
    receiver->latency_told.asked_ms = options.latency_ms;
    if (!sb_callback__copy_name(options.window_class, kDefaultClass, receiver->window_class, false) ||
        !sb_callback__copy_name(options.window_title, kDefaultTitle, receiver->window_title, true)) {
        *result = SB_RECEIVER_ERR_ARGUMENT;
        sb_callback__free(receiver);
        return nullptr;
    }
    const auto frames = static_cast<size_t>(options.frames_per_callback);
    bool made = SB_Create(&receiver->buffer, options.sample_rate, options.channels) == 1;
    for (float *&column : receiver->columns) {
        column = new (std::nothrow) float[frames];
        made = made && column != nullptr;
    }
    receiver->interleaved = new (std::nothrow) float[frames * SB_MAX_CHANNELS];
    if (!made || receiver->interleaved == nullptr) {
        *result = SB_RECEIVER_ERR_NO_MEMORY;
        sb_callback__free(receiver);
        return nullptr;
    }
    *result = SB_RECEIVER_OK;
    return receiver;
}

// Starts the window's thread and waits for its window; the result.
int32_t sb_callback__start(Receiver *receiver)
{
    receiver->window_thread = CreateThread(nullptr, 0, sb_callback__window_main, receiver, 0, nullptr);
    if (receiver->window_thread == nullptr) {
        return SB_RECEIVER_ERR_THREAD;
    }
    int32_t result = SB_RECEIVER_OK;
    {
        std::unique_lock<std::mutex> hold(receiver->lock);
        receiver->wake.wait(hold, [receiver] { return receiver->open_done; });
        result = receiver->open_result;
    }
    if (result == SB_RECEIVER_OK) {
        receiver->consumer_thread = CreateThread(nullptr, 0, sb_callback__consumer_main, receiver, 0, nullptr);
        if (receiver->consumer_thread == nullptr) {
            result = SB_RECEIVER_ERR_THREAD;
            sb_callback__request_stop(receiver);
        }
    }
    if (result != SB_RECEIVER_OK) {
        sb_callback__join(&receiver->window_thread);
    }
    return result;
}

// The open receiver a handle names, with the table's lock held by `hold`;
// null when it names none.
Receiver *sb_callback__find(SbReceiverId id, int32_t *index, uint32_t *generation)
{
    if (!sb_callback__decode(id, index, generation)) {
        return nullptr;
    }
    const Slot &slot = g_callback.slots[*index];
    if (slot.generation != *generation || (slot.state != kOpen && slot.state != kClosing)) {
        return nullptr;
    }
    return slot.receiver;
}

// A record of what the receiver `id` names, zeroed and filled by `fill`
// under the table's lock: SB_RECEIVER_OK, or the error for no record or no
// open receiver.
template <typename Record, typename Fill>
int32_t sb_callback__tell(SbReceiverId id, Record *record, Fill fill)
{
    if (record == nullptr) {
        return SB_RECEIVER_ERR_ARGUMENT;
    }
    int32_t index = -1;
    uint32_t generation = 0;
    std::lock_guard<std::mutex> hold(g_callback.lock);
    Receiver *receiver = sb_callback__find(id, &index, &generation);
    if (receiver == nullptr) {
        return SB_RECEIVER_ERR_HANDLE;
    }
    *record = Record{};
    fill(*receiver, record);
    return SB_RECEIVER_OK;
}

}  // namespace

extern "C" {

void SB_CDECL SB_InitReceiverOptions(SbReceiverOptions *options)
{
    if (options == nullptr) {
        return;
    }
    *options = SbReceiverOptions{};
    options->struct_bytes = static_cast<int32_t>(sizeof(SbReceiverOptions));
    options->pace = SB_PACE_REALTIME;
    options->sample_rate = 22050.0;
    options->channels = 2;
    options->frames_per_callback = 1024;
}

int32_t SB_CDECL SB_OpenReceiver(const SbReceiverOptions *options, SbReceiverId *receiver_id)
{
    if (receiver_id == nullptr) {
        return SB_RECEIVER_ERR_ARGUMENT;
    }
    *receiver_id = 0;
    if (options == nullptr) {
        return SB_RECEIVER_ERR_ARGUMENT;
    }
    int32_t result = sb_callback__check(*options);
    if (result != SB_RECEIVER_OK) {
        return result;
    }
    int32_t index = -1;
    uint32_t generation = 0;
    {
        std::unique_lock<std::mutex> hold(g_callback.lock);
        UTL_Init();  // once per process; under the lock, as it must not run twice at once
        // A receiver of this class that is being closed (from its callback,
        // say) still holds the class until it is freed: wait for that, unless
        // this is that receiver's own callback.
        const char *wanted = options->window_class != nullptr ? options->window_class : kDefaultClass;
        g_callback.changed.wait(hold, [wanted] {
            for (const Slot &slot : g_callback.slots) {
                if (slot.state == kClosing && slot.receiver != nullptr && slot.receiver != t_consumer_of &&
                    std::strncmp(slot.receiver->window_class, wanted, kNameBytes) == 0) {
                    return false;
                }
            }
            return true;
        });
        for (int32_t i = 0; i < SB_MAX_RECEIVERS && index < 0; ++i) {
            if (g_callback.slots[i].state == kFree) {
                index = i;
                g_callback.slots[i].state = kOpening;
                generation = g_callback.slots[i].generation;
            }
        }
    }
    if (index < 0) {
        return SB_RECEIVER_ERR_TOO_MANY;
    }
    Receiver *receiver = sb_callback__make(*options, &result);
    if (receiver != nullptr) {
        receiver->index = index;
        result = sb_callback__start(receiver);
    }
    if (result != SB_RECEIVER_OK) {
        sb_callback__release(index);
        sb_callback__free(receiver);
        return result;
    }
    {
        std::lock_guard<std::mutex> hold(g_callback.lock);
        g_callback.slots[index].state = kOpen;
        g_callback.slots[index].receiver = receiver;
    }
    *receiver_id = sb_callback__id(index, generation);
    return SB_RECEIVER_OK;
}

int32_t SB_CDECL SB_CloseReceiver(SbReceiverId id)
{
    int32_t index = -1;
    uint32_t generation = 0;
    Receiver *receiver = nullptr;
    {
        std::unique_lock<std::mutex> hold(g_callback.lock);
        receiver = sb_callback__find(id, &index, &generation);
        if (receiver == nullptr) {
            return SB_RECEIVER_ERR_HANDLE;
        }
        Slot &slot = g_callback.slots[index];
        if (slot.state == kClosing) {
            // Another close is under way: from the receiver's own callback
            // there is nothing to wait for; elsewhere, wait for its end.
            if (t_consumer_of != receiver) {
                g_callback.changed.wait(hold, [&slot, generation] { return slot.generation != generation; });
            }
            return SB_RECEIVER_OK;
        }
        slot.state = kClosing;
    }
    if (t_consumer_of == receiver) {
        {
            std::lock_guard<std::mutex> hold(receiver->lock);
            receiver->free_when_done = true;
        }
        sb_callback__request_stop(receiver);
        return SB_RECEIVER_OK;
    }
    sb_callback__request_stop(receiver);
    sb_callback__join(&receiver->window_thread);
    sb_callback__join(&receiver->consumer_thread);
    sb_callback__release(index);
    sb_callback__free(receiver);
    return SB_RECEIVER_OK;
}

int32_t SB_CDECL SB_WaitReceiver(SbReceiverId id, int32_t timeout_ms)
{
    int32_t index = -1;
    uint32_t generation = 0;
    if (!sb_callback__decode(id, &index, &generation)) {
        return SB_RECEIVER_ERR_HANDLE;
    }
    std::unique_lock<std::mutex> hold(g_callback.lock);
    const Slot &slot = g_callback.slots[index];
    // A receiver being closed has ended once it is freed.
    const auto ended = [&slot, generation] {
        return slot.generation != generation || (slot.state == kOpen && slot.receiver != nullptr &&
                                                 slot.receiver->window_done && slot.receiver->consumer_done);
    };
    if (generation > slot.generation || (generation == slot.generation && slot.state != kOpen &&
                                          slot.state != kClosing)) {
        return SB_RECEIVER_ERR_HANDLE;  // never given out
    }
    if (ended()) {
        return 1;
    }
    if (t_consumer_of == slot.receiver || t_window_of == slot.receiver || timeout_ms == 0) {
        return 0;  // it cannot end while this thread waits in it
    }
    if (timeout_ms < 0) {
        g_callback.changed.wait(hold, ended);
        return 1;
    }
    return g_callback.changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), ended) ? 1 : 0;
}

int32_t SB_CDECL SB_GetReceiverStatus(SbReceiverId id, SbReceiverStatus *status)
{
    return sb_callback__tell(id, status, [](const Receiver &receiver, SbReceiverStatus *out) {
        out->frames_received = sb_load_count(receiver.buffer->write_count);
        out->frames_delivered = receiver.frames_delivered.load(std::memory_order_relaxed);
        out->blocks = receiver.blocks.load(std::memory_order_relaxed);
        out->blocks_refused = receiver.blocks_refused.load(std::memory_order_relaxed);
        out->running = receiver.window_done && receiver.consumer_done ? 0 : 1;
        out->fill_level = SB_FillLevel(receiver.buffer);
    });
}

int32_t SB_CDECL SB_GetReceiverLatency(SbReceiverId id, SbReceiverLatency *latency)
{
    return sb_callback__tell(id, latency, [](Receiver &receiver, SbReceiverLatency *out) {
        std::lock_guard<std::mutex> hold(receiver.lock);
        out->asked_ms = receiver.latency_told.asked_ms;
        out->held_ms = receiver.latency_told.held_ms;
        out->held_rate = receiver.latency_told.held_rate;
        out->raised = receiver.latency_told.raised ? 1 : 0;
    });
}

const char *SB_CDECL SB_ReceiverErrorText(int32_t code)
{
    switch (code) {
    case SB_RECEIVER_OK:
        return "done";
    case SB_RECEIVER_STOP:
        return "the callback asked the receiver to stop";
    case SB_RECEIVER_ERR_ARGUMENT:
        return "an argument is missing or out of range: options and handle given, pace 0 to 2, a sample rate above "
               "0, 1 to 4 channels, 1 to 16384 frames per callback, show_window 0 or 1, latency_ms 0 or more, a frames "
               "callback, a window class of 1 to 255 characters and a title of at most 255";
    case SB_RECEIVER_ERR_VERSION:
        return "the options record is not of this library's size: fill it with SB_InitReceiverOptions";
    case SB_RECEIVER_ERR_TOO_MANY:
        return "as many receivers as a process may have are open already";
    case SB_RECEIVER_ERR_NO_MEMORY:
        return "no memory for the receiver";
    case SB_RECEIVER_ERR_THREAD:
        return "a thread of the receiver could not be started";
    case SB_RECEIVER_ERR_CLASS:
        return "the window class could not be registered: another receiver of this class runs in this process, or "
               "the platform does not take the name";
    case SB_RECEIVER_ERR_WINDOW:
        return "the receiver's window could not be made";
    case SB_RECEIVER_ERR_HANDLE:
        return "no open receiver has this handle";
    default:
        return "unknown result";
    }
}

}  // extern "C"
