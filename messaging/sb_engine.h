// The receiving engine's own records (C++ only, private to messaging/): what
// the public face (sb_callback.cpp), the window thread
// (sb_engine_window.cpp) and the consumer thread (sb_engine_consumer.cpp)
// of a receiver share. The frame clock and the stamp model are
// sb_frame_clock.h's.
//
// The window thread hands its notes to the consumer through a queue of one
// writer and one reader without a lock (NoteQueue), and wakes it by an
// event. A receiver's own lock guards its flags; the table's lock (the public
// face's) guards the slots and each receiver's end flags. No lock is held
// while a callback runs or a thread is joined.
#ifndef TOLVANE_MESSAGING_SB_ENGINE_H
#define TOLVANE_MESSAGING_SB_ENGINE_H

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "messaging/sb_buffer.h"
#include "messaging/sb_callback.h"
#include "messaging/sb_frame_clock.h"
#include "messaging/sb_latency.h"
#include "platform/win32.h"

namespace sb_engine {

constexpr size_t kNameBytes = 256;
constexpr uint32_t kNotes = 1024;     // blocks noted and not yet taken by the consumer
constexpr uint32_t kSegments = 1024;  // runs of frames of one format and model
constexpr UINT kCloseRequest = WM_USER + 0x21;
constexpr UINT kDrawText = WM_USER + 0x22;  // the window's text lines changed

using Clock = std::chrono::steady_clock;

// A message as the window procedure saw it go through SB_OnCopyData, and when.
struct Note {
    SbMessageNote message;
    Clock::time_point arrived;
};

// Notes from the window thread (the one writer) to the consumer (the one
// reader). Each side moves its own count on, with release, after it wrote
// (or copied out) the slots it counts; each reads the other's with acquire.
struct NoteQueue {
    Note slots[kNotes];
    std::atomic<uint64_t> written{0};  // the window thread's
    std::atomic<uint64_t> taken{0};    // the consumer's
    bool lost = false;  // the window thread's: a note found no room since the last one that did
};

// Marks `note` when notes were lost before it and puts it in; false (and
// the next one marked) when the queue is full. The window thread's.
inline bool sb_engine_put_note(NoteQueue &queue, Note &note)
{
    const uint64_t written = queue.written.load(std::memory_order_relaxed);
    if (written - queue.taken.load(std::memory_order_acquire) == kNotes) {
        queue.lost = true;
        return false;
    }
    note.message.notes_lost_before = queue.lost ? 1 : 0;
    queue.lost = false;
    queue.slots[written % kNotes] = note;
    queue.written.store(written + 1, std::memory_order_release);
    return true;
}

// Copies up to `most` notes out, oldest first; how many. The consumer's.
inline uint32_t sb_engine_take_notes(NoteQueue &queue, Note *out, uint32_t most)
{
    const uint64_t taken = queue.taken.load(std::memory_order_relaxed);
    const uint64_t waiting = queue.written.load(std::memory_order_acquire) - taken;
    const auto count = static_cast<uint32_t>(waiting < most ? waiting : most);
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = queue.slots[(taken + i) % kNotes];
    }
    queue.taken.store(taken + count, std::memory_order_release);
    return count;
}

inline bool sb_engine_notes_wait(const NoteQueue &queue)
{
    return queue.written.load(std::memory_order_acquire) != queue.taken.load(std::memory_order_relaxed);
}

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

inline bool sb_engine_same_format(const Format &a, const Format &b)
{
    // Compared as bits: a NaN rate from another program is one format too.
    return a.channels == b.channels && a.bits == b.bits &&
           std::memcmp(&a.sample_rate, &b.sample_rate, sizeof a.sample_rate) == 0;
}

struct Receiver {
    SbReceiverOptions options{};
    SbReceiverNotes noting{};  // the note callback and the message hook; null without them
    char window_class[kNameBytes] = {};
    char window_title[kNameBytes] = {};
    int32_t index = -1;  // its slot in the table
    SampleBuffer *buffer = nullptr;
    float *interleaved = nullptr;

    // The window thread's
    HWND window = nullptr;
    size_t text_drawn[SB_RECEIVER_TEXT_LINES] = {};  // length of each line as last drawn
    SbLatencyTarget latency;  // the bounded delay's target, as the answers hold it
    HANDLE window_thread = nullptr;
    HANDLE consumer_thread = nullptr;
    int64_t messages = 0;  // messages taken

    NoteQueue notes;
    HANDLE consumer_wake = nullptr;  // an auto-reset event: a note came, the window ended, or a stop

    // Guarded by `lock`
    std::mutex lock;
    std::condition_variable wake;  // the window opened or ended, the consumer may go, or a stop
    bool open_done = false;
    bool consumer_go = false;  // the open is done with the receiver: the consumer may call back
    int32_t open_result = SB_RECEIVER_OK;
    bool window_gone = false;  // WM_DESTROY has come: the handle is no longer posted to
    bool stop = false;
    bool free_when_done = false;  // closed from a callback: the consumer frees it all
    SbLatencyTarget latency_told;  // `latency` as SB_GetReceiverLatency tells it
    char text[SB_RECEIVER_TEXT_LINES][SB_RECEIVER_TEXT_BYTES] = {};  // the window's lines
    bool text_posted = false;  // a kDrawText is on its way to the window

    // The consumer's own
    SbMessageNote untold[kNotes];  // notes for on_note, in window order, not yet told
    uint32_t untold_head = 0;
    uint32_t untold_count = 0;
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
    Clock::time_point pacer_next;  // when the realtime pace's next read falls due (none due now)

    // Figures, written by one thread each
    std::atomic<int64_t> frames_delivered{0};
    std::atomic<int64_t> blocks{0};
    std::atomic<int64_t> blocks_refused{0};

    // Guarded by the table's lock
    bool window_done = false;
    bool consumer_done = false;
};

// The receiver whose window (or consumer) runs on this thread.
extern thread_local Receiver *t_window_of;
extern thread_local Receiver *t_consumer_of;

inline bool sb_engine_usable_rate(double rate)
{
    return rate > 0.0 && std::isfinite(rate);
}

// ---- The window thread (sb_engine_window.cpp) ----------------------------------

// The window thread of `receiver` (a Receiver *): registers the class, makes
// the window, tells the open, runs the message loop.
DWORD WINAPI sb_engine_window_main(LPVOID receiver);
// Asks both threads to end; from any thread.
void sb_engine_request_stop(Receiver *receiver);
// Waits for a thread to end and closes its handle; nothing for none.
void sb_engine_join(HANDLE *thread);
// `at` in seconds of the steady clock (SB_ReceiverClock's).
double sb_engine_steady_seconds(Clock::time_point at);

// ---- The consumer thread and its pace (sb_engine_consumer.cpp) ------------------

// The consumer of `receiver` (a Receiver *): notes into segments and the
// frame clock, frames out at the pace, the callbacks.
DWORD WINAPI sb_engine_consumer_main(LPVOID receiver);

// ---- The public face (sb_callback.cpp) -------------------------------------------

// Marks the window's (or the consumer's) thread as ended, under the table's lock.
void sb_engine_mark_done(Receiver *receiver, bool window);
// Gives the slot back; the receiver itself is freed after this by the caller.
void sb_engine_release(int32_t index);
void sb_engine_free(Receiver *receiver);

}  // namespace sb_engine

#endif
