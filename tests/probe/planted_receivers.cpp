// The planted receivers: the receiving half with one fault each (see the header).

#include "tests/probe/planted_receivers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "messaging/sb_receive.h"
#include "messaging/sb_wire.h"

namespace {

// State of one window, owned through g_receivers from creation until DestroyPlantedReceiver. The
// flag is atomic because the destroying thread clears it while the consumer thread reads it.
struct TestReceiver {
    Fault fault = Fault::None;
    SampleBuffer *buffer = nullptr;
    size_t largest_message = 0;
    std::thread consumer;
    std::atomic<bool> consuming{false};
};

// Has no lock. The consumer thread is handed its receiver directly and never looks here, so the
// map belongs to the thread that makes, serves and destroys the windows.
std::map<HWND, TestReceiver *> g_receivers;
bool g_quit_when_destroyed = false;

// msg_type of the envelope's message, 0 for anything else.
int32_t TypeOf(const COPYDATASTRUCT &envelope)
{
    return SB_MessageTypeOf(static_cast<const uint8_t *>(envelope.lpData), envelope.cbData);
}

bool IsQuery(const COPYDATASTRUCT &envelope, int32_t code)
{
    // The length is tested first: the code is four bytes at SB_AT_QUERY_CODE, and a shorter
    // message must not be read that far.
    return envelope.cbData >= SB_AT_QUERY_CODE + 4 && TypeOf(envelope) == MSG_QUERY &&
           sb_s32_at(static_cast<const uint8_t *>(envelope.lpData), SB_AT_QUERY_CODE) == code;
}

// Takes 5 ms of the stream (110 frames) every 5 ms, as an audio device plays.
void Consume(TestReceiver *receiver)
{
    float channel0[128];
    float channel1[128];
    // 22050 frames a second * 0.005 s is 110.25, hence 110, which fits the 128-frame arrays. The
    // flag is looked at once a round, so stopping takes about one sleep.
    while (receiver->consuming) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        SB_ReadFloat(receiver->buffer, 110, channel0, channel1);
    }
}

// Header bytes of the envelope's message; a query's for anything unknown.
int32_t HeaderBytesOf(const COPYDATASTRUCT &envelope)
{
    const int32_t type = TypeOf(envelope);
    return static_cast<int32_t>(SB_HeaderBytesOf(type == 0 ? MSG_QUERY : type));
}

// Window procedure of every planted receiver. A fault either returns its own answer from the
// switch or breaks out of it, and whatever breaks out gets the regular answer of SB_OnCopyData at
// the end.
LRESULT CALLBACK Receiver(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    const auto found = g_receivers.find(window);
    if (message == WM_DESTROY && g_quit_when_destroyed) {
        PostQuitMessage(0);
    }
    if (message != WM_COPYDATA || found == g_receivers.end()) {
        return DefWindowProcA(window, message, wparam, lparam);
    }
    TestReceiver &receiver = *found->second;
    const auto &envelope = *reinterpret_cast<const COPYDATASTRUCT *>(lparam);
    const auto *bytes = static_cast<const uint8_t *>(envelope.lpData);
    // Recorded before the switch, so messages that a fault answers itself count too.
    receiver.largest_message = std::max<size_t>(receiver.largest_message, envelope.cbData);
    switch (receiver.fault) {
    case Fault::FillLevelForFreeSpace:
        if (IsQuery(envelope, QUERY_FREE_SPACE)) {
            return SB_FillLevel(receiver.buffer);
        }
        break;
    case Fault::SwapsFreeSpaceAndFillLevel:
        if (IsQuery(envelope, QUERY_FREE_SPACE)) {
            return SB_FillLevel(receiver.buffer);
        }
        if (IsQuery(envelope, QUERY_FILL_LEVEL)) {
            return SB_FreeSpace(receiver.buffer);
        }
        break;
    case Fault::AnswersOneShort: {
        // Its free space, and the free space that answers a block, one short.
        const LRESULT answer = SB_OnCopyData(receiver.buffer, &envelope);
        const int32_t type = TypeOf(envelope);
        const bool block = type == MSG_LONG_BLOCK || type == MSG_SHORT_BLOCK || type == MSG_TIMED_BLOCK;
        // The whole || expression is the condition of the ?:. A refused block keeps its 0, while
        // 65535 free frames are reported as 65534.
        return (block && answer != 0) || IsQuery(envelope, QUERY_FREE_SPACE) ? answer - 1 : answer;
    }
    case Fault::NeverAnswers:
        // Blocks the window's own thread for a minute, so a sender waiting in SendMessage gets
        // nothing in that time.
        Sleep(60000);
        return 0;
    case Fault::BoundlessFreeSpace:
    case Fault::BoundlessFreeSpaceOnceFilled:
        // Claims room for any block (at once, or once it holds frames): a
        // probe that sized a block by it would build one of 2 GiB.
        if (IsQuery(envelope, QUERY_FREE_SPACE) &&
            (receiver.fault == Fault::BoundlessFreeSpace || SB_FillLevel(receiver.buffer) > 0)) {
            return INT32_MAX;
        }
        break;
    case Fault::StoresTrailingBytes: {
        // Pads a last partial frame with zeros and stores it as a frame.
        const int32_t type = TypeOf(envelope);
        const int32_t header = HeaderBytesOf(envelope);
        const bool wide_fields = type == MSG_LONG_BLOCK || type == MSG_TIMED_BLOCK;  // 32-bit width and channels
        if (wide_fields && envelope.cbData > static_cast<DWORD>(header)) {
            const int32_t bits = sb_s32_at(bytes, SB_AT_BITS);
            const int32_t channels = sb_s32_at(bytes, SB_AT_CHANNELS);
            const int32_t frame = bits / 8 * channels;
            const DWORD data = envelope.cbData - static_cast<DWORD>(header);
            // A frame size of zero or less, from odd widths or channel counts, must not reach the
            // modulo.
            if (frame > 0 && data % static_cast<DWORD>(frame) != 0) {
                std::vector<uint8_t> padded(bytes, bytes + envelope.cbData);
                // With 16-bit stereo a frame is 4 bytes: 10 data bytes become (10 / 4 + 1) * 4 =
                // 12, the last two of them zero. The vector has to live until SB_OnCopyData
                // returns, as the copied envelope only points into it.
                padded.resize(static_cast<size_t>(header) + (data / frame + 1) * frame, 0);
                COPYDATASTRUCT copy{envelope.dwData, static_cast<DWORD>(padded.size()), padded.data()};
                return SB_OnCopyData(receiver.buffer, &copy);
            }
        }
        break;
    }
    case Fault::DiesOnShortMessages:
        if (envelope.cbData < static_cast<DWORD>(HeaderBytesOf(envelope))) {
            // Calls this procedure again with WM_DESTROY before returning. The map entry stays, so
            // DestroyPlantedReceiver can still free the receiver afterwards.
            DestroyWindow(window);  // as a process that crashed: the window is gone
            return 0;
        }
        break;
    case Fault::None:
        break;
    }
    return SB_OnCopyData(receiver.buffer, &envelope);
}

}  // namespace

// Returns null, with everything released, if the buffer or the window can't be made. Otherwise the
// caller must end the window's life with DestroyPlantedReceiver, which also stops the consumer.
HWND MakePlantedReceiver(const std::string &class_name, Fault fault, bool consumes)
{
    auto *receiver = new TestReceiver;
    receiver->fault = fault;
    if (SB_Create(&receiver->buffer, 22050.0, 2) != 1) {
        delete receiver;
        return nullptr;
    }
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = Receiver;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = class_name.c_str();
    // The result is not looked at: a second receiver of the same class finds it registered
    // already, and any real failure shows as a null window below.
    RegisterClassExA(&window_class);
    HWND window = CreateWindowExA(0, class_name.c_str(), class_name.c_str(), WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
    if (window == nullptr) {
        SB_Destroy(&receiver->buffer);
        delete receiver;
        return nullptr;
    }
    // Messages sent during CreateWindowExA arrive before this entry exists and get default
    // handling.
    g_receivers[window] = receiver;
    if (consumes) {
        // Set before the thread starts, or its loop could see false and end at once.
        receiver->consuming = true;
        receiver->consumer = std::thread(Consume, receiver);
    }
    return window;
}

// Gives 0 for a window that is not in the map. One destroyed by its own fault is still there and
// keeps its figure.
size_t PlantedReceiverLargestMessage(HWND window)
{
    const auto found = g_receivers.find(window);
    return found == g_receivers.end() ? 0 : found->second->largest_message;
}

void DestroyPlantedReceiver(HWND window)
{
    const auto found = g_receivers.find(window);
    if (found == g_receivers.end()) {
        return;
    }
    TestReceiver *receiver = found->second;
    // Erased before the window goes, so that messages sent during destruction get default handling
    // instead of a receiver about to be freed.
    g_receivers.erase(found);
    // The window may be gone already, closed by a user or destroyed by its fault.
    if (IsWindow(window)) {
        DestroyWindow(window);
    }
    // The thread reads from the buffer, so it must have ended before SB_Destroy; clearing the flag
    // first is what lets the join return.
    if (receiver->consumer.joinable()) {
        receiver->consuming = false;
        receiver->consumer.join();
    }
    SB_Destroy(&receiver->buffer);
    delete receiver;
}

// Applies to all planted windows of the process and is never undone: the first one destroyed ends
// the message loop.
void PlantedReceiversQuitWhenDestroyed()
{
    g_quit_when_destroyed = true;
}

// Needs the exact name; for an unknown one it returns false and leaves *fault as it was.
bool FaultFromName(const std::string &name, Fault *fault)
{
    const struct {
        const char *name;
        Fault fault;
    } faults[] = {{"none", Fault::None},
                  {"fill-level-for-free-space", Fault::FillLevelForFreeSpace},
                  {"stores-trailing-bytes", Fault::StoresTrailingBytes},
                  {"dies-on-short-messages", Fault::DiesOnShortMessages},
                  {"boundless-free-space", Fault::BoundlessFreeSpace},
                  {"boundless-free-space-once-filled", Fault::BoundlessFreeSpaceOnceFilled},
                  {"swaps-free-space-and-fill-level", Fault::SwapsFreeSpaceAndFillLevel},
                  {"answers-one-short", Fault::AnswersOneShort},
                  {"never-answers", Fault::NeverAnswers}};
    for (const auto &candidate : faults) {
        if (name == candidate.name) {
            *fault = candidate.fault;
            return true;
        }
    }
    return false;
}
