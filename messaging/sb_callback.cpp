// The receiving engine's public face (sb_callback.h): the table of
// receivers, opening, closing, waiting and the figures. A receiver is two
// threads of its own:
//
//   window thread    (sb_engine_window.cpp) registers the class, makes the
//                    window, runs the message loop; each WM_COPYDATA is read
//                    once (sb_incoming.h), stored as SB_OnCopyData stores
//                    it, and its note goes to the consumer through a queue
//                    without a lock
//   consumer thread  (sb_engine_consumer.cpp) takes the notes into segments
//                    and the frame clock (sb_frame_clock.cpp), reads the
//                    frames at its pace and calls back
//
// Receivers live in a fixed table; a handle names a slot and the generation
// of its use, so a handle outlives its receiver harmlessly. The table's lock
// guards the slots and each receiver's end flags; a receiver's own lock
// guards its flags. No lock is held while a callback runs or a thread is
// joined. A receiver is freed only after its slot has been given back (under
// the table's lock), so a thread that found it in the table under that lock
// may use it until it lets the lock go.

#include "messaging/sb_callback.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "messaging/sb_atomic.h"
#include "messaging/sb_engine.h"
#include "messaging/sb_receive.h"
#include "platform/win32.h"
#include "utils/utl.h"

// Every field at the same offset on every target: other languages describe
// these records themselves.
// The frame clock's kinds of time are the public ones.
static_assert(SB_CLOCK_TIME_NONE == SB_TIME_NONE && SB_CLOCK_TIME_ESTIMATE == SB_TIME_ESTIMATE &&
              SB_CLOCK_TIME_EXACT == SB_TIME_EXACT);
static_assert(sizeof(SbFrameTimes) == 56);
static_assert(offsetof(SbFrameTimes, first_frame) == 0);
static_assert(offsetof(SbFrameTimes, read_time_known) == 8);
static_assert(offsetof(SbFrameTimes, frame_time_kind) == 12);
static_assert(offsetof(SbFrameTimes, read_time) == 16);
static_assert(offsetof(SbFrameTimes, frame_time) == 24);
static_assert(offsetof(SbFrameTimes, read_stamp) == 32);
static_assert(offsetof(SbFrameTimes, frame_stamp) == 42);
static_assert(offsetof(SbFrameTimes, fill_level) == 52);
static_assert(sizeof(SbReceiverStatus) == 40);
static_assert(offsetof(SbReceiverStatus, running) == 32);
static_assert(offsetof(SbReceiverStatus, fill_level) == 36);
static_assert(sizeof(SbReceiverLatency) == 32);
static_assert(offsetof(SbReceiverLatency, held_ms) == 8);
static_assert(offsetof(SbReceiverLatency, held_rate) == 16);
static_assert(offsetof(SbReceiverLatency, raised) == 24);
static_assert(offsetof(SbReceiverLatency, cut) == 28);
// The options hold pointers: 56 bytes on 32-bit Windows (the record ends
// aligned to its double), 72 on 64-bit targets.
static_assert(offsetof(SbReceiverOptions, sample_rate) == 8);
static_assert(offsetof(SbReceiverOptions, channels) == 16);
static_assert(offsetof(SbReceiverOptions, frames_per_callback) == 20);
static_assert(offsetof(SbReceiverOptions, show_window) == 24);
static_assert(offsetof(SbReceiverOptions, latency_ms) == 28);
static_assert(offsetof(SbReceiverOptions, window_class) == 32);
static_assert(offsetof(SbReceiverOptions, user) == 32 + 4 * sizeof(void *));
static_assert(sizeof(SbReceiverOptions) == 32 + 5 * sizeof(void *) + (sizeof(void *) == 4 ? 4 : 0));
static_assert(offsetof(SbReceiverNotes, idle_ms) == 4);
static_assert(offsetof(SbReceiverNotes, on_note) == 8);
static_assert(offsetof(SbReceiverNotes, on_message) == 8 + sizeof(void *));
static_assert(offsetof(SbReceiverNotes, on_idle) == 8 + 2 * sizeof(void *));
static_assert(offsetof(SbReceiverNotes, output_ms) == 8 + 3 * sizeof(void *));
static_assert(offsetof(SbReceiverNotes, reserved_end) == 12 + 3 * sizeof(void *));
static_assert(sizeof(SbReceiverNotes) == 16 + 3 * sizeof(void *));
static_assert(sizeof(SbReceiverFormat) == 16);
static_assert(offsetof(SbReceiverFormat, channels) == 8);
static_assert(offsetof(SbReceiverFormat, bits_per_sample) == 12);
static_assert(sizeof(SbMessageNote) == 128);
static_assert(offsetof(SbMessageNote, msg_type) == 4);
static_assert(offsetof(SbMessageNote, answer) == 8);
static_assert(offsetof(SbMessageNote, module_answer) == 12);
static_assert(offsetof(SbMessageNote, sequence) == 16);
static_assert(offsetof(SbMessageNote, first_frame) == 24);
static_assert(offsetof(SbMessageNote, frames_carried) == 32);
static_assert(offsetof(SbMessageNote, frames_stored) == 40);
static_assert(offsetof(SbMessageNote, data_bytes) == 48);
static_assert(offsetof(SbMessageNote, sample_rate) == 56);
static_assert(offsetof(SbMessageNote, bits_per_sample) == 64);
static_assert(offsetof(SbMessageNote, channels) == 68);
static_assert(offsetof(SbMessageNote, query_code) == 72);
static_assert(offsetof(SbMessageNote, notes_lost_before) == 76);
static_assert(offsetof(SbMessageNote, arrived) == 80);
static_assert(offsetof(SbMessageNote, arrived_wall) == 88);
static_assert(offsetof(SbMessageNote, data_id) == 96);
static_assert(offsetof(SbMessageNote, byte_count) == 104);
static_assert(offsetof(SbMessageNote, has_stamp) == 108);
static_assert(offsetof(SbMessageNote, stamp) == 112);
static_assert(offsetof(SbMessageNote, reserved_122) == 122);

namespace sb_engine {

thread_local Receiver *t_window_of = nullptr;
thread_local Receiver *t_consumer_of = nullptr;

}  // namespace sb_engine

using namespace sb_engine;

namespace {

constexpr const char *kDefaultClass = RECEIVER_CLASS_NAME;
constexpr const char *kDefaultTitle = "Tolvane receiver";
constexpr int32_t kIndexBits = 4;     // a handle: generation << 4 | slot + 1
constexpr uint32_t kMostGeneration = 0x07FFFFFF;

enum SlotState { kFree, kOpening, kOpen, kClosing };

struct Slot {
    uint32_t generation = 1;
    SlotState state = kFree;
    Receiver *receiver = nullptr;
};

// The module's state: the table of receivers.
struct CallbackState {
    std::mutex lock;
    std::condition_variable changed;  // a receiver ended or a slot was given back
    Slot slots[SB_MAX_RECEIVERS];
};

CallbackState g_callback;

SbReceiverId sb_callback__id(int32_t index, uint32_t generation)
{
    return static_cast<SbReceiverId>((generation << kIndexBits) | static_cast<uint32_t>(index + 1));
}

// The slot a handle names and the generation it was given in; false for a
// value no handle ever had the form of.
bool sb_callback__decode(SbReceiverId id, int32_t *index, uint32_t *generation)
{
    if (id <= 0) {
        return false;
    }
    *index = (id & ((1 << kIndexBits) - 1)) - 1;
    *generation = static_cast<uint32_t>(id) >> kIndexBits;
    return *index >= 0 && *index < SB_MAX_RECEIVERS && *generation >= 1;
}

}  // namespace

namespace sb_engine {

void sb_engine_free(Receiver *receiver)
{
    if (receiver == nullptr) {
        return;
    }
    SB_Destroy(&receiver->buffer);
    delete[] receiver->interleaved;
    if (receiver->consumer_wake != nullptr) {
        CloseHandle(receiver->consumer_wake);
    }
    delete receiver;
}

// Gives the slot back; the receiver itself is freed after this by the caller.
void sb_engine_release(int32_t index)
{
    std::lock_guard<std::mutex> hold(g_callback.lock);
    Slot &slot = g_callback.slots[index];
    slot.state = kFree;
    slot.receiver = nullptr;
    slot.generation = slot.generation >= kMostGeneration ? 1 : slot.generation + 1;
    g_callback.changed.notify_all();
}

void sb_engine_mark_done(Receiver *receiver, bool window)
{
    std::lock_guard<std::mutex> hold(g_callback.lock);
    (window ? receiver->window_done : receiver->consumer_done) = true;
    g_callback.changed.notify_all();
}

}  // namespace sb_engine

namespace {

// ---- Opening ---------------------------------------------------------------------

bool sb_callback__copy_name(const char *given, const char *fallback, char (&out)[kNameBytes], bool may_be_empty)
{
    const char *name = given != nullptr ? given : fallback;
    size_t length = 0;
    while (length < kNameBytes && name[length] != '\0') {
        ++length;
    }
    if (length >= kNameBytes || (length == 0 && !may_be_empty)) {
        return false;
    }
    std::memcpy(out, name, length + 1);
    return true;
}

// The output's part of the bounded delay: a notes record of the first
// version has none.
double sb_callback__output_ms(const SbReceiverNotes *notes)
{
    return notes != nullptr && notes->struct_bytes == static_cast<int32_t>(sizeof(SbReceiverNotes))
               ? static_cast<double>(notes->output_ms)
               : 0.0;
}

int32_t sb_callback__check(const SbReceiverOptions &options, const SbReceiverNotes *notes)
{
    // A notes record of the first version ends before on_idle.
    if (options.struct_bytes != static_cast<int32_t>(sizeof(SbReceiverOptions)) ||
        (notes != nullptr && notes->struct_bytes != static_cast<int32_t>(sizeof(SbReceiverNotes)) &&
         notes->struct_bytes != static_cast<int32_t>(offsetof(SbReceiverNotes, on_idle)))) {
        return SB_RECEIVER_ERR_VERSION;
    }
    if (notes != nullptr && (notes->idle_ms < 0 || notes->idle_ms > 1000)) {
        return SB_RECEIVER_ERR_ARGUMENT;
    }
    if (notes != nullptr && notes->struct_bytes == static_cast<int32_t>(sizeof(SbReceiverNotes)) &&
        notes->output_ms < 0) {
        return SB_RECEIVER_ERR_ARGUMENT;
    }
    if (options.pace < SB_PACE_REALTIME || options.pace > SB_PACE_NONE || !sb_engine_usable_rate(options.sample_rate) ||
        options.channels < 1 || options.channels > SB_MAX_CHANNELS || options.frames_per_callback < 1 ||
        options.frames_per_callback > SB_MAX_FRAMES_PER_CALLBACK || (options.show_window != 0 && options.show_window != 1) ||
        options.latency_ms < 0 || options.on_frames == nullptr) {
        return SB_RECEIVER_ERR_ARGUMENT;
    }
    // The device pace waits for a whole period, which a bounded delay must
    // let the ring hold, or no call would ever come.
    if (options.pace == SB_PACE_DEVICE && options.latency_ms > 0 &&
        options.frames_per_callback >
            sb_latency_held(options.latency_ms, sb_callback__output_ms(notes), options.sample_rate).frames) {
        return SB_RECEIVER_ERR_ARGUMENT;
    }
    return SB_RECEIVER_OK;
}

Receiver *sb_callback__make(const SbReceiverOptions &options, const SbReceiverNotes *notes, int32_t *result)
{
    auto *receiver = new (std::nothrow) Receiver;
    if (receiver == nullptr) {
        *result = SB_RECEIVER_ERR_NO_MEMORY;
        return nullptr;
    }
    receiver->options = options;
    if (notes != nullptr) {
        std::memcpy(&receiver->noting, notes, static_cast<size_t>(notes->struct_bytes));  // the rest stays null
    }
    receiver->latency.asked_ms = options.latency_ms;
    receiver->latency.output_ms = receiver->noting.output_ms;
    receiver->latency_told = receiver->latency;
    if (!sb_callback__copy_name(options.window_class, kDefaultClass, receiver->window_class, false) ||
        !sb_callback__copy_name(options.window_title, kDefaultTitle, receiver->window_title, true)) {
        *result = SB_RECEIVER_ERR_ARGUMENT;
        sb_engine_free(receiver);
        return nullptr;
    }
    const auto frames = static_cast<size_t>(options.frames_per_callback);
    const bool made = SB_Create(&receiver->buffer, options.sample_rate, options.channels) == 1;
    receiver->interleaved = new (std::nothrow) float[frames * SB_MAX_CHANNELS];
    receiver->consumer_wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!made || receiver->interleaved == nullptr || receiver->consumer_wake == nullptr) {
        *result = SB_RECEIVER_ERR_NO_MEMORY;
        sb_engine_free(receiver);
        return nullptr;
    }
    *result = SB_RECEIVER_OK;
    return receiver;
}

// Starts the window's thread and waits for its window; the result.
int32_t sb_callback__start(Receiver *receiver)
{
    receiver->window_thread = CreateThread(nullptr, 0, sb_engine_window_main, receiver, 0, nullptr);
    if (receiver->window_thread == nullptr) {
        return SB_RECEIVER_ERR_THREAD;
    }
    int32_t result = SB_RECEIVER_OK;
    {
        std::unique_lock<std::mutex> hold(receiver->lock);
        receiver->wake.wait(hold, [receiver] { return receiver->open_done; });
        result = receiver->open_result;
    }
    if (result == SB_RECEIVER_OK) {
        receiver->consumer_thread = CreateThread(nullptr, 0, sb_engine_consumer_main, receiver, 0, nullptr);
        if (receiver->consumer_thread == nullptr) {
            result = SB_RECEIVER_ERR_THREAD;
            sb_engine_request_stop(receiver);
        }
    }
    if (result != SB_RECEIVER_OK) {
        sb_engine_join(&receiver->window_thread);
        return result;
    }
    {
        std::lock_guard<std::mutex> hold(receiver->lock);
        receiver->consumer_go = true;
    }
    receiver->wake.notify_all();
    return result;
}

// The open receiver a handle names, with the table's lock held by `hold`;
// null when it names none.
Receiver *sb_callback__find(SbReceiverId id, int32_t *index, uint32_t *generation)
{
    if (!sb_callback__decode(id, index, generation)) {
        return nullptr;
    }
    const Slot &slot = g_callback.slots[*index];
    if (slot.generation != *generation || (slot.state != kOpen && slot.state != kClosing)) {
        return nullptr;
    }
    return slot.receiver;
}

// A record of what the receiver `id` names, zeroed and filled by `fill`
// under the table's lock: SB_RECEIVER_OK, or the error for no record or no
// open receiver.
template <typename Record, typename Fill>
int32_t sb_callback__tell(SbReceiverId id, Record *record, Fill fill)
{
    if (record == nullptr) {
        return SB_RECEIVER_ERR_ARGUMENT;
    }
    int32_t index = -1;
    uint32_t generation = 0;
    std::lock_guard<std::mutex> hold(g_callback.lock);
    Receiver *receiver = sb_callback__find(id, &index, &generation);
    if (receiver == nullptr) {
        return SB_RECEIVER_ERR_HANDLE;
    }
    *record = Record{};
    fill(*receiver, record);
    return SB_RECEIVER_OK;
}

}  // namespace

extern "C" {

void SB_CDECL SB_InitReceiverOptions(SbReceiverOptions *options)
{
    if (options == nullptr) {
        return;
    }
    *options = SbReceiverOptions{};
    options->struct_bytes = static_cast<int32_t>(sizeof(SbReceiverOptions));
    options->pace = SB_PACE_REALTIME;
    options->sample_rate = 22050.0;
    options->channels = 2;
    options->frames_per_callback = 1024;
}

void SB_CDECL SB_InitReceiverNotes(SbReceiverNotes *notes)
{
    if (notes == nullptr) {
        return;
    }
    *notes = SbReceiverNotes{};
    notes->struct_bytes = static_cast<int32_t>(sizeof(SbReceiverNotes));
}

int32_t SB_CDECL SB_OpenReceiver(const SbReceiverOptions *options, SbReceiverId *receiver_id)
{
    return SB_OpenReceiverWithNotes(options, nullptr, receiver_id);
}

int32_t SB_CDECL SB_OpenReceiverWithNotes(const SbReceiverOptions *options, const SbReceiverNotes *notes,
                                          SbReceiverId *receiver_id)
{
    if (receiver_id == nullptr) {
        return SB_RECEIVER_ERR_ARGUMENT;
    }
    *receiver_id = 0;
    if (options == nullptr) {
        return SB_RECEIVER_ERR_ARGUMENT;
    }
    int32_t result = sb_callback__check(*options, notes);
    if (result != SB_RECEIVER_OK) {
        return result;
    }
    int32_t index = -1;
    uint32_t generation = 0;
    {
        std::unique_lock<std::mutex> hold(g_callback.lock);
        UTL_Init();  // once per process; under the lock, as it must not run twice at once
        // A receiver of this class that is being closed (from its callback,
        // say) still holds the class until it is freed: wait for that, unless
        // this is that receiver's own callback.
        const char *wanted = options->window_class != nullptr ? options->window_class : kDefaultClass;
        g_callback.changed.wait(hold, [wanted] {
            for (const Slot &slot : g_callback.slots) {
                if (slot.state == kClosing && slot.receiver != nullptr && slot.receiver != t_consumer_of &&
                    std::strncmp(slot.receiver->window_class, wanted, kNameBytes) == 0) {
                    return false;
                }
            }
            return true;
        });
        for (int32_t i = 0; i < SB_MAX_RECEIVERS && index < 0; ++i) {
            if (g_callback.slots[i].state == kFree) {
                index = i;
                g_callback.slots[i].state = kOpening;
                generation = g_callback.slots[i].generation;
            }
        }
    }
    if (index < 0) {
        return SB_RECEIVER_ERR_TOO_MANY;
    }
    Receiver *receiver = sb_callback__make(*options, notes, &result);
    if (receiver == nullptr) {
        sb_engine_release(index);
        return result;
    }
    receiver->index = index;
    // The handle is the caller's, and names an open receiver, before either
    // thread runs: a callback (or the message hook) may read it from the
    // first call on.
    {
        std::lock_guard<std::mutex> hold(g_callback.lock);
        g_callback.slots[index].state = kOpen;
        g_callback.slots[index].receiver = receiver;
        *receiver_id = sb_callback__id(index, generation);
    }
    result = sb_callback__start(receiver);
    if (result != SB_RECEIVER_OK) {
        {
            std::lock_guard<std::mutex> hold(g_callback.lock);
            g_callback.slots[index].state = kClosing;
            *receiver_id = 0;
        }
        sb_engine_release(index);
        sb_engine_free(receiver);
        return result;
    }
    return SB_RECEIVER_OK;
}

int32_t SB_CDECL SB_CloseReceiver(SbReceiverId id)
{
    int32_t index = -1;
    uint32_t generation = 0;
    Receiver *receiver = nullptr;
    {
        std::unique_lock<std::mutex> hold(g_callback.lock);
        receiver = sb_callback__find(id, &index, &generation);
        if (receiver == nullptr) {
            return SB_RECEIVER_ERR_HANDLE;
        }
        Slot &slot = g_callback.slots[index];
        if (slot.state == kClosing) {
            // Another close is under way: from the receiver's own callback
            // there is nothing to wait for; elsewhere, wait for its end.
            if (t_consumer_of != receiver) {
                g_callback.changed.wait(hold, [&slot, generation] { return slot.generation != generation; });
            }
            return SB_RECEIVER_OK;
        }
        slot.state = kClosing;
    }
    if (t_consumer_of == receiver) {
        {
            std::lock_guard<std::mutex> hold(receiver->lock);
            receiver->free_when_done = true;
        }
        sb_engine_request_stop(receiver);
        return SB_RECEIVER_OK;
    }
    sb_engine_request_stop(receiver);
    sb_engine_join(&receiver->window_thread);
    sb_engine_join(&receiver->consumer_thread);
    sb_engine_release(index);
    sb_engine_free(receiver);
    return SB_RECEIVER_OK;
}

int32_t SB_CDECL SB_WaitReceiver(SbReceiverId id, int32_t timeout_ms)
{
    int32_t index = -1;
    uint32_t generation = 0;
    if (!sb_callback__decode(id, &index, &generation)) {
        return SB_RECEIVER_ERR_HANDLE;
    }
    std::unique_lock<std::mutex> hold(g_callback.lock);
    const Slot &slot = g_callback.slots[index];
    // A receiver being closed has ended once it is freed.
    const auto ended = [&slot, generation] {
        return slot.generation != generation || (slot.state == kOpen && slot.receiver != nullptr &&
                                                 slot.receiver->window_done && slot.receiver->consumer_done);
    };
    if (generation > slot.generation || (generation == slot.generation && slot.state != kOpen &&
                                          slot.state != kClosing)) {
        return SB_RECEIVER_ERR_HANDLE;  // never given out
    }
    if (ended()) {
        return 1;
    }
    if (t_consumer_of == slot.receiver || t_window_of == slot.receiver || timeout_ms == 0) {
        return 0;  // it cannot end while this thread waits in it
    }
    if (timeout_ms < 0) {
        g_callback.changed.wait(hold, ended);
        return 1;
    }
    return g_callback.changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), ended) ? 1 : 0;
}

int32_t SB_CDECL SB_StopReceiver(SbReceiverId id)
{
    int32_t index = -1;
    uint32_t generation = 0;
    std::unique_lock<std::mutex> hold(g_callback.lock);
    Receiver *receiver = sb_callback__find(id, &index, &generation);
    if (receiver == nullptr) {
        return SB_RECEIVER_ERR_HANDLE;
    }
    sb_engine_request_stop(receiver);  // the receiver's lock within the table's, as elsewhere
    if (t_consumer_of == receiver || t_window_of == receiver) {
        return SB_RECEIVER_OK;  // it cannot end while this thread is in it
    }
    const Slot &slot = g_callback.slots[index];
    g_callback.changed.wait(hold, [&slot, receiver, generation] {
        return slot.generation != generation || (receiver->window_done && receiver->consumer_done);
    });
    return SB_RECEIVER_OK;
}

int32_t SB_CDECL SB_SetReceiverText(SbReceiverId id, int32_t line, const char *text)
{
    if (line < 0 || line >= SB_RECEIVER_TEXT_LINES || text == nullptr) {
        return SB_RECEIVER_ERR_ARGUMENT;
    }
    int32_t index = -1;
    uint32_t generation = 0;
    std::lock_guard<std::mutex> hold(g_callback.lock);
    Receiver *receiver = sb_callback__find(id, &index, &generation);
    if (receiver == nullptr) {
        return SB_RECEIVER_ERR_HANDLE;
    }
    std::lock_guard<std::mutex> hold_receiver(receiver->lock);
    char *out = receiver->text[line];
    size_t length = 0;
    while (length + 1 < SB_RECEIVER_TEXT_BYTES && text[length] != '\0') {
        out[length] = text[length];
        ++length;
    }
    out[length] = '\0';
    // One message on its way draws every line as it then stands.
    if (!receiver->text_posted && !receiver->window_gone && receiver->window != nullptr) {
        receiver->text_posted = PostMessageA(receiver->window, kDrawText, 0, 0) != 0;
    }
    return SB_RECEIVER_OK;
}

int32_t SB_CDECL SB_GetReceiverFormat(SbReceiverId id, SbReceiverFormat *format)
{
    return sb_callback__tell(id, format, [](const Receiver &receiver, SbReceiverFormat *out) {
        out->sample_rate = sb_load_sample_rate(*receiver.buffer);
        out->channels = sb_load_channels(*receiver.buffer);
        out->bits_per_sample = SB_GetBitsPerSample(receiver.buffer);
    });
}

double SB_CDECL SB_ReceiverClock(void)
{
    return sb_engine_steady_seconds(Clock::now());
}

int32_t SB_CDECL SB_GetReceiverStatus(SbReceiverId id, SbReceiverStatus *status)
{
    return sb_callback__tell(id, status, [](const Receiver &receiver, SbReceiverStatus *out) {
        out->frames_received = sb_load_count(receiver.buffer->write_count);
        out->frames_delivered = receiver.frames_delivered.load(std::memory_order_relaxed);
        out->blocks = receiver.blocks.load(std::memory_order_relaxed);
        out->blocks_refused = receiver.blocks_refused.load(std::memory_order_relaxed);
        out->running = receiver.window_done && receiver.consumer_done ? 0 : 1;
        out->fill_level = SB_FillLevel(receiver.buffer);
    });
}

int32_t SB_CDECL SB_GetReceiverLatency(SbReceiverId id, SbReceiverLatency *latency)
{
    return sb_callback__tell(id, latency, [](Receiver &receiver, SbReceiverLatency *out) {
        std::lock_guard<std::mutex> hold(receiver.lock);
        out->asked_ms = receiver.latency_told.asked_ms;
        out->held_ms = receiver.latency_told.held_ms;
        out->held_rate = receiver.latency_told.held_rate;
        out->raised = receiver.latency_told.raised ? 1 : 0;
        out->cut = receiver.latency_told.cut ? 1 : 0;
    });
}

const char *SB_CDECL SB_ReceiverErrorText(int32_t code)
{
    switch (code) {
    case SB_RECEIVER_OK:
        return "done";
    case SB_RECEIVER_STOP:
        return "the callback asked the receiver to stop";
    case SB_RECEIVER_ERR_ARGUMENT:
        return "an argument is missing or out of range: options and handle given, pace 0 to 3, a sample rate above "
               "0, 1 to 4 channels, 1 to 16384 frames per callback, show_window 0 or 1, latency_ms 0 or more, a frames "
               "callback, a window class of 1 to 255 characters and a title of at most 255, idle_ms 0 to 1000, output_ms 0 or more, a text line 0 to 7 and a text; and with the device pace and a "
               "latency_ms, no more frames per callback than that delay holds at the starting rate (a whole period "
               "must fit in the ring, or no call would come)";
    case SB_RECEIVER_ERR_VERSION:
        return "the options record is not of this library's size: fill it with SB_InitReceiverOptions";
    case SB_RECEIVER_ERR_TOO_MANY:
        return "as many receivers as a process may have are open already";
    case SB_RECEIVER_ERR_NO_MEMORY:
        return "no memory for the receiver";
    case SB_RECEIVER_ERR_THREAD:
        return "a thread of the receiver could not be started";
    case SB_RECEIVER_ERR_CLASS:
        return "the window class could not be registered: another receiver of this class runs in this process, or "
               "the platform does not take the name";
    case SB_RECEIVER_ERR_WINDOW:
        return "the receiver's window could not be made";
    case SB_RECEIVER_ERR_HANDLE:
        return "no open receiver has this handle";
    default:
        return "unknown result";
    }
}

}  // extern "C"
