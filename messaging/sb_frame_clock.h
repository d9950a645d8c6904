// The frame clock: each received frame's own time, from the stamps of the
// blocks that brought it (C++ only; the callback receiver's, and its tests').
//
// The sender advances its stamp by the frames of each tick before it sends
// the tick's one block, so block k's stamp is S_k = start + G_k / rate, G_k the
// frames generated so far. With F_k the number of the block's first frame in
// the received stream and n_k its frames,
//
//   E_k = S_k - (F_k + n_k) / rate = start + (B_k + c) / rate
//
// where B_k >= 0 is what still waits at the sender after the block and c
// stays the same while no frame is lost. Received frame j was generated at
// start + (j + c) / rate = O + j / rate, the origin O being E_k less B_k /
// rate. A block that was not full took everything that waited (B_k = 0), so
// its E is O itself; until such a block comes, the least E seen stands in
// for O, at or after it.
//
// One model holds while the blocks fit it: consecutive E lie whole frames
// apart (within the stamps' resolution) and every block that is not full
// shows the same E, which no full block undercuts. Anything else (a refused
// block, frames without a stamp, a lost record, a change of rate, channel
// count or width, a stamp that is not a finite time, a step that breaks the
// model) ends the model; the next usable timed block starts a new one.
#ifndef TOLVANE_MESSAGING_SB_FRAME_CLOCK_H
#define TOLVANE_MESSAGING_SB_FRAME_CLOCK_H

#include <cstdint>

#include "utils/extended80.h"

// Most a step between two blocks' E may lie from whole frames, on top of
// the stamps' own resolution.
inline constexpr double SB_CLOCK_TOLERANCE_FRAMES = 1e-3;

// One block as the intake handled it; its fields are its own header's.
struct SbClockBlock {
    int32_t msg_type = 0;
    double sample_rate = 0.0;
    int32_t bits_per_sample = 0;
    int32_t channels = 0;
    int64_t first_frame = 0;     // write_count before the block
    int64_t frames_carried = 0;  // whole frames in its data part
    int64_t frames_stored = 0;   // what write_count grew by
    Extended80 stamp{};          // type 3 only
    bool records_lost_before = false;  // blocks went by that the clock never saw
};

// The time of the frames of one model: frame j is at origin + j / sample_rate.
struct SbClockTime {
    int32_t kind = 0;       // SB_TIME_NONE, SB_TIME_ESTIMATE, SB_TIME_EXACT (sb_callback.h)
    uint32_t model = 0;     // which model; 0 for none
    double sample_rate = 0.0;
    Extended80 origin{};
};

struct SbFrameClock {
    uint32_t models = 0;  // models started so far
    bool open = false;
    double rate = 0.0;
    int32_t channels = 0;
    int32_t bits = 0;
    Extended80 last_end{};    // E of the model's last block
    int64_t level = 0;        // that E in frames above the model's first E
    int64_t least = 0;        // the lowest level seen
    bool floor_known = false;
    int64_t floor = 0;        // the level of the blocks that left nothing waiting
    Extended80 origin{};      // E at `floor` when known, else at `least`
};

// Takes one block (types 1 to 3; other types change nothing) and answers the
// time of its frames as the model now stands; an earlier block of the same
// model takes the same answer. SB_TIME_NONE for frames no model covers.
SbClockTime sb_clock_take(SbFrameClock *clock, const SbClockBlock &block);

// The own time of frame `frame` under `time` (nothing for SB_TIME_NONE).
Extended80 sb_clock_frame_time(const SbClockTime &time, int64_t frame);

#endif
