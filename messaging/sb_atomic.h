// The atomics of the SampleBuffer, in one place (C++ only).
//
// The record stays a plain C layout; the fields that two threads share are
// accessed through std::atomic_ref here and nowhere else:
//
//   write_count  stored with release by the producer after it wrote the frame
//                data; loaded with acquire by the consumer before it reads
//   read_count   stored with release by the consumer after it read the frame
//                data; loaded with acquire by the producer before it reuses slots
//   num_channels, sample_rate, bits_per_sample, num_frames
//                read by both sides, written whole: relaxed, but never torn
//   time marks   a seqlock of atomics, below
//
// On the 32-bit target 64-bit atomics need cmpxchg8b or SSE moves; the build
// stops where they would not be lock-free, since a lock would defeat the
// lock-free ring and could not be shared with a C caller.
#ifndef TOLVANE_MESSAGING_SB_ATOMIC_H
#define TOLVANE_MESSAGING_SB_ATOMIC_H

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "messaging/sb_buffer.h"

static_assert(std::atomic_ref<int64_t>::is_always_lock_free, "64-bit atomics must be lock-free on this target");
static_assert(std::atomic_ref<int32_t>::is_always_lock_free, "32-bit atomics must be lock-free on this target");
static_assert(std::atomic_ref<double>::is_always_lock_free, "atomic doubles must be lock-free on this target");
static_assert(offsetof(SampleBuffer, write_count) % std::atomic_ref<int64_t>::required_alignment == 0,
              "write_count must be aligned for 64-bit atomics");
static_assert(offsetof(SampleBuffer, read_count) % std::atomic_ref<int64_t>::required_alignment == 0,
              "read_count must be aligned for 64-bit atomics");
static_assert(alignof(SampleBuffer) >= 8, "SampleBuffer must be 8-aligned for its atomics");

// Loads of the own counter: its owner is its only writer, so relaxed.
inline int64_t sb_own_count(const int64_t &count)
{
    return std::atomic_ref<int64_t>(const_cast<int64_t &>(count)).load(std::memory_order_relaxed);
}

// Loads of the other side's counter: acquire, before touching frame data.
inline int64_t sb_load_count(const int64_t &count)
{
    return std::atomic_ref<int64_t>(const_cast<int64_t &>(count)).load(std::memory_order_acquire);
}

// Stores of the own counter: release, after touching frame data.
inline void sb_store_count(int64_t &count, int64_t value)
{
    std::atomic_ref<int64_t>(count).store(value, std::memory_order_release);
}

inline int32_t sb_load_channels(const SampleHeader &header)
{
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(header.num_channels)).load(std::memory_order_relaxed);
}

inline void sb_store_channels(SampleHeader &header, int32_t channels)
{
    std::atomic_ref<int32_t>(header.num_channels).store(channels, std::memory_order_relaxed);
}

inline double sb_load_sample_rate(const SampleHeader &header)
{
    return std::atomic_ref<double>(const_cast<double &>(header.sample_rate)).load(std::memory_order_relaxed);
}

inline void sb_store_sample_rate(SampleHeader &header, double sample_rate)
{
    std::atomic_ref<double>(header.sample_rate).store(sample_rate, std::memory_order_relaxed);
}

inline int32_t sb_load_channels(const SampleBuffer &buffer)
{
    return sb_load_channels(buffer.header);
}

inline void sb_store_channels(SampleBuffer &buffer, int32_t channels)
{
    sb_store_channels(buffer.header, channels);
}

inline double sb_load_sample_rate(const SampleBuffer &buffer)
{
    return sb_load_sample_rate(buffer.header);
}

inline void sb_store_sample_rate(SampleBuffer &buffer, double sample_rate)
{
    sb_store_sample_rate(buffer.header, sample_rate);
}

// Header words both sides read and write whole (bits_per_sample, num_frames).
inline int32_t sb_word(const int32_t &word)
{
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(word)).load(std::memory_order_relaxed);
}

inline void sb_set_word(int32_t &word, int32_t value)
{
    std::atomic_ref<int32_t>(word).store(value, std::memory_order_relaxed);
}

// ---- Time marks ----
//
// One writer (the intake), one reader (the consumer). Every field is an
// atomic (the stamp byte by byte), so no access is a data race. The orderings
// are those of a seqlock without fences: the writer stores the fields with
// release (so a reader that sees a new field sees the odd sequence before it)
// and the even sequence with release; the reader loads the sequence and the
// fields with acquire (so its second look at the sequence comes after them).

namespace sb_mark_detail {

template <typename T>
inline T load(const T &field, std::memory_order order)
{
    return std::atomic_ref<T>(const_cast<T &>(field)).load(order);
}

template <typename T>
inline void store(T &field, std::type_identity_t<T> value, std::memory_order order)
{
    std::atomic_ref<T>(field).store(value, order);
}

}  // namespace sb_mark_detail

// The frame a mark holds, to choose between the two marks (relaxed: the
// choice is confirmed by sb_copy_mark's sequence check).
inline int64_t sb_mark_frame(const TimeMark &mark)
{
    return sb_mark_detail::load(mark.frame_index, std::memory_order_relaxed);
}

// Whether a mark holds a time, as the reader sees it before copying it.
inline bool sb_mark_is_valid(const TimeMark &mark)
{
    return sb_mark_detail::load(mark.valid, std::memory_order_acquire) != 0;
}

// A consistent copy of a mark's frame and stamp, and the header's rate read
// with them before the mark is checked again; false when the mark holds no
// time or was rewritten while it was copied.
inline bool sb_copy_mark(const TimeMark &mark, const SampleHeader &header, int64_t *frame, Extended80 *stamp,
                         double *sample_rate)
{
    using namespace sb_mark_detail;
    const uint32_t sequence = load(mark.sequence, std::memory_order_acquire);
    for (int i = 0; i < EXTENDED80_BYTES; ++i) {
        stamp->bytes[i] = load(mark.time_stamp.bytes[i], std::memory_order_acquire);
    }
    *frame = load(mark.frame_index, std::memory_order_acquire);
    *sample_rate = sb_load_sample_rate(header);
    return load(mark.valid, std::memory_order_relaxed) != 0 && (sequence & 1u) == 0 &&
           load(mark.sequence, std::memory_order_relaxed) == sequence;
}

inline void sb_write_mark(TimeMark &mark, int64_t frame, const Extended80 &stamp)
{
    using namespace sb_mark_detail;
    store(mark.valid, 0, std::memory_order_relaxed);
    const uint32_t sequence = load(mark.sequence, std::memory_order_relaxed);
    store(mark.sequence, sequence + 1, std::memory_order_relaxed);
    for (int i = 0; i < EXTENDED80_BYTES; ++i) {
        store(mark.time_stamp.bytes[i], stamp.bytes[i], std::memory_order_release);
    }
    store(mark.frame_index, frame, std::memory_order_release);
    store(mark.sequence, sequence + 2, std::memory_order_release);
    store(mark.valid, 1, std::memory_order_release);
}

// For a producer that stored ring slots itself: makes `frames` more frames
// visible to the consumer. The caller wrote no more than SB_FreeSpace frames.
inline void sb_publish_written(SampleBuffer &buffer, int32_t frames)
{
    const int64_t written = sb_own_count(buffer.write_count);
    sb_store_count(buffer.write_count, written + frames);
}

#endif
