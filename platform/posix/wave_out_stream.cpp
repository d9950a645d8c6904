// The device's stream on the sound server's client library (libpulse),
// asynchronously: the stream and its connection are run by the library's
// threaded main loop, whose thread hands the server what is queued when the
// server asks for it (see wave_out.cpp for what the calls promise). Frames
// queued between the server's requests wait for the next one while the
// server holds enough to play on till then, so that they cost the loop's
// thread no wake-up of their own; the loop is woken for them (an eventfd it
// watches) only when the server runs lower.
//
// Locking: the loop's thread runs every callback here with the main loop's
// lock held, and takes the device's lock inside it; nothing takes the main
// loop's lock while holding the device's. The caller's waveOutWrite,
// waveOutPause and waveOutRestart take only the device's lock, held by the
// loop's thread only for a pass over the queue; the open, the reset and the
// close take the main loop's lock, which the loop's thread holds only while
// it runs callbacks, never while it waits on the server.

#include "platform/posix/wave_out_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <dlfcn.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// What the server holds of a stream: enough to ride out a late writer on a
// busy machine, little enough not to be heard as delay.
constexpr uint32_t kServerBufferMs = PLATFORM_WAVEOUT_HOLD_MS;
constexpr uint32_t kServerRequestMs = 10;
// How long a close waits for the server to play out what it holds (the
// server's buffer and its sink's, tens of milliseconds) before it drops it:
// a stopped server is not waited for.
constexpr auto kDrainDeadline = std::chrono::seconds(2);

}  // namespace

namespace layer {

// Loaded once, kept for the life of the process.
const WaveOutClient &WaveOutLibrary()
{
    static const WaveOutClient client = [] {
        WaveOutClient c;
        void *library = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return c;
        }
        c.loaded = true;
#define WAVE_OUT__LOAD(name)                                                   \
    c.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
    c.loaded = c.loaded && c.name != nullptr;
        WAVE_OUT__FUNCTIONS(WAVE_OUT__LOAD)
#undef WAVE_OUT__LOAD
        return c;
    }();
    return client;
}

}  // namespace layer

using namespace layer;

namespace {

// Every queued buffer back, done; under the device's lock.
void wave_out__return_queued(HWAVEOUT device)
{
    for (WAVEHDR *header : device->queue) {
        WaveOutSetFlags(header, (WaveOutFlags(header) & ~WHDR_INQUEUE) | WHDR_DONE);
    }
    if (!device->queue.empty()) {
        WaveOutNotify(device);
    }
    device->queue.clear();
    device->front_written = 0;
}

// Bytes queued for the server, in whole frames: the server takes nothing else.
size_t wave_out__queued_bytes(HWAVEOUT device)
{
    size_t bytes = 0;
    for (const WAVEHDR *header : device->queue) {
        bytes += header->dwBufferLength - header->dwBufferLength % device->frame_bytes;
    }
    return bytes - device->front_written;
}

// On the loop's thread: hands the server what is queued, up to what it asked
// for, in one block of the library's pool, whatever the buffers' sizes: the
// server tells of each block it is done with, a message that wakes the loop's
// thread unless it comes with a request, so the fewer blocks the better.
void wave_out__fill(HWAVEOUT device)
{
    const WaveOutClient &client = WaveOutLibrary();
    size_t room = client.pa_stream_writable_size(device->stream);
    std::lock_guard<std::mutex> hold(device->lock);
    if (room == static_cast<size_t>(-1) || device->broken) {
        return;
    }
    room -= room % device->frame_bytes;
    bool returned = false;
    while (room > 0 && !device->paused && !device->queue.empty()) {
        const size_t wanted = std::min(room, wave_out__queued_bytes(device));
        if (wanted == 0) {  // buffers of less than a frame, which come back at once
            for (WAVEHDR *header : device->queue) {
                WaveOutSetFlags(header, (WaveOutFlags(header) & ~WHDR_INQUEUE) | WHDR_DONE);
            }
            device->queue.clear();
            device->front_written = 0;
            returned = true;
            break;
        }
        void *block = nullptr;
        size_t size = wanted;
        if (client.pa_stream_begin_write(device->stream, &block, &size) != 0 || block == nullptr) {
            device->broken = true;
            break;
        }
        size = std::min(size, wanted);  // the pool's blocks may be smaller
        size -= size % device->frame_bytes;
        if (size == 0) {
            client.pa_stream_cancel_write(device->stream);
            break;
        }
        for (size_t copied = 0; copied < size;) {
            WAVEHDR *header = device->queue.front();
            const size_t bytes = header->dwBufferLength - header->dwBufferLength % device->frame_bytes;
            const size_t count = std::min(bytes - device->front_written, size - copied);
            std::memcpy(static_cast<char *>(block) + copied, header->lpData + device->front_written, count);
            copied += count;
            device->front_written += count;
            if (device->front_written == bytes) {
                device->queue.pop_front();
                device->front_written = 0;
                WaveOutSetFlags(header, (WaveOutFlags(header) & ~WHDR_INQUEUE) | WHDR_DONE);
                returned = true;
            }
        }
        if (client.pa_stream_write(device->stream, block, size, nullptr, 0, PA_SEEK_RELATIVE) != 0) {
            client.pa_stream_cancel_write(device->stream);
            device->broken = true;
            break;
        }
        room -= size;
    }
    if (device->broken) {
        wave_out__return_queued(device);
        device->settled.notify_all();
    }
    // Frames queued later wait for the server's next request while it holds
    // enough to play on till then (a quarter of a request more than it needs
    // to start playing); they are handed over at once, a wake-up of the loop's
    // thread, only when it runs lower, or has not started.
    const pa_buffer_attr *buffering = client.pa_stream_get_buffer_attr(device->stream);
    device->wanting = room > 0 && (buffering == nullptr || room > buffering->tlength ||
                                   buffering->tlength - room < buffering->prebuf + buffering->minreq / 4);
    if (returned) {
        WaveOutNotify(device);
    }
}

void wave_out__on_request(pa_stream *, size_t, void *device)
{
    wave_out__fill(static_cast<HWAVEOUT>(device));
}

void wave_out__on_woken(pa_mainloop_api *, pa_io_event *, int fd, pa_io_event_flags_t, void *opaque)
{
    auto *device = static_cast<HWAVEOUT>(opaque);
    uint64_t count = 0;
    {
        std::lock_guard<std::mutex> hold(device->lock);
        while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
        device->woken = false;
    }
    wave_out__fill(device);
}

void wave_out__on_stream_state(pa_stream *stream, void *opaque)
{
    auto *device = static_cast<HWAVEOUT>(opaque);
    const pa_stream_state_t state = WaveOutLibrary().pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        std::lock_guard<std::mutex> hold(device->lock);
        device->broken = true;
        wave_out__return_queued(device);
        device->settled.notify_all();
    }
    WaveOutLibrary().pa_threaded_mainloop_signal(device->loop, 0);
}

void wave_out__on_context_state(pa_context *, void *opaque)
{
    WaveOutLibrary().pa_threaded_mainloop_signal(static_cast<HWAVEOUT>(opaque)->loop, 0);
}

void wave_out__on_drained(pa_stream *, int, void *opaque)
{
    auto *device = static_cast<HWAVEOUT>(opaque);
    std::lock_guard<std::mutex> hold(device->lock);
    device->drained = true;
    device->settled.notify_all();
}

// Ends the stream, the connection and the loop's thread, and frees the device.
void wave_out__free(HWAVEOUT device)
{
    const WaveOutClient &client = WaveOutLibrary();
    if (device->loop != nullptr) {
        client.pa_threaded_mainloop_lock(device->loop);
        if (device->stream != nullptr) {
            client.pa_stream_set_write_callback(device->stream, nullptr, nullptr);
            client.pa_stream_set_state_callback(device->stream, nullptr, nullptr);
            client.pa_stream_disconnect(device->stream);
            client.pa_stream_unref(device->stream);
        }
        if (device->context != nullptr) {
            client.pa_context_set_state_callback(device->context, nullptr, nullptr);
            client.pa_context_disconnect(device->context);
            client.pa_context_unref(device->context);
        }
        if (device->wake_watch != nullptr) {
            client.pa_threaded_mainloop_get_api(device->loop)->io_free(device->wake_watch);
        }
        client.pa_threaded_mainloop_unlock(device->loop);
        client.pa_threaded_mainloop_stop(device->loop);
        client.pa_threaded_mainloop_free(device->loop);
    }
    if (device->wake_fd >= 0) {
        close(device->wake_fd);
    }
    delete device;
}

uint32_t wave_out__bytes_of(const WAVEFORMATEX &format, uint32_t milliseconds)
{
    const uint64_t frames = static_cast<uint64_t>(format.nSamplesPerSec) * milliseconds / 1000;
    return static_cast<uint32_t>((frames > 0 ? frames : 1) * format.nBlockAlign);
}

// With the main loop's lock: connects the device's stream, waiting for the
// server as long as the library does (it gives up on a server that does
// not answer). False if there is no server, or it refused the stream.
bool wave_out__connect(HWAVEOUT device, const WAVEFORMATEX &format)
{
    const WaveOutClient &client = WaveOutLibrary();
    for (pa_context_state_t state = client.pa_context_get_state(device->context); state != PA_CONTEXT_READY;
         state = client.pa_context_get_state(device->context)) {
        if (!PA_CONTEXT_IS_GOOD(state)) {
            return false;
        }
        client.pa_threaded_mainloop_wait(device->loop);
    }
    pa_sample_spec spec{};
    spec.format = format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
    spec.rate = format.nSamplesPerSec;
    spec.channels = static_cast<uint8_t>(format.nChannels);
    device->stream = client.pa_stream_new(device->context, "waveOut", &spec, nullptr);
    if (device->stream == nullptr) {
        return false;
    }
    client.pa_stream_set_state_callback(device->stream, wave_out__on_stream_state, device);
    client.pa_stream_set_write_callback(device->stream, wave_out__on_request, device);
    pa_buffer_attr buffering{};
    buffering.maxlength = static_cast<uint32_t>(-1);
    buffering.tlength = wave_out__bytes_of(format, kServerBufferMs);
    buffering.prebuf = static_cast<uint32_t>(-1);  // playing starts once the server holds tlength
    buffering.minreq = wave_out__bytes_of(format, kServerRequestMs);
    buffering.fragsize = static_cast<uint32_t>(-1);
    // No timing updates: nothing here asks for the stream's latency.
    if (client.pa_stream_connect_playback(device->stream, nullptr, &buffering, PA_STREAM_ADJUST_LATENCY, nullptr,
                                          nullptr) != 0) {
        return false;
    }
    for (pa_stream_state_t state = client.pa_stream_get_state(device->stream); state != PA_STREAM_READY;
         state = client.pa_stream_get_state(device->stream)) {
        if (!PA_STREAM_IS_GOOD(state)) {
            return false;
        }
        client.pa_threaded_mainloop_wait(device->loop);
    }
    return true;
}

}  // namespace

namespace layer {

void WaveOutNotify(HWAVEOUT device)
{
    if (device->done_event != nullptr) {
        SetEvent(device->done_event);
    }
}

MMRESULT WaveOutConnect(HWAVEOUT device, const WAVEFORMATEX &format)
{
    const WaveOutClient &client = WaveOutLibrary();
    device->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    device->loop = device->wake_fd >= 0 ? client.pa_threaded_mainloop_new() : nullptr;
    if (device->loop == nullptr) {
        wave_out__free(device);
        return MMSYSERR_NOMEM;
    }
    pa_mainloop_api *api = client.pa_threaded_mainloop_get_api(device->loop);
    device->context = client.pa_context_new(api, program_invocation_short_name);
    if (device->context == nullptr) {
        wave_out__free(device);
        return MMSYSERR_NOMEM;
    }
    client.pa_context_set_state_callback(device->context, wave_out__on_context_state, device);
    device->wake_watch = api->io_new(api, device->wake_fd, PA_IO_EVENT_INPUT, wave_out__on_woken, device);
    bool connected = device->wake_watch != nullptr &&
                     client.pa_context_connect(device->context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) == 0;
    client.pa_threaded_mainloop_lock(device->loop);
    connected = connected && client.pa_threaded_mainloop_start(device->loop) == 0 && wave_out__connect(device, format);
    client.pa_threaded_mainloop_unlock(device->loop);
    if (!connected) {
        wave_out__free(device);
        return MMSYSERR_BADDEVICEID;  // no server, or it refused the stream
    }
    return MMSYSERR_NOERROR;
}

void WaveOutWake(HWAVEOUT device)
{
    if (!device->wanting || device->woken || device->paused || device->queue.empty()) {
        return;
    }
    const uint64_t one = 1;
    if (write(device->wake_fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
        device->woken = true;
    }
}

void WaveOutFlush(HWAVEOUT device)
{
    const WaveOutClient &client = WaveOutLibrary();
    client.pa_threaded_mainloop_lock(device->loop);
    bool broken = false;
    {
        std::lock_guard<std::mutex> hold(device->lock);
        wave_out__return_queued(device);
        broken = device->broken;
    }
    // What the server holds is dropped. Not waited for: what is written
    // after it reaches the server after it.
    pa_operation *flushing = broken ? nullptr : client.pa_stream_flush(device->stream, nullptr, nullptr);
    if (flushing != nullptr) {
        client.pa_operation_unref(flushing);
    }
    client.pa_threaded_mainloop_unlock(device->loop);
}

void WaveOutDrainAndFree(HWAVEOUT device)
{
    // What the server holds is played, not dropped, unless it takes too long.
    const WaveOutClient &client = WaveOutLibrary();
    client.pa_threaded_mainloop_lock(device->loop);
    pa_operation *draining = nullptr;
    {
        std::lock_guard<std::mutex> hold(device->lock);
        if (!device->broken) {
            draining = client.pa_stream_drain(device->stream, wave_out__on_drained, device);
        }
    }
    if (draining != nullptr) {
        client.pa_operation_unref(draining);
    }
    client.pa_threaded_mainloop_unlock(device->loop);
    if (draining != nullptr) {
        std::unique_lock<std::mutex> hold(device->lock);
        device->settled.wait_for(hold, kDrainDeadline, [device] { return device->drained || device->broken; });
    }
    wave_out__free(device);
}

}  // namespace layer
