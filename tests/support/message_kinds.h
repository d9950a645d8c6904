// What a captured audio message is, in a word, for tests that check sequences.
#ifndef TOLVANE_TESTS_SUPPORT_MESSAGE_KINDS_H
#define TOLVANE_TESTS_SUPPORT_MESSAGE_KINDS_H

#include <cstring>
#include <string>

#include "messaging/sb_wire.h"
#include "tests/support/capture_window.h"

// One message as the receiver saw it: "Q1", "Q2", "Q4" for queries, "B" for a block.
inline std::string Kind(const CapturedMessage &message)
{
    const int32_t type = SB_MessageTypeOf(message.bytes.data(), message.bytes.size());
    if (type == MSG_QUERY) {
        return "Q" + std::to_string(sb_s32_at(message.bytes.data(), SB_AT_QUERY_CODE));
    }
    return type == MSG_TIMED_BLOCK ? "B" : "?";
}

inline int32_t BlockFrames(const CapturedMessage &message)
{
    return sb_s32_at(message.bytes.data(), SB_AT_NUM_FRAMES);
}

#endif
