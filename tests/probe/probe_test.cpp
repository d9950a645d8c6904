// The probe against receivers in this process: one built on the receiving
// half passes every check; receivers with one fault each are caught by the
// check of that fault. On both builds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "messaging/sb_receive.h"
#include "probe/probe.h"
#include "probe/probe_messages.h"
#include "tests/support/capture_window.h"
#include "utils/utl.h"

namespace {

enum class Fault { None, FillLevelForFreeSpace, StoresTrailingBytes, DiesOnShortMessages };

struct TestReceiver {
    Fault fault = Fault::None;
    SampleBuffer *buffer = nullptr;
};

std::map<HWND, TestReceiver *> g_receivers;

int32_t HeaderBytesOf(const COPYDATASTRUCT &envelope)
{
    int32_t type = 0;
    if (envelope.cbData >= 12) {
        std::memcpy(&type, static_cast<const uint8_t *>(envelope.lpData) + 8, 4);
    }
    return type == MSG_LONG_BLOCK ? 144 : type == MSG_SHORT_BLOCK ? 40 : type == MSG_TIMED_BLOCK ? 336 : 120;
}

LRESULT CALLBACK Receiver(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    const auto found = g_receivers.find(window);
    if (message != WM_COPYDATA || found == g_receivers.end()) {
        return DefWindowProcA(window, message, wparam, lparam);
    }
    TestReceiver &receiver = *found->second;
    const auto &envelope = *reinterpret_cast<const COPYDATASTRUCT *>(lparam);
    const auto *bytes = static_cast<const uint8_t *>(envelope.lpData);
    switch (receiver.fault) {
    case Fault::FillLevelForFreeSpace:
        if (envelope.cbData >= 20) {
            int32_t type, code;
            std::memcpy(&type, bytes + 8, 4);
            std::memcpy(&code, bytes + 16, 4);
            if (type == MSG_QUERY && code == QUERY_FREE_SPACE) {
                return SB_FillLevel(receiver.buffer);
            }
        }
        break;
    case Fault::StoresTrailingBytes: {
        // Pads a last partial frame with zeros and stores it as a frame.
        const int32_t header = HeaderBytesOf(envelope);
        const bool wide_fields = header == 144 || header == 336;  // width and channels as 32-bit words
        if (wide_fields && envelope.cbData > static_cast<DWORD>(header)) {
            int32_t bits = 0, channels = 0;
            std::memcpy(&bits, bytes + 24, 4);
            std::memcpy(&channels, bytes + 28, 4);
            const int32_t frame = bits / 8 * channels;
            const DWORD data = envelope.cbData - static_cast<DWORD>(header);
            if (frame > 0 && data % static_cast<DWORD>(frame) != 0) {
                std::vector<uint8_t> padded(bytes, bytes + envelope.cbData);
                padded.resize(static_cast<size_t>(header) + (data / frame + 1) * frame, 0);
                COPYDATASTRUCT copy{envelope.dwData, static_cast<DWORD>(padded.size()), padded.data()};
                return SB_OnCopyData(receiver.buffer, &copy);
            }
        }
        break;
    }
    case Fault::DiesOnShortMessages:
        if (envelope.cbData < static_cast<DWORD>(HeaderBytesOf(envelope))) {
            DestroyWindow(window);  // as a process that crashed: the window is gone
            return 0;
        }
        break;
    case Fault::None:
        break;
    }
    return SB_OnCopyData(receiver.buffer, &envelope);
}

class ProbeAgainst : public ::testing::Test {
protected:
    ProbeResult Run(Fault fault)
    {
        UTL_Init();
        receiver.fault = fault;
        EXPECT_EQ(1, SB_Create(&receiver.buffer, 22050.0, 2));
        static int serial = 0;
        const std::string name = "TvProbed" + std::to_string(serial++);
        WNDCLASSEXA window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = Receiver;
        window_class.lpszClassName = name.c_str();
        RegisterClassExA(&window_class);
        HWND window = CreateWindowExA(0, name.c_str(), "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        g_receivers[window] = &receiver;
        const ProbeResult result = RunProbe(self.handle(), window);
        g_receivers.erase(window);
        DestroyWindow(window);
        SB_Destroy(&receiver.buffer);
        return result;
    }

    static std::vector<std::string> Failed(const ProbeResult &result)
    {
        std::vector<std::string> failed;
        for (const ProbeRow &row : result.rows) {
            if (!row.pass && row.mode != "skipped" && row.mode != "info") {
                failed.push_back(row.behaviour);
            }
        }
        return failed;
    }

    static bool Contains(const std::vector<std::string> &behaviours, const std::string &behaviour)
    {
        return std::find(behaviours.begin(), behaviours.end(), behaviour) != behaviours.end();
    }

    CaptureWindow self;
    TestReceiver receiver;
};

TEST_F(ProbeAgainst, TheReceivingHalfPassesEveryCheckExactly)
{
    const ProbeResult result = Run(Fault::None);
    EXPECT_FALSE(result.consumes);
    EXPECT_EQ(0, result.failed) << ProbeTable(result);
    EXPECT_GE(result.passed, 50);
    for (const ProbeRow &row : result.rows) {
        EXPECT_TRUE(row.mode == "exact" || row.mode == "info") << row.behaviour;
    }
    const std::string json = ProbeJson(result, "TvProbed");
    EXPECT_NE(std::string::npos, json.find("\"failed\": 0,"));
    EXPECT_NE(std::string::npos, json.find("\"behaviour\": \"ignores bytes that do not fill a frame\""));
}

TEST_F(ProbeAgainst, AReceiverThatAnswersTheFillLevelForTheFreeSpaceIsCaught)
{
    // It answers 0 for its free space while empty: the sum is wrong, and the
    // probe finds no room for its blocks.
    EXPECT_EQ((std::vector<std::string>{"reports free space and fill level that add up to 65535",
                                        "has room for the block checks"}),
              Failed(Run(Fault::FillLevelForFreeSpace)));
}

TEST_F(ProbeAgainst, AReceiverThatStoresTrailingBytesIsCaught)
{
    EXPECT_EQ((std::vector<std::string>{"ignores bytes that do not fill a frame"}),
              Failed(Run(Fault::StoresTrailingBytes)));
}

TEST_F(ProbeAgainst, AReceiverThatDiesOnAShortMessageIsCaught)
{
    const std::vector<std::string> failed = Failed(Run(Fault::DiesOnShortMessages));
    EXPECT_TRUE(Contains(failed, "still answers a query after all of these"));
}

}  // namespace
