// The sending half: queries and time-stamped blocks over WM_COPYDATA.

#include "messaging/sb_send.h"

#include <cstring>

#include "messaging/sb_atomic.h"
#include "messaging/sb_wire.h"

namespace {

bool sb_send__handles_usable(HWND sender, HWND receiver)
{
    return sender != nullptr && receiver != nullptr && sender != receiver;
}

int32_t sb_send__deliver(HWND sender, HWND receiver, const void *message, DWORD bytes)
{
    COPYDATASTRUCT envelope{};
    envelope.dwData = COPYDATA_AUDIO_ID;
    envelope.cbData = bytes;
    envelope.lpData = const_cast<void *>(message);
    const LRESULT answer =
        SendMessageA(receiver, WM_COPYDATA, reinterpret_cast<WPARAM>(sender), reinterpret_cast<LPARAM>(&envelope));
    // The answer is a signed 32-bit value, whatever the width of LRESULT.
    return static_cast<int32_t>(answer);
}

}  // namespace

extern "C" {

int32_t SB_Query(HWND sender, HWND receiver, int32_t query_code, int32_t param1, int32_t param2, int32_t param3,
                 const char *text)
{
    if (!sb_send__handles_usable(sender, receiver)) {
        return 0;
    }
    QueryMessage query;
    std::memset(&query, 0, sizeof query);
    query.header_size = SB_QUERY_BYTES;
    query.magic = SAMPLE_MSG_MAGIC;
    query.msg_type = MSG_QUERY;
    query.query_code = query_code;
    query.param1 = param1;
    query.param2 = param2;
    query.param3 = param3;
    if (text != nullptr) {
        // At most 80 characters; a longer text fills the field unterminated.
        for (int i = 0; i < SB_TEXT_BYTES && text[i] != '\0'; ++i) {
            query.query_text[i] = text[i];
        }
    }
    return sb_send__deliver(sender, receiver, &query, sizeof query);
}

int32_t SB_QueryChannels(HWND sender, HWND receiver)
{
    return SB_Query(sender, receiver, QUERY_CHANNELS, 0, 0, 0, nullptr);
}

int32_t SB_QuerySampleRate(HWND sender, HWND receiver)
{
    return SB_Query(sender, receiver, QUERY_SAMPLE_RATE, 0, 0, 0, nullptr);
}

int32_t SB_QueryFreeSpace(HWND sender, HWND receiver)
{
    return SB_Query(sender, receiver, QUERY_FREE_SPACE, 0, 0, 0, nullptr);
}

int32_t SB_SendBlock(SampleBuffer *buffer, HWND sender, HWND receiver, int32_t bits)
{
    if (buffer == nullptr || !sb_send__handles_usable(sender, receiver)) {
        return 0;
    }
    // 64-bit arithmetic: the same as 32-bit wherever that is defined, and no
    // overflow for an absurd channel count taken over from elsewhere.
    const int32_t channels = SB_GetChannels(buffer);
    const int64_t frame_bytes = SB_FrameBytes(bits, channels);
    if (frame_bytes < 1) {
        return 0;
    }
    int64_t frames = SB_FillLevel(buffer);
    const int64_t most = SB_FramesIn(bits, channels, SB_BLOCK_DATA_BYTES);
    if (most < frames) {
        frames = most;
    }
    const int32_t exported = SB_Export(buffer, static_cast<int32_t>(frames), bits);
    // Set here too: an export of no frames changes neither word.
    sb_set_word(buffer->header.num_frames, exported);
    sb_set_word(buffer->header.bits_per_sample, bits);
    const int64_t message_bytes = SB_SAMPLE_HEADER_BYTES + exported * frame_bytes;
    return sb_send__deliver(sender, receiver, buffer, static_cast<DWORD>(message_bytes));
}

}  // extern "C"
