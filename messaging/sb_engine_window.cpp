// The receiving engine's window thread: registers the class, makes the
// window and runs its message loop. Each WM_COPYDATA is read once
// (sb_incoming_read); that record is stored (what SB_OnCopyData does), bounded
// by the delay, and becomes the note (SbMessageNote) that the message hook is
// shown and the consumer takes.

#include <chrono>
#include <cstring>
#include <mutex>

#include "messaging/sb_atomic.h"
#include "messaging/sb_engine.h"
#include "messaging/sb_incoming.h"
#include "messaging/sb_latency.h"

namespace sb_engine {

// With a bounded delay, the answer lowered to the room below its target;
// the target as it now stands is told to SB_GetReceiverLatency when it moved.
static int32_t sb_engine__delay_answer(Receiver *receiver, const SbIncoming &message, int32_t answer)
{
    if (receiver->options.latency_ms <= 0) {
        return answer;
    }
    SbLatencyTarget &target = receiver->latency;
    const SbLatencyTarget was = target;
    answer = sb_latency_answer(&target, receiver->buffer, message, answer);
    if (target.held_ms != was.held_ms || target.held_rate != was.held_rate || target.raised != was.raised ||
        target.cut != was.cut) {
        std::lock_guard<std::mutex> hold(receiver->lock);
        receiver->latency_told = target;
    }
    return answer;
}

double sb_engine_steady_seconds(Clock::time_point at)
{
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

static double sb_engine__wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The note of a message as sb_incoming_read read it.
static void sb_engine__note_of(const SbIncoming &incoming, SbMessageNote *note)
{
    note->data_id = incoming.data_id;
    note->byte_count = static_cast<uint32_t>(incoming.byte_count);
    note->msg_type = incoming.msg_type;  // SB_MESSAGE_OTHER is 0 there too
    note->query_code = incoming.query_code;
    if (!sb_incoming_is_block(incoming)) {
        return;
    }
    note->sample_rate = incoming.block.sample_rate;
    note->bits_per_sample = incoming.block.bits_per_sample;
    note->channels = incoming.block.num_channels;
    note->data_bytes = incoming.data_bytes;
    note->frames_carried = incoming.frames;
    note->has_stamp = incoming.has_stamp ? 1 : 0;
    note->stamp = incoming.stamp;
}

// What SB_OnCopyData does, and a note of the message for the consumer (and the hook).
// A block counts as refused by the module's own answer: one that a bounded
// delay answers 0 was stored all the same.
static LRESULT sb_engine__take_in(Receiver *receiver, const COPYDATASTRUCT *envelope)
{
    Note note{};
    note.arrived = Clock::now();
    SbMessageNote &message = note.message;
    message.struct_bytes = static_cast<int32_t>(sizeof(SbMessageNote));
    message.arrived = sb_engine_steady_seconds(note.arrived);
    message.arrived_wall = sb_engine__wall_seconds();
    message.sequence = receiver->messages++;
    const SbIncoming incoming = sb_incoming_read(*envelope);
    sb_engine__note_of(incoming, &message);
    SampleBuffer *buffer = receiver->buffer;
    message.first_frame = sb_own_count(buffer->write_count);
    message.module_answer = sb_incoming_take(buffer, incoming);
    message.answer = sb_engine__delay_answer(receiver, incoming, message.module_answer);
    message.frames_stored = sb_own_count(buffer->write_count) - message.first_frame;
    const bool block = sb_incoming_is_block(incoming);
    if (block) {
        receiver->blocks.fetch_add(1, std::memory_order_relaxed);
        if (message.module_answer == 0 && message.frames_carried > 0 && message.frames_stored == 0) {
            receiver->blocks_refused.fetch_add(1, std::memory_order_relaxed);
        }
    }
    const SbReceiverOptions &options = receiver->options;
    // Without a note callback only blocks matter to the consumer.
    const bool noted = block || receiver->noting.on_note != nullptr;
    if (noted) {
        sb_engine_put_note(receiver->notes, note);
    }
    if (receiver->noting.on_message != nullptr) {
        receiver->noting.on_message(options.user, &message, envelope->cbData > 0 ? envelope->lpData : nullptr,
                           static_cast<uint32_t>(envelope->cbData));
    }
    if (noted) {
        SetEvent(receiver->consumer_wake);
    }
    return message.answer;
}

// The text lines as they stand now, each over what it showed before (blanks
// where the earlier text was longer).
static void sb_engine__draw_text(Receiver *receiver, HWND window)
{
    char lines[SB_RECEIVER_TEXT_LINES][SB_RECEIVER_TEXT_BYTES + SB_RECEIVER_TEXT_BYTES];
    {
        std::lock_guard<std::mutex> hold(receiver->lock);
        receiver->text_posted = false;
        for (int32_t line = 0; line < SB_RECEIVER_TEXT_LINES; ++line) {
            std::memcpy(lines[line], receiver->text[line], SB_RECEIVER_TEXT_BYTES);
        }
    }
    HDC context = GetDC(window);
    if (context == nullptr) {
        return;
    }
    for (int32_t line = 0; line < SB_RECEIVER_TEXT_LINES; ++line) {
        const size_t length = std::strlen(lines[line]);
        size_t drawn = length;
        while (drawn < receiver->text_drawn[line]) {
            lines[line][drawn++] = ' ';
        }
        if (drawn > 0) {
            TextOutA(context, 0, STATUS_LINE_HEIGHT * line, lines[line], static_cast<int>(drawn));
        }
        receiver->text_drawn[line] = length;
    }
    ReleaseDC(window, context);
}

static LRESULT CALLBACK sb_engine__window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    Receiver *receiver = t_window_of;
    switch (message) {
    case WM_COPYDATA:
        if (receiver == nullptr || lparam == 0) {
            return 0;
        }
        return sb_engine__take_in(receiver, reinterpret_cast<const COPYDATASTRUCT *>(lparam));
    case kCloseRequest:
        DestroyWindow(window);
        return 0;
    case kDrawText:
        if (receiver != nullptr) {
            sb_engine__draw_text(receiver, window);
        }
        return 0;
    case WM_DESTROY:
        if (receiver != nullptr) {
            std::lock_guard<std::mutex> hold(receiver->lock);
            receiver->window_gone = true;
        }
        SetEvent(receiver->consumer_wake);
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wparam, lparam);
    }
}

static void sb_engine__open_done(Receiver *receiver, int32_t result)
{
    {
        std::lock_guard<std::mutex> hold(receiver->lock);
        receiver->open_done = true;
        receiver->open_result = result;
    }
    receiver->wake.notify_all();
}


// Since Windows Vista a window takes no WM_COPYDATA from a process of lower
// integrity (an ordinary sender, a receiver run as administrator) unless it
// lets it in. Looked up at run time: older systems have no such call, and no
// such filter either.
static void sb_engine__allow_copy_data(HWND window)
{
    using FilterCall = BOOL(WINAPI *)(HWND, UINT, DWORD, PCHANGEFILTERSTRUCT);
    HMODULE user32 = GetModuleHandleA("user32.dll");
    FARPROC found = user32 != nullptr ? GetProcAddress(user32, "ChangeWindowMessageFilterEx") : nullptr;
    if (found != nullptr) {
        // Through void (*)(): the one pointer type every function pointer converts to without a warning.
        const auto call = reinterpret_cast<FilterCall>(reinterpret_cast<void (*)()>(found));
        call(window, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
    }
}

DWORD WINAPI sb_engine_window_main(LPVOID parameter)
{
    auto *receiver = static_cast<Receiver *>(parameter);
    t_window_of = receiver;
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = sb_engine__window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    window_class.hIconSm = LoadIconA(nullptr, IDI_APPLICATION);
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    window_class.lpszClassName = receiver->window_class;
    if (RegisterClassExA(&window_class) == 0) {
        sb_engine__open_done(receiver, SB_RECEIVER_ERR_CLASS);
        sb_engine_mark_done(receiver, true);
        return 0;
    }
    HWND window = CreateWindowExA(0, receiver->window_class, receiver->window_title, WS_OVERLAPPEDWINDOW,
                                  340, 140, 320, 120, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        UnregisterClassA(receiver->window_class, instance);
        sb_engine__open_done(receiver, SB_RECEIVER_ERR_WINDOW);
        sb_engine_mark_done(receiver, true);
        return 0;
    }
    receiver->window = window;
    sb_engine__allow_copy_data(window);
    if (receiver->options.show_window != 0) {
        ShowWindow(window, SW_SHOW);
    }
    sb_engine__open_done(receiver, SB_RECEIVER_OK);
    MSG message{};
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    UnregisterClassA(receiver->window_class, instance);
    {
        std::lock_guard<std::mutex> hold(receiver->lock);
        receiver->window_gone = true;  // also when the loop ended another way
    }
    receiver->wake.notify_all();
    SetEvent(receiver->consumer_wake);
    sb_engine_mark_done(receiver, true);
    return 0;
}

// Asks both threads to end; from any thread.
void sb_engine_request_stop(Receiver *receiver)
{
    {
        std::lock_guard<std::mutex> hold(receiver->lock);
        receiver->stop = true;
        // Posted while the window is known to live: its handle cannot have
        // gone to another window meanwhile.
        if (!receiver->window_gone && receiver->window != nullptr) {
            PostMessageA(receiver->window, kCloseRequest, 0, 0);
        }
    }
    receiver->wake.notify_all();
    SetEvent(receiver->consumer_wake);
}

void sb_engine_join(HANDLE *thread)
{
    if (*thread != nullptr) {
        WaitForSingleObject(*thread, INFINITE);
        CloseHandle(*thread);
        *thread = nullptr;
    }
}

}  // namespace sb_engine
