// What a captured audio message is, in a word, for tests that check sequences.
#ifndef TOLVANE_TESTS_SUPPORT_MESSAGE_KINDS_H
#define TOLVANE_TESTS_SUPPORT_MESSAGE_KINDS_H

#include <cstring>
#include <string>

#include "messaging/sb_formats.h"
#include "tests/support/capture_window.h"

// One message as the receiver saw it: "Q1", "Q2", "Q4" for queries, "B" for a block.
inline std::string Kind(const CapturedMessage &message)
{
    int32_t type = 0;
    std::memcpy(&type, message.bytes.data() + 8, 4);
    if (type == MSG_QUERY) {
        int32_t code = 0;
        std::memcpy(&code, message.bytes.data() + 16, 4);
        return "Q" + std::to_string(code);
    }
    return type == MSG_TIMED_BLOCK ? "B" : "?";
}

inline int32_t BlockFrames(const CapturedMessage &message)
{
    int32_t frames = 0;
    std::memcpy(&frames, message.bytes.data() + 40, 4);
    return frames;
}

#endif
