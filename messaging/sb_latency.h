// The bounded delay: answers that keep a receiver's ring near a target
// (C++ only; the reference receiver's /latency= and the callback receiver's
// latency_ms share it).
//
// Nothing on the wire changes, only the free space a receiver answers (to
// query 4, and to a block): the room below the target, so that the sender
// makes no more than that and what waits in the ring stays near the target.
//
// The sender comes every 50 ms (a tick may come late) and makes frames only
// when it may send MIN_TICK_FRAMES (sb_send.h) or more. When a tick is due
// the ring must still hold a tick of the stream and a margin of
// SB_LATENCY_MARGIN_MS (a late tick, the consumer's next read), and then the
// sender must make frames: a ring below its target and below that is told
// of MIN_TICK_FRAMES even when the room below the target is less (which may
// lift the ring above its target by what is missing to MIN_TICK_FRAMES, for
// a tick). The floor is a tick of the stream and the margin (80 ms), and
// where a tick is fewer than MIN_TICK_FRAMES (below 20480 frames a second)
// those frames more. Targets are raised to the floor, and cut to what the
// ring can hold. An application whose output holds frames after the ring
// (a device's buffers) says how long in output_ms: the ring holds the rest
// of the target, and before the first block, while the output is empty too,
// the room includes the output's part.
//
// The sender divides the room it is told by its own channel count, which a
// receiver learns only from its blocks. Until a block has said it, the room
// is figured for the channel count the sender was told by query 2 in its
// tick, else for one channel (so that no sender makes more than the room);
// each query that offered a tick's least frames and was followed by no block
// figures the next one for a channel more (up to SB_MAX_CHANNELS), so that a
// sender with more channels than assumed starts within a few ticks.
//
// The arithmetic is in functions of plain inputs below; sb_latency_answer
// applies them to one message as sb_incoming_read read it.
#ifndef TOLVANE_MESSAGING_SB_LATENCY_H
#define TOLVANE_MESSAGING_SB_LATENCY_H

#include <cstdint>

#include "messaging/sb_buffer.h"
#include "messaging/sb_incoming.h"

inline constexpr int32_t SB_LATENCY_TICKS_PER_SECOND = 20;
inline constexpr double SB_LATENCY_MARGIN_MS = 30.0;

struct SbLatencyTarget {
    double asked_ms = 0.0;   // 0: the free room is answered whole
    double output_ms = 0.0;  // of the target, what the output holds after the ring
    double held_ms = 0.0;    // the target of the last answer it lowered: the ring's part in whole frames at
                             // held_rate (asked_ms less output_ms, or the floor when higher, or what the
                             // ring holds when lower), and output_ms
    double held_rate = 0.0;
    bool raised = false;    // the floor has raised the target at the rate of a block
    bool cut = false;       // the ring's size has cut the target
    // The sender's channel count as the answers assume it.
    int32_t sender_channels = 0;  // as its last block said; 0: no block yet
    int32_t told_channels = 0;    // answered to query 2 since the last free-space query; 0: none
    int32_t missed = 0;           // free-space queries since the last block that offered a tick and got none
    bool offered = false;         // the last free-space answer offered MIN_TICK_FRAMES or more
};

// The target at one rate, in whole frames.
struct SbLatencyHeld {
    int64_t frames = 0;  // of the ring
    double ms = 0.0;     // the same in milliseconds, and the output's part
    bool raised = false; // the floor raised it
    bool cut = false;    // the ring's size cut it
};

// The ring's floor in milliseconds at `rate`: 80, and 1024000 / rate more
// below 20480 frames a second.
double sb_latency_floor_ms(double rate);

// Frames the ring must hold when a tick is due (a tick and the margin).
int64_t sb_latency_low_frames(double rate);

// The target for `asked_ms` of which the output holds `output_ms`, at
// `rate` (above 0 and at most 1e9): the ring's part in whole frames (rounded
// down), raised to the floor, cut to SB_MAX_WAITING_FRAMES.
SbLatencyHeld sb_latency_held(double asked_ms, double output_ms, double rate);

// The room to answer, in frames of the sender: below `target` frames with
// `fill` waiting, MIN_TICK_FRAMES when less is below the target and the fill
// below `low`, no more than `free` (what the ring can take) and no more than
// one block of `bits` and `sender_channels` carries.
int64_t sb_latency_room(int64_t target, int64_t fill, int64_t low, int64_t free, int32_t bits,
                        int32_t sender_channels);

// A taken block's answer from its room (in frames of the sender): the room in
// the sender's units, and at least 1, since 0 tells the sender that the
// block was refused.
int32_t sb_latency_block_answer(int64_t room, int32_t sender_channels);

// The channel count the room of a free-space query is figured for (1 to
// SB_MAX_CHANNELS): as the file's head says.
int32_t sb_latency_sender_channels(const SbLatencyTarget &target);

// The answer to give for `message` when the receiving half answered `answer`: to
// a free-space query (code 4), the room below the target, in the units that
// the sender divides by its channel count (0 when there is none); to a block
// that was taken in (answer above 0), its room below the target, at least 1;
// a refused block (0) stays 0; every other answer as it is. The target
// follows the buffer's rate as it is now. Only the thread that hands
// `buffer` its messages calls it.
int32_t sb_latency_answer(SbLatencyTarget *target, const SampleBuffer *buffer, const SbIncoming &message,
                          int32_t answer);

#endif
