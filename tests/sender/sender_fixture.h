// The sender's module variables back at their start values, a fresh buffer,
// an own window, and a scripted receiver of class "TQuenrith".
#ifndef TOLVANE_TESTS_SENDER_SENDER_FIXTURE_H
#define TOLVANE_TESTS_SENDER_SENDER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "messaging/sb_formats.h"
#include "sender/sender.h"
#include "tests/support/capture_window.h"
#include "tests/support/message_kinds.h"
#include "tests/support/window_directory.h"
#include "utils/utl.h"

// What the scripted receiver answers, and what it saw.
struct ReceiverScript {
    // Zero or a negative number here stands for a failed query; the tick then keeps what the
    // sample buffer already has.
    int32_t channels = 2;
    int32_t sample_rate = 22050;
    // Counted in samples over all channels, not frames: 65535 at two channels is room for 32767
    // frames.
    int32_t free_space = 65535;
    // This value comes back in the status line as BufSpace.
    int32_t block_answer = 57343;
};

// The sender keeps its state in module variables, so SetUp puts each back and no test depends on
// the one before. A test usually calls StartReceiver, adjusts script or the options, calls RunTick
// and then looks at the buffer, the status lines and receiver->received.
class SenderTick : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseOwnWindowDirectory();
        UTL_Init();
        script = ReceiverScript{};
        paused = 0;
        tick_busy = 0;
        opt_bits = 16;
        opt_channels = -1;
        opt_sample_rate = -1;
        tx_count = 0;
        mod_phase = 0.0;
        carrier_phase = 0.0;
        std::memset(status_text, 0, sizeof status_text);
        SB_Destroy(&sample_buffer);
        // A fatal failure here makes GoogleTest skip the test body, so tests can use sample_buffer
        // without checking it.
        ASSERT_EQ(1, SB_Create(&sample_buffer, 22050.0, 2));
        own = std::make_unique<CaptureWindow>();
    }

    void TearDown() override
    {
        receiver.reset();
        own.reset();
        SB_Destroy(&sample_buffer);
    }

    // Starts the receiver of class "TQuenrith" answering from `script`.
    void StartReceiver()
    {
        receiver = std::make_unique<CaptureWindow>(RECEIVER_CLASS_NAME);
        ASSERT_NE(nullptr, receiver->handle());
        // The lambda reads script when a message arrives, so a test may change the answers after
        // StartReceiver and between ticks.
        receiver->respond = [this](const CapturedMessage &message) {
            const std::string kind = Kind(message);
            if (kind == "Q1") {
                return script.channels;
            }
            if (kind == "Q2") {
                return script.sample_rate;
            }
            if (kind == "Q4") {
                return script.free_space;
            }
            return kind == "B" ? script.block_answer : 0;
        };
    }

    // Needs StartReceiver first, since it dereferences receiver.
    std::vector<std::string> Kinds() const
    {
        std::vector<std::string> kinds;
        for (const CapturedMessage &message : receiver->received) {
            kinds.push_back(Kind(message));
        }
        return kinds;
    }

    void RunTick() { OnSendTimer(own->handle()); }

    ReceiverScript script;
    std::unique_ptr<CaptureWindow> own;
    std::unique_ptr<CaptureWindow> receiver;
};

#endif
