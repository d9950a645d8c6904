// SampleBuffer: creation, room, the float and interleaved transfers, export.

#include "messaging/sb_buffer.h"

#include <cstring>

#include "messaging/sb_atomic.h"
#include "messaging/sb_spans.h"
#include "utils/utl.h"

namespace {

// Moves frames between callers' arrays and the ring, and creates, describes and releases the
// record that holds it. The transfers share one course: the room is measured once and the request
// cut to it, the side's own counter gives the first frame, the span visitor splits the range at
// the ring's end, and the counter is stored last. Interleaved data goes through the converters of
// an SbWidth, while per-channel arrays are copied directly. Because the counter moves only after
// the copying, the other side never sees a half-finished transfer.
constexpr const char *kAllocationTag = "SB";

int32_t sb_buffer__slot(int64_t frame)
{
    // The mask equals a modulo because the ring size is a power of two: frame 65540 & 65535 gives
    // slot 4.
    return static_cast<int32_t>(frame & SB_RING_MASK);
}

// Frames a producer may write now: SB_FreeSpace, lowered to the offer; never
// negative (a fill level at its ceiling leaves a free space of -1).
int32_t sb_buffer__writable(const SampleBuffer &buffer, int32_t offered)
{
    // The result stays valid after this look, since the consumer can only add room meanwhile. With
    // 65530 frames waiting the room is 5, so an offer of 10 becomes 5; a negative offer ends as 0
    // below.
    int32_t frames = SB_FreeSpace(&buffer);
    if (offered < frames) {
        frames = offered;
    }
    return frames < 0 ? 0 : frames;
}

// Frames a consumer may take now: SB_FillLevel, lowered to the wish.
int32_t sb_buffer__readable(const SampleBuffer &buffer, int32_t wanted)
{
    // SB_FillLevel loads write_count with acquire, so the data of the frames counted here is
    // visible to this thread. The producer can only add more until the consumer advances
    // read_count.
    int32_t frames = SB_FillLevel(&buffer);
    if (wanted < frames) {
        frames = wanted;
    }
    return frames < 0 ? 0 : frames;
}

// Visits the ring slots of `frames` frames from frame `first` on as at most two
// contiguous spans, split where the ring wraps: visit(first_slot, count, done).
template <typename Visit>
void sb_buffer__for_each_span(int64_t first, int32_t frames, Visit visit)
{
    const int32_t start = sb_buffer__slot(first);
    // For first = 65530 and frames = 10, start is 65530 and head is 6: the visits are (65530, 6,
    // 0) and then (0, 4, 6). A count of 0 visits nothing. More than SB_RING_FRAMES frames would
    // run the second span past the ring, so callers pass a count already cut to the room.
    const int32_t head = frames < SB_RING_FRAMES - start ? frames : SB_RING_FRAMES - start;
    if (head > 0) {
        visit(start, head, 0);
    }
    if (frames > head) {
        visit(0, frames - head, head);
    }
}

// Frames out of the ring into one array per channel (null: skipped), then
// the read counter advanced once.
int32_t sb_buffer__read_columns(SampleBuffer &buffer, int32_t frames, int32_t count, float *const *channels)
{
    const int32_t n = sb_buffer__readable(buffer, frames);
    const int64_t first = sb_own_count(buffer.read_count);
    sb_buffer__for_each_span(first, n, [&](int32_t slot, int32_t span, int32_t done) {
        // A count above what the frames' block carried is allowed; the extra arrays then receive
        // whatever those slots held before, as writers leave unused channels untouched.
        for (int32_t c = 0; c < count; ++c) {
            if (channels[c] == nullptr) {
                continue;
            }
            for (int32_t i = 0; i < span; ++i) {
                channels[c][done + i] = buffer.ring[slot + i][c];
            }
        }
    });
    // Must follow the copying: once this store is seen, the producer may overwrite these slots.
    sb_store_count(buffer.read_count, first + n);
    return n;
}

// Converts without consuming: the caller advances read_count afterwards, and must already have
// limited the frames to what the export area holds.
void sb_buffer__export_frames(SampleBuffer &buffer, int64_t first, int32_t frames, int32_t channels,
                              const SbWidth &width)
{
    const size_t frame_bytes = static_cast<size_t>(channels) * width.bytes;
    sb_buffer__for_each_span(first, frames, [&](int32_t slot, int32_t count, int32_t done) {
        width.export_to(buffer.ring + slot, count, channels, buffer.export_area + static_cast<size_t>(done) * frame_bytes);
    });
}

}  // namespace

int32_t sb_write_interleaved(SampleBuffer *buffer, int32_t frames, int32_t samples_per_frame, const void *data,
                             const SbWidth &width)
{
    if (buffer == nullptr || data == nullptr || samples_per_frame < 1 || samples_per_frame > SB_MAX_CHANNELS) {
        return 0;
    }
    const int32_t n = sb_buffer__writable(*buffer, frames);
    const int64_t first = sb_own_count(buffer->write_count);
    const auto *input = static_cast<const uint8_t *>(data);
    const int32_t m = samples_per_frame;
    // Byte distance between input frames, used to find where the second span's data begins. With
    // three 16-bit samples a frame is 6 bytes, so after a first span of 6 frames the input
    // continues at byte 36.
    const size_t frame_bytes = static_cast<size_t>(m) * width.bytes;
    sb_buffer__for_each_span(first, n, [&](int32_t slot, int32_t count, int32_t done) {
        width.write(input + static_cast<size_t>(done) * frame_bytes, count, m, buffer->ring + slot);
    });
    sb_store_count(buffer->write_count, first + n);
    return n;
}

int32_t sb_read_interleaved(SampleBuffer *buffer, int32_t frames, int32_t channels, float *out)
{
    const SbWidth *words = sb_width_of(32);
    if (buffer == nullptr || out == nullptr || channels < 1 || channels > SB_MAX_CHANNELS || words == nullptr) {
        return 0;
    }
    const int32_t n = sb_buffer__readable(*buffer, frames);
    const int64_t first = sb_own_count(buffer->read_count);
    // The exporter writes bytes, so the float array is addressed as such and the offset of the
    // second span is counted in bytes too.
    auto *bytes = reinterpret_cast<uint8_t *>(out);
    const size_t frame_bytes = static_cast<size_t>(channels) * sizeof(float);
    sb_buffer__for_each_span(first, n, [&](int32_t slot, int32_t count, int32_t done) {
        words->export_to(buffer->ring + slot, count, channels, bytes + static_cast<size_t>(done) * frame_bytes);
    });
    sb_store_count(buffer->read_count, first + n);  // release: the slots are read before they are given back
    return n;
}

extern "C" {

int32_t SB_Create(SampleBuffer **owner, double sample_rate, int32_t channels)
{
    if (owner == nullptr) {
        return 0;
    }
    // The caller's pointer must be null or a real record, because any other value is taken for a
    // buffer to reuse.
    SampleBuffer *buffer = *owner;
    if (buffer == nullptr) {
        buffer = static_cast<SampleBuffer *>(UTL_malloc(kAllocationTag, static_cast<int32_t>(sizeof(SampleBuffer))));
        if (buffer == nullptr) {
            return 0;
        }
        // A new record is all zero: counters 0, marks invalid, ring silent.
        std::memset(static_cast<void *>(buffer), 0, sizeof(SampleBuffer));
    }
    SampleHeader &header = buffer->header;
    // Clears leftovers from an earlier use as well, so a reused record starts with num_frames 0.
    // The header_size and magic set next are what SB_Destroy checks before it frees.
    std::memset(&header, 0, sizeof header);
    header.header_size = SB_SAMPLE_HEADER_BYTES;
    header.magic = SAMPLE_MSG_MAGIC;
    header.msg_type = MSG_TIMED_BLOCK;
    header.sample_rate = sample_rate;
    header.bits_per_sample = 16;
    header.num_channels = channels;
    *owner = buffer;
    return 1;
}

void SB_Destroy(SampleBuffer **owner)
{
    if (owner == nullptr || *owner == nullptr) {
        return;
    }
    SampleBuffer *buffer = *owner;
    // On a mismatch *owner keeps its value, so a null pointer afterwards tells the caller that the
    // record was released.
    if (buffer->header.header_size != SB_SAMPLE_HEADER_BYTES || buffer->header.magic != SAMPLE_MSG_MAGIC) {
        return;
    }
    buffer->header.magic = 0;
    UTL_free(buffer);
    *owner = nullptr;
}

int32_t SB_FillLevel(const SampleBuffer *buffer)
{
    if (buffer == nullptr) {
        return 0;
    }
    const int64_t written = sb_load_count(buffer->write_count);
    // The two loads are not one snapshot, but each side errs only to the careful side: while the
    // producer asks, read_count can only grow, so it sees too little room at worst; while the
    // consumer asks, write_count can only grow, so it sees too few frames at worst.
    const int64_t read = sb_load_count(buffer->read_count);
    // Wrapping subtraction: counters set far apart from outside stay defined.
    const auto waiting = static_cast<int64_t>(static_cast<uint64_t>(written) - static_cast<uint64_t>(read));
    if (waiting < 0) {
        return 0;
    }
    if (waiting > SB_RING_FRAMES) {
        return SB_RING_FRAMES;
    }
    return static_cast<int32_t>(waiting);
}

int32_t SB_FreeSpace(const SampleBuffer *buffer)
{
    if (buffer == nullptr) {
        return 0;
    }
    return SB_MAX_WAITING_FRAMES - SB_FillLevel(buffer);
}

int32_t SB_ReadFloat(SampleBuffer *buffer, int32_t frames, float *channel0, float *channel1)
{
    if (buffer == nullptr || channel0 == nullptr) {
        return 0;
    }
    float *const channels[2] = {channel0, channel1};
    // With one channel, channel1 is left unwritten even when given; with two or more, a null
    // channel1 is skipped by the column reader.
    return sb_buffer__read_columns(*buffer, frames, sb_load_channels(*buffer) >= 2 ? 2 : 1, channels);
}

int32_t SB_ReadChannels(SampleBuffer *buffer, int32_t frames, int32_t count, float *const *channels)
{
    if (buffer == nullptr || channels == nullptr || count < 1 || count > SB_MAX_CHANNELS) {
        return 0;
    }
    return sb_buffer__read_columns(*buffer, frames, count, channels);
}

int32_t SB_WriteFloat(SampleBuffer *buffer, int32_t frames, const float *channel0, const float *channel1)
{
    if (buffer == nullptr || channel0 == nullptr) {
        return 0;
    }
    const int32_t n = sb_buffer__writable(*buffer, frames);
    const int64_t first = sb_own_count(buffer->write_count);
    // Decided once before the spans, so a channel count changed from another thread meanwhile
    // cannot split one call into mono and stereo parts.
    const bool both = channel1 != nullptr && sb_load_channels(*buffer) >= 2;
    sb_buffer__for_each_span(first, n, [&](int32_t slot, int32_t count, int32_t done) {
        for (int32_t i = 0; i < count; ++i) {
            buffer->ring[slot + i][0] = channel0[done + i];
        }
        if (both) {
            for (int32_t i = 0; i < count; ++i) {
                buffer->ring[slot + i][1] = channel1[done + i];
            }
        }
    });
    sb_store_count(buffer->write_count, first + n);
    return n;
}

int32_t SB_WriteInt8(SampleBuffer *buffer, int32_t frames, int32_t samples_per_frame, const void *data)
{
    // The width is looked up and dereferenced before the null checks of the shared writer, so the
    // table must keep its 8-bit entry; the 16-bit and 32-bit writers depend on theirs in the same
    // way.
    return sb_write_interleaved(buffer, frames, samples_per_frame, data, *sb_width_of(8));
}

int32_t SB_WriteInt16(SampleBuffer *buffer, int32_t frames, int32_t samples_per_frame, const void *data)
{
    return sb_write_interleaved(buffer, frames, samples_per_frame, data, *sb_width_of(16));
}

int32_t SB_WriteInt32(SampleBuffer *buffer, int32_t frames, int32_t samples_per_frame, const void *data)
{
    return sb_write_interleaved(buffer, frames, samples_per_frame, data, *sb_width_of(32));
}

int32_t SB_Export(SampleBuffer *buffer, int32_t frames, int32_t bits)
{
    if (buffer == nullptr || frames <= 0) {
        return 0;
    }
    const int32_t channels = sb_load_channels(*buffer);
    const SbWidth *width = sb_width_of(bits);
    // Other widths and more than four channels export nothing: a slot holds
    // four samples, and only the widths of the table exist.
    if (channels < 1 || channels > SB_MAX_CHANNELS || width == nullptr) {
        return 0;
    }
    const int32_t frame_bytes = width->bytes * channels;
    int32_t n = sb_buffer__readable(*buffer, frames);
    // Cuts to whole frames: stereo at 16 bits takes 4 bytes a frame, so 32768 fit; three channels
    // at 32 bits take 12, so 10922 fit and 8 bytes stay unused. Frames beyond the limit keep
    // waiting for the next call.
    if (n > SB_EXPORT_BYTES / frame_bytes) {
        n = SB_EXPORT_BYTES / frame_bytes;
    }
    const int64_t first = sb_own_count(buffer->read_count);
    sb_buffer__export_frames(*buffer, first, n, channels, *width);
    // On a receiving buffer the intake may write these words on its own thread.
    sb_set_word(buffer->header.bits_per_sample, bits);
    // Records the frames really exported, which may be 0 when none wait, so the header matches the
    // data behind it.
    sb_set_word(buffer->header.num_frames, n);
    sb_store_count(buffer->read_count, first + n);
    return n;
}

void SB_SetChannels(SampleBuffer *buffer, int32_t channels)
{
    if (channels < 1) {
        channels = 1;
    }
    if (channels > SB_MAX_CHANNELS) {
        channels = SB_MAX_CHANNELS;
    }
    if (buffer != nullptr && sb_load_channels(*buffer) != channels) {
        sb_store_channels(*buffer, channels);
    }
}

int32_t SB_GetChannels(const SampleBuffer *buffer)
{
    return buffer == nullptr ? 0 : sb_load_channels(*buffer);
}

void SB_SetSampleRate(SampleBuffer *buffer, double sample_rate)
{
    // NaN fails this comparison too, so the one test covers each rate that is refused.
    if (buffer != nullptr && sample_rate > 0.0) {
        sb_store_sample_rate(*buffer, sample_rate);
    }
}

double SB_GetSampleRate(const SampleBuffer *buffer)
{
    return buffer == nullptr ? 0.0 : sb_load_sample_rate(*buffer);
}

int32_t SB_GetBitsPerSample(const SampleBuffer *buffer)
{
    return buffer == nullptr ? 0 : sb_word(buffer->header.bits_per_sample);
}

}  // extern "C"
