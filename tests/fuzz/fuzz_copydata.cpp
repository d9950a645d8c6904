// Any bytes as a WM_COPYDATA message to the intake, on a buffer in one of
// several states. The intake must read nothing beyond cbData (the message
// lies in a heap block of exactly that size), keep the ring's bound, and never
// touch the header fields that identify the buffer.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "messaging/sb_receive.h"
#include "messaging/sb_wire_build.h"
#include "tests/support/shared_buffer.h"
#include "utils/utl.h"

namespace {

void Deliver(SampleBuffer *buffer, const uint8_t *bytes, size_t size)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) {
        std::memcpy(exact.get(), bytes, size);
    }
    COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(size), size > 0 ? exact.get() : nullptr};
    SB_OnCopyData(buffer, &envelope);
}

// A block of `frames` 16-bit stereo frames of the given type, made once.
const std::vector<uint8_t> &Block(int32_t type, int32_t frames)
{
    static std::vector<uint8_t> blocks[4];
    std::vector<uint8_t> &block = blocks[type];
    if (block.empty()) {
        BlockSpec spec;
        spec.msg_type = type;
        spec.frames = frames;
        spec.fill = 0x5a;
        block = BuildBlock(spec);
    }
    return block;
}

void DeliverBlock(SampleBuffer *buffer, int32_t type, int32_t frames)
{
    const std::vector<uint8_t> &block = Block(type, frames);
    COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(block.size()),
                            const_cast<uint8_t *>(block.data())};
    SB_OnCopyData(buffer, &envelope);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    SampleBuffer *buffer = SharedBuffer();
    SB_Create(&buffer, 22050.0, 2);  // the header back at its start
    std::memset(buffer->time_marks, 0, sizeof buffer->time_marks);
    buffer->read_count = 0;
    buffer->write_count = 0;
    switch (data[0] % 4) {
    case 0:
        break;  // empty
    case 1:
        buffer->write_count = 65535 - data[0];  // nearly full
        break;
    case 2:
        DeliverBlock(buffer, MSG_LONG_BLOCK, 24);  // after blocks of every type
        DeliverBlock(buffer, MSG_SHORT_BLOCK, 16);
        DeliverBlock(buffer, MSG_TIMED_BLOCK, 32);
        break;
    default:
        buffer->read_count = 16 * 65536 - 300;  // counters far along, the ring's wrap 300 frames ahead
        buffer->write_count = buffer->read_count;
        break;
    }
    Deliver(buffer, data + 1, size - 1);
    const int32_t waiting = SB_FillLevel(buffer);
    if (waiting < 0 || waiting > 65535 || buffer->header.magic != SAMPLE_MSG_MAGIC ||
        buffer->header.header_size != SB_SAMPLE_HEADER_BYTES || buffer->header.msg_type != MSG_TIMED_BLOCK) {
        __builtin_trap();
    }
    Extended80 time;
    SB_GetReadTime(buffer, &time);
    return 0;
}
