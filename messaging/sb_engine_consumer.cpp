// The receiving engine's consumer thread and its pace: takes the window's
// notes into segments (runs of frames of one format and one stamp model) and
// the frame clock, reads the frames of one segment at a time at the pace,
// and calls back, the notes woven in by frame number.
//
// The frames of the ring carry the format of the block that stored them; the
// consumer reads no frame that no note covers yet, so one call never spans two
// formats, and each frame's own time comes from the model of its own block.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "messaging/sb_atomic.h"
#include "messaging/sb_engine.h"
#include "messaging/sb_receive.h"
#include "messaging/sb_wire.h"
#include "utils/utl.h"

namespace sb_engine {

static Segment *sb_engine__segment(Receiver *receiver, uint32_t nth)
{
    return &receiver->segments[(receiver->segments_head + nth) % kSegments];
}

static void sb_engine__push_segment(Receiver *receiver, const Segment &segment)
{
    if (receiver->segments_count > 0) {
        Segment *last = sb_engine__segment(receiver, receiver->segments_count - 1);
        if (last->end == segment.first && last->time.model == segment.time.model &&
            sb_engine_same_format(last->format, segment.format)) {
            last->end = segment.end;
            last->time = segment.time;
            return;
        }
    }
    *sb_engine__segment(receiver, receiver->segments_count) = segment;
    ++receiver->segments_count;
}

// The realtime pace's clock starts again at `at`, at `rate`, with no frames
// taken yet.
static void sb_engine__pacer_restart(Receiver *receiver, Clock::time_point at, double rate)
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
static void sb_engine__pace_arrival(Receiver *receiver, double rate, Clock::time_point arrived)
{
    if (receiver->options.pace != SB_PACE_REALTIME) {
        return;
    }
    const bool dry = sb_own_count(receiver->buffer->read_count) >= receiver->covered_end;
    const double played =
        std::chrono::duration<double>(arrived - receiver->pacer_start).count() * receiver->pacer_rate;
    if (!receiver->pacer_started || (dry && played > static_cast<double>(receiver->pacer_frames))) {
        sb_engine__pacer_restart(receiver, arrived, rate);
    }
}

// The frame clock's view of a block's note: the block's own header fields,
// which the intake also set the ring's header to.
static SbClockBlock sb_engine__clock_block(const SbMessageNote &message)
{
    SbClockBlock block;
    block.msg_type = message.msg_type;
    block.sample_rate = message.sample_rate;
    block.bits_per_sample = message.bits_per_sample;
    block.channels = message.channels;
    block.first_frame = message.first_frame;
    block.frames_carried = message.frames_carried;
    block.frames_stored = message.frames_stored;
    block.stamp = message.stamp;
    block.records_lost_before = message.notes_lost_before != 0;
    return block;
}

// One note into the frame clock and the segments.
static void sb_engine__take_note(Receiver *receiver, const Note &note)
{
    if (receiver->noting.on_note != nullptr) {
        receiver->untold[(receiver->untold_head + receiver->untold_count) % kNotes] = note.message;
        ++receiver->untold_count;
    }
    if (note.message.msg_type < MSG_LONG_BLOCK || note.message.msg_type > MSG_TIMED_BLOCK) {
        return;  // a query or another message: nothing for the clock or the segments
    }
    const SbClockBlock block = sb_engine__clock_block(note.message);
    const SbClockTime time = sb_clock_take(&receiver->clock, block);
    if (block.frames_stored > 0) {
        sb_engine__pace_arrival(receiver, block.sample_rate, note.arrived);
        if (block.first_frame > receiver->covered_end) {
            // Frames of blocks whose notes found no room: the header's format.
            Segment gap;
            gap.first = receiver->covered_end;
            gap.end = block.first_frame;
            gap.format.channels = std::clamp<int32_t>(sb_load_channels(*receiver->buffer), 1, SB_MAX_CHANNELS);
            gap.format.bits = SB_GetBitsPerSample(receiver->buffer);
            gap.format.sample_rate = sb_load_sample_rate(*receiver->buffer);
            sb_engine__push_segment(receiver, gap);
        }
        Segment segment;
        segment.first = block.first_frame;
        segment.end = block.first_frame + block.frames_stored;
        segment.format.channels = block.channels;  // 1 to 4: no writer stores more
        segment.format.bits = block.bits_per_sample;
        segment.format.sample_rate = block.sample_rate;
        segment.time = time;
        sb_engine__push_segment(receiver, segment);
        receiver->covered_end = segment.end;
    }
    // What the model now knows holds for the frames of its earlier blocks too.
    for (uint32_t i = receiver->segments_count; time.model != 0 && i > 0; --i) {
        Segment *segment = sb_engine__segment(receiver, i - 1);
        if (segment->time.model != time.model) {
            break;
        }
        segment->time = time;
    }
}

// Takes the notes that wait, as far as the segments have room (two for each:
// its own and a gap before it) and the notes to tell too.
static void sb_engine__drain(Receiver *receiver)
{
    Note taken[64];
    for (;;) {
        const uint32_t room = std::min((kSegments - receiver->segments_count) / 2, kNotes - receiver->untold_count);
        const uint32_t count = sb_engine_take_notes(receiver->notes, taken, std::min<uint32_t>(room, 64));
        if (count == 0) {
            return;
        }
        for (uint32_t i = 0; i < count; ++i) {
            sb_engine__take_note(receiver, taken[i]);
        }
    }
}


// Frames of `segment` the pace lets the consumer take now: `waiting` of them
// from the read position on, `complete` when no more will join them.
static int64_t sb_engine__due(Receiver *receiver, const Segment &segment, int64_t waiting, bool complete)
{
    const int64_t most = receiver->options.frames_per_callback;
    switch (receiver->options.pace) {
    case SB_PACE_FAST:
        return std::min(waiting, most);
    case SB_PACE_DEVICE:
        return waiting >= most ? most : (complete ? waiting : 0);
    case SB_PACE_NONE:
        return 0;
    default:
        break;
    }
    const double rate = segment.format.sample_rate;
    if (!sb_engine_usable_rate(rate)) {
        return std::min(waiting, most);  // a rate that paces nothing
    }
    const Clock::time_point now = Clock::now();
    if (!receiver->pacer_started || receiver->pacer_rate != rate) {
        sb_engine__pacer_restart(receiver, now, rate);
    }
    const double due = std::chrono::duration<double>(now - receiver->pacer_start).count() * rate -
                       static_cast<double>(receiver->pacer_frames);
    // Reads of about 10 ms: fewer, larger calls, and no call for a frame or two.
    const double least = std::min({static_cast<double>(most), static_cast<double>(waiting),
                                   std::max(1.0, rate / 100)});
    if (!(due >= least)) {
        // Woken when the read falls due, not a whole pause later.
        receiver->pacer_next = now + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>((least - due) / rate));
        return 0;
    }
    // Compared before the conversion: at a rate like 1e300 the frames due lie
    // far beyond what an int64 holds.
    const int64_t most_now = std::min(waiting, most);
    return due >= static_cast<double>(most_now) ? most_now : static_cast<int64_t>(due);
}

// Reads `frames` frames of `segment` and calls back; the callbacks' answer.
static int32_t sb_engine__deliver(Receiver *receiver, const Segment &segment, int32_t frames)
{
    const SbReceiverOptions &options = receiver->options;
    const Format &format = segment.format;
    if (!receiver->delivered_any || !sb_engine_same_format(format, receiver->delivered)) {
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
    times.fill_level = SB_FillLevel(buffer);
    if (SB_GetReadTime(buffer, &times.read_stamp) == 1) {
        times.read_time_known = 1;
        times.read_time = UTL_Ext80ToDouble(times.read_stamp);
    }
    times.frame_time_kind = segment.time.kind;
    if (segment.time.kind != SB_TIME_NONE) {
        times.frame_stamp = sb_clock_frame_time(segment.time, times.first_frame);
        times.frame_time = UTL_Ext80ToDouble(times.frame_stamp);
    }
    // Interleaved straight from the ring, in one pass.
    const int32_t got = sb_read_interleaved(buffer, frames, format.channels, receiver->interleaved);
    if (got <= 0) {
        return SB_RECEIVER_OK;
    }
    receiver->pacer_frames += got;
    receiver->frames_delivered.fetch_add(got, std::memory_order_relaxed);
    const int32_t answer =
        options.on_frames(options.user, receiver->interleaved, got, format.channels, format.sample_rate, &times);
    return answer == SB_RECEIVER_OK ? SB_RECEIVER_OK : SB_RECEIVER_STOP;
}

// One round: the frames due now, segment by segment. false when nothing was
// due, or the callback asked to stop (then *stop).
// Tells the notes of messages whose first frame lies before `end` (all of
// them when `end` is INT64_MAX); false when the callback asked to stop.
static bool sb_engine__tell_notes(Receiver *receiver, int64_t end)
{
    const SbReceiverOptions &options = receiver->options;
    while (receiver->untold_count > 0 && receiver->untold[receiver->untold_head].first_frame < end) {
        const SbMessageNote note = receiver->untold[receiver->untold_head];
        receiver->untold_head = (receiver->untold_head + 1) % kNotes;
        --receiver->untold_count;
        if (receiver->noting.on_note(options.user, &note) != SB_RECEIVER_OK) {
            return false;
        }
    }
    return true;
}

static bool sb_engine__deliver_due(Receiver *receiver, bool *stop)
{
    const int64_t read = sb_own_count(receiver->buffer->read_count);
    // Every frame before these notes' first frames has been handed on.
    const uint32_t untold = receiver->untold_count;
    if (!sb_engine__tell_notes(receiver, read + 1)) {
        *stop = true;
        return true;
    }
    const bool told = receiver->untold_count != untold;
    if (receiver->options.pace == SB_PACE_NONE) {
        // No frames go out: the notes need wait for none.
        if (!sb_engine__tell_notes(receiver, INT64_MAX)) {
            *stop = true;
            return true;
        }
        return receiver->untold_count != untold;
    }
    while (receiver->segments_count > 0 && sb_engine__segment(receiver, 0)->end <= read) {
        receiver->segments_head = (receiver->segments_head + 1) % kSegments;
        --receiver->segments_count;
    }
    if (receiver->segments_count == 0) {
        return told;
    }
    // Segments run on from frame 0 without a hole (gaps have theirs), so the
    // first one left holds the read position.
    const Segment segment = *sb_engine__segment(receiver, 0);
    const bool complete = receiver->segments_count > 1;
    const int64_t frames = sb_engine__due(receiver, segment, segment.end - read, complete);
    if (frames <= 0) {
        return told;
    }
    // The notes of blocks whose first frames this call holds come before it.
    if (!sb_engine__tell_notes(receiver, read + frames)) {
        *stop = true;
        return true;
    }
    if (sb_engine__deliver(receiver, segment, static_cast<int32_t>(frames)) != SB_RECEIVER_OK) {
        *stop = true;
    }
    return true;
}

// The notes of a receiver that ends by its window or a close from another
// thread: those still untold, once the window takes no more messages.
static void sb_engine__tell_the_rest(Receiver *receiver)
{
    {
        std::unique_lock<std::mutex> hold(receiver->lock);
        receiver->wake.wait(hold, [receiver] { return receiver->window_gone; });
    }
    receiver->segments_count = 0;  // no frames go out any more: the notes need no room there
    for (;;) {
        sb_engine__drain(receiver);
        if (receiver->untold_count == 0) {
            return;
        }
        if (!sb_engine__tell_notes(receiver, INT64_MAX)) {
            return;
        }
    }
}

DWORD WINAPI sb_engine_consumer_main(LPVOID parameter)
{
    auto *receiver = static_cast<Receiver *>(parameter);
    t_consumer_of = receiver;
    {
        // A callback may close the receiver, so none runs before the open
        // has let go of it (and has stored its thread's handle).
        std::unique_lock<std::mutex> hold(receiver->lock);
        receiver->wake.wait(hold, [receiver] { return receiver->consumer_go || receiver->stop; });
    }
    // Realtime reads come about every 10 ms; the other paces wake on notes;
    // an idle callback is told again after its own wait.
    const SbIdleCallback on_idle = receiver->noting.on_idle;
    const auto pause = std::chrono::milliseconds(
        on_idle != nullptr ? (receiver->noting.idle_ms > 0 ? receiver->noting.idle_ms : 10)
                           : (receiver->options.pace == SB_PACE_REALTIME ? 10 : 50));
    bool stop = false;
    while (!stop) {
        {
            // A stop asked from outside ends the window first: the consumer
            // goes on reading meanwhile, so that a block the window holds
            // while it waits for room in the ring finds it and the window
            // gets to its close. A close from a callback ends at once.
            std::lock_guard<std::mutex> hold(receiver->lock);
            if (receiver->window_gone || receiver->free_when_done) {
                break;
            }
        }
        sb_engine__drain(receiver);
        if (sb_engine__deliver_due(receiver, &stop)) {
            continue;
        }
        if (on_idle != nullptr && on_idle(receiver->options.user) != SB_RECEIVER_OK) {
            stop = true;
            break;
        }
        const Clock::time_point now = Clock::now();
        Clock::time_point until = now + pause;
        if (receiver->options.pace == SB_PACE_REALTIME && receiver->pacer_started) {
            until = std::min(until, std::max(receiver->pacer_next, now));
        }
        // The event is set by every note and by the window's end (and stays
        // set until this wait): nothing that came since the drain is missed.
        if (!sb_engine_notes_wait(receiver->notes)) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            WaitForSingleObject(receiver->consumer_wake, static_cast<DWORD>(std::max<int64_t>(wait, 0)));
        }
    }
    sb_engine_request_stop(receiver);
    bool free_when_done = false;
    {
        std::lock_guard<std::mutex> hold(receiver->lock);
        free_when_done = receiver->free_when_done;
    }
    if (!stop && !free_when_done && receiver->noting.on_note != nullptr) {
        sb_engine__tell_the_rest(receiver);
    }
    if (!free_when_done) {
        sb_engine_mark_done(receiver, false);
        return 0;
    }
    // Closed from a callback: the rest of the close is this thread's.
    sb_engine_join(&receiver->window_thread);
    sb_engine_mark_done(receiver, false);
    CloseHandle(receiver->consumer_thread);  // a thread's handle may be closed while it runs
    receiver->consumer_thread = nullptr;
    sb_engine_release(receiver->index);
    sb_engine_free(receiver);
    return 0;
}

}  // namespace sb_engine
