// The bounded delay: answers that keep a receiver's ring near a target
// (C++ only; the reference receiver's /latency= and the callback receiver's
// latency_ms share it).
//
// Nothing on the wire changes, only the free space a receiver answers (to
// query 4, and to a block): the room below the target, so that the sender
// makes no more than that and what waits in the ring stays near the target.
//
// The sender makes a tick's frames only when it may send MIN_TICK_FRAMES
// (sb_send.h) or more, and the consumer reads a tick's worth (50 ms) between
// two of its queries: a target below MIN_TICK_FRAMES plus two ticks of the
// stream stalls the sender or lets the ring run dry.
// Targets are raised to that floor.
#ifndef TOLVANE_MESSAGING_SB_LATENCY_H
#define TOLVANE_MESSAGING_SB_LATENCY_H

#include <cstdint>

#include "messaging/sb_buffer.h"
#include "platform/win32.h"

inline constexpr int32_t SB_LATENCY_TICKS_PER_SECOND = 20;

struct SbLatencyTarget {
    double asked_ms = 0.0;  // 0: the free room is answered whole
    double held_ms = 0.0;   // the target of the last answer it lowered, in whole frames at held_rate:
                            // asked_ms, or the floor when higher
    double held_rate = 0.0;
    bool raised = false;    // the floor has raised the target at the rate of a block
};

// The floor in milliseconds at `rate`: about 1024000 / rate + 100.
double sb_latency_floor_ms(double rate);

// The frames a target of `asked_ms` (above 0) holds at `rate` (above 0):
// the asked time in whole frames, or the floor where that is higher, and no
// more than the ring holds.
int64_t sb_latency_target_frames(double asked_ms, double rate);

// The answer to give for `envelope` when SB_OnCopyData answered `answer`: to
// a free-space query (code 4) and to a block, no more than the room below
// the target, min(answer, max(0, target - fill) x channels), in the units that
// the sender divides by its channel count, and no more than one block of the
// stream's width and channel count carries; every other answer as it is. The
// target, in whole frames (rounded down), follows the buffer's rate and
// channel count as they are now. Only the thread that hands `buffer` its
// messages calls it.
int32_t sb_latency_answer(SbLatencyTarget *target, const SampleBuffer *buffer, const COPYDATASTRUCT &envelope,
                          int32_t answer);

#endif
