// Two ends of WM_COPYDATA for checking what crosses between a 32-bit and a
// 64-bit process (tests/e2e/e2e.py, case wow64_copydata). Built by both
// Windows builds; each side prints what it sent or saw, one line per message,
// and the test compares the two.
//
//   copydata_peer serve   a window that prints every envelope it is given and
//                         answers the 64-bit value in bytes 20..27 of the
//                         message (a query's param1, param2); dwData 0 ends it
//   copydata_peer send    envelopes of several sizes and dwData values, then
//                         queries through the module, to the serving window
#include "messaging/sb_send.h"
#include "platform/win32.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char *const kPeerClass = "TolvaneCopyDataPeer";

uint32_t peer_fnv1a(const void *data, DWORD bytes)
{
    uint32_t hash = 2166136261u;
    const auto *byte = static_cast<const uint8_t *>(data);
    for (DWORD i = 0; i < bytes; ++i) {
        hash = (hash ^ byte[i]) * 16777619u;
    }
    return hash;
}

int32_t peer_read_i32(const uint8_t *bytes)
{
    int32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The answer a message asks for: bytes 20..23 the low half, 24..27 the high
// half, which only a 64-bit LRESULT can carry.
LRESULT peer_requested_answer(const COPYDATASTRUCT *envelope)
{
    if (envelope->cbData < 28 || envelope->lpData == nullptr) {
        return 0;
    }
    const auto *bytes = static_cast<const uint8_t *>(envelope->lpData);
    const auto low = static_cast<uint32_t>(peer_read_i32(bytes + 20));
    const auto high = static_cast<uint32_t>(peer_read_i32(bytes + 24));
    const uint64_t wide = (static_cast<uint64_t>(high) << 32) | low;
    return static_cast<LRESULT>(static_cast<LONG_PTR>(wide));
}

LRESULT CALLBACK peer_serve_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message != WM_COPYDATA) {
        return DefWindowProcA(window, message, wparam, lparam);
    }
    const auto *envelope = reinterpret_cast<const COPYDATASTRUCT *>(lparam);
    const auto from = reinterpret_cast<HWND>(wparam);
    DWORD from_pid = 0;
    GetWindowThreadProcessId(from, &from_pid);
    const LRESULT answer = peer_requested_answer(envelope);
    std::printf("got dwData=%" PRIu64 " cbData=%lu from=%" PRIx64 " from_pid=%lu is_window=%d fnv=%08" PRIx32
                " answer=%" PRId64 "\n",
                static_cast<uint64_t>(envelope->dwData), static_cast<unsigned long>(envelope->cbData),
                static_cast<uint64_t>(wparam), static_cast<unsigned long>(from_pid), IsWindow(from) ? 1 : 0,
                peer_fnv1a(envelope->lpData, envelope->cbData), static_cast<int64_t>(answer));
    std::fflush(stdout);
    if (envelope->dwData == 0) {
        PostQuitMessage(0);
    }
    return answer;
}

HWND peer_window(WNDPROC procedure, const char *class_name)
{
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = class_name;
    if (RegisterClassA(&window_class) == 0) {
        return nullptr;
    }
    return CreateWindowA(class_name, "Tolvane copydata peer", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr,
                         window_class.hInstance, nullptr);
}

int peer_serve()
{
    HWND window = peer_window(peer_serve_proc, kPeerClass);
    if (window == nullptr) {
        std::printf("serve: no window (error %lu)\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::printf("serving window=%" PRIx64 " pid=%lu pointer_bits=%d\n",
                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window)),
                static_cast<unsigned long>(GetCurrentProcessId()), static_cast<int>(8 * sizeof(void *)));
    std::fflush(stdout);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        DispatchMessageA(&message);
    }
    return 0;
}

struct PeerEnvelope {
    ULONG_PTR dw_data;
    DWORD bytes;
    uint32_t answer_low;
    uint32_t answer_high;
};

// Sizes from a bare answer request to a megabyte; dwData the audio id, the
// top of 32 bits and other values; answers with their sign bit set, and with
// high halves that a 32-bit sender must never see.
const PeerEnvelope kEnvelopes[] = {
    {65, 28, 1, 0},
    {65, 120, 0xFFFFFFFFu, 0xFFFFFFFFu},
    {65, 336 + 8192 * 4, 0x80000000u, 0xFFFFFFFFu},
    {0xFFFFFFFFu, 336 + 1, 0x7FFFFFFFu, 0},
    {0x80000041u, 4096, 0xFFFE1DC0u, 0x00000001u},
    {1, 1 << 20, 5, 0xFFFFFFFFu},
};

const int32_t kQueryAnswers[][2] = {
    {1, 0}, {-1, -1}, {-123456, -1}, {INT32_MIN, 0}, {INT32_MAX, -1}, {-2, 1}, {22050, 7},
};

bool peer_send_one(HWND self, HWND target, ULONG_PTR dw_data, std::vector<uint8_t> &payload, uint32_t low,
                   uint32_t high)
{
    if (payload.size() >= 28) {
        std::memcpy(payload.data() + 20, &low, 4);
        std::memcpy(payload.data() + 24, &high, 4);
    }
    COPYDATASTRUCT envelope{};
    envelope.dwData = dw_data;
    envelope.cbData = static_cast<DWORD>(payload.size());
    envelope.lpData = payload.data();
    const LRESULT answer =
        SendMessageA(target, WM_COPYDATA, reinterpret_cast<WPARAM>(self), reinterpret_cast<LPARAM>(&envelope));
    std::printf("sent dwData=%" PRIu64 " cbData=%lu fnv=%08" PRIx32 " answer=%" PRId32 "\n",
                static_cast<uint64_t>(dw_data), static_cast<unsigned long>(envelope.cbData),
                peer_fnv1a(payload.data(), envelope.cbData), static_cast<int32_t>(answer));
    std::fflush(stdout);
    return true;
}

int peer_send()
{
    HWND target = FindWindowA(kPeerClass, nullptr);
    HWND self = peer_window(DefWindowProcA, "TolvaneCopyDataSender");
    if (target == nullptr || self == nullptr) {
        std::printf("send: no %s\n", target == nullptr ? "serving window" : "window of its own");
        return 1;
    }
    std::printf("sending self=%" PRIx64 " pid=%lu pointer_bits=%d\n",
                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(self)),
                static_cast<unsigned long>(GetCurrentProcessId()), static_cast<int>(8 * sizeof(void *)));
    for (const PeerEnvelope &sent : kEnvelopes) {
        std::vector<uint8_t> payload(sent.bytes);
        for (size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<uint8_t>(i * 131 + 7);
        }
        peer_send_one(self, target, sent.dw_data, payload, sent.answer_low, sent.answer_high);
    }
    // The module's own reading of an answer.
    for (const auto &asked : kQueryAnswers) {
        const int32_t answer = SB_Query(self, target, 0, asked[0], asked[1], 0, "");
        std::printf("query low=%" PRId32 " high=%" PRId32 " answer=%" PRId32 "\n", asked[0], asked[1], answer);
    }
    std::vector<uint8_t> last(28, 0);
    peer_send_one(self, target, 0, last, 0, 0);
    DestroyWindow(self);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "serve") == 0) {
        return peer_serve();
    }
    if (argc == 2 && std::strcmp(argv[1], "send") == 0) {
        return peer_send();
    }
    std::printf("usage: copydata_peer serve|send\n");
    return 2;
}
