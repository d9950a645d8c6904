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
#include <initializer_list>

#include "utils/extended80.h"

// Most a step between two blocks' E may lie from whole frames, on top of
// the stamps' own resolution.
inline constexpr double SB_CLOCK_TOLERANCE_FRAMES = 1e-3;

// Kinds of a frame's own time; the public header gives them to callers as
// SB_TIME_NONE, SB_TIME_ESTIMATE and SB_TIME_EXACT, which the engine pins
// equal to these.
inline constexpr int32_t SB_CLOCK_TIME_NONE = 0;      // no model covers the frames
inline constexpr int32_t SB_CLOCK_TIME_ESTIMATE = 1;  // the least backlog seen taken as none
inline constexpr int32_t SB_CLOCK_TIME_EXACT = 2;     // from a block that left nothing waiting

// The stamps' one rule of what a time is, for the frame clock and every
// check of stamps: a finite value in an encoding that arithmetic makes. NaN,
// the infinities and the encodings the x87 refuses (unnormals,
// pseudo-infinities, pseudo-NaNs) are not, nor are pseudo-denormals
// (exponent field 0 with the integer bit set), which it reads but never gives.
bool sb_stamp_is_time(Extended80 stamp);

// The one tolerance of a figure made from `stamps` at `rate`, in frames: a
// thousandth of a frame plus two units in the last place of the largest of
// them. A stamp of today's time resolves 1.16e-10 s, and each figure is a
// difference of stamps rounded up to four times by half a unit.
double sb_stamp_tolerance_frames(std::initializer_list<Extended80> stamps, double rate);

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
    int32_t kind = SB_CLOCK_TIME_NONE;  // or SB_CLOCK_TIME_ESTIMATE, SB_CLOCK_TIME_EXACT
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
