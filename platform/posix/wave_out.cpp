// The waveOut subset of the Win32 layer, played through the sound server's
// client library (libpulse: a PulseAudio server, or PipeWire's pulse server),
// asynchronously. The library is loaded when the first device opens, so the
// programs run where it is absent; a build without its header has no device.
//
// Each device is a stream on a connection of its own, run by the library's
// threaded main loop. When the server asks for frames, the loop's thread
// hands it what is queued, in order, up to what it asked for; a buffer handed
// over whole is WHDR_DONE, and an event given with CALLBACK_EVENT is set. So
// the queue drains at the device's pace with no thread of ours, and the
// loop's thread wakes only for the server.
//
// The caller's waveOutWrite, waveOutPause and waveOutRestart never take the
// main loop's lock: they take the device's own lock, which the loop's thread
// holds only for a pass over the queue, and wake the loop (an eventfd it
// watches) when the server asked for more than was queued. The open, the
// reset and the close take the main loop's lock, which the loop's thread
// holds only while it runs callbacks (never while it waits on the server),
// and wait on the server only up to a deadline.
#include "platform/win32.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#if defined(TOLVANE_SOUND_SERVER)
#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace {

bool wave_out__format_usable(const WAVEFORMATEX &format)
{
    const bool float32 = format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT && format.wBitsPerSample == 32;
    const bool int16 = format.wFormatTag == WAVE_FORMAT_PCM && format.wBitsPerSample == 16;
    return (float32 || int16) && format.nChannels >= 1 && format.nChannels <= 8 && format.nSamplesPerSec >= 1 &&
           format.nSamplesPerSec <= 384000 && format.nBlockAlign == format.nChannels * format.wBitsPerSample / 8;
}

}  // namespace

#if defined(TOLVANE_SOUND_SERVER)

namespace {

// What the server holds of a stream: enough to ride out a late writer on a
// busy machine, little enough not to be heard as delay.
constexpr uint32_t kServerBufferMs = PLATFORM_WAVEOUT_HOLD_MS;
constexpr uint32_t kServerRequestMs = 10;
// How long a close waits for the server to play out what it holds (the
// server's buffer and its sink's, tens of milliseconds) before it drops it:
// a stopped server is not waited for.
constexpr auto kDrainDeadline = std::chrono::seconds(2);

DWORD wave_out__flags(const WAVEHDR *header)
{
    return __atomic_load_n(&header->dwFlags, __ATOMIC_ACQUIRE);
}

// The caller may poll the flags from another thread: every change is one
// atomic store, after what it tells of.
void wave_out__set_flags(WAVEHDR *header, DWORD flags)
{
    __atomic_store_n(&header->dwFlags, flags, __ATOMIC_RELEASE);
}

#define WAVE_OUT__FUNCTIONS(X)                                                                                      \
    X(pa_threaded_mainloop_new) X(pa_threaded_mainloop_free) X(pa_threaded_mainloop_start)                          \
    X(pa_threaded_mainloop_stop) X(pa_threaded_mainloop_lock) X(pa_threaded_mainloop_unlock)                        \
    X(pa_threaded_mainloop_wait) X(pa_threaded_mainloop_signal) X(pa_threaded_mainloop_get_api) X(pa_context_new)   \
    X(pa_context_unref) X(pa_context_connect) X(pa_context_disconnect) X(pa_context_get_state)                      \
    X(pa_context_set_state_callback) X(pa_stream_new) X(pa_stream_unref) X(pa_stream_connect_playback)             \
    X(pa_stream_disconnect) X(pa_stream_get_state) X(pa_stream_set_state_callback) X(pa_stream_set_write_callback) \
    X(pa_stream_writable_size) X(pa_stream_write) X(pa_stream_flush) X(pa_stream_drain) X(pa_operation_unref)

struct Client {
    bool loaded = false;
#define WAVE_OUT__MEMBER(name) decltype(&::name) name = nullptr;
    WAVE_OUT__FUNCTIONS(WAVE_OUT__MEMBER)
#undef WAVE_OUT__MEMBER
};

// Loaded once, kept for the life of the process.
const Client &wave_out__client()
{
    static const Client client = [] {
        Client c;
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

}  // namespace

struct HWAVEOUT__ {
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    pa_stream *stream = nullptr;
    int wake_fd = -1;                   // written to wake the loop's thread for frames queued
    pa_io_event *wake_watch = nullptr;  // the loop's watch of wake_fd
    size_t frame_bytes = 0;
    HANDLE done_event = nullptr;  // CALLBACK_EVENT's, the caller's own
    // What follows is under `lock`. The loop's thread takes it inside the
    // main loop's lock, and nothing takes the main loop's lock while holding it.
    std::mutex lock;
    std::condition_variable settled;  // the drain finished, or the stream failed
    std::deque<WAVEHDR *> queue;
    size_t front_written = 0;  // bytes of the queue's first buffer already with the server
    bool paused = false;
    bool wanting = false;  // the server asked for more than was queued
    bool woken = false;    // wake_fd written and not yet read
    bool broken = false;   // the stream failed: the server has gone
    bool drained = false;
};

namespace {

// The caller's notice that a buffer came back (or the device opened or closed).
void wave_out__notify(HWAVEOUT device)
{
    if (device->done_event != nullptr) {
        SetEvent(device->done_event);
    }
}

// Every queued buffer back, done; under the device's lock.
void wave_out__return_queued(HWAVEOUT device)
{
    for (WAVEHDR *header : device->queue) {
        wave_out__set_flags(header, (wave_out__flags(header) & ~WHDR_INQUEUE) | WHDR_DONE);
    }
    if (!device->queue.empty()) {
        wave_out__notify(device);
    }
    device->queue.clear();
    device->front_written = 0;
}

// On the loop's thread: hands the server what is queued, up to what it
// asked for. Whole frames only: the server takes nothing else.
void wave_out__fill(HWAVEOUT device)
{
    const Client &client = wave_out__client();
    size_t room = client.pa_stream_writable_size(device->stream);
    std::lock_guard<std::mutex> hold(device->lock);
    if (room == static_cast<size_t>(-1) || device->broken) {
        return;
    }
    room -= room % device->frame_bytes;
    bool returned = false;
    while (room > 0 && !device->paused && !device->queue.empty()) {
        WAVEHDR *header = device->queue.front();
        const size_t bytes = header->dwBufferLength - header->dwBufferLength % device->frame_bytes;
        const size_t count = std::min(bytes - device->front_written, room);
        if (count > 0 && client.pa_stream_write(device->stream, header->lpData + device->front_written, count,
                                                nullptr, 0, PA_SEEK_RELATIVE) != 0) {
            device->broken = true;
            wave_out__return_queued(device);
            device->settled.notify_all();
            return;
        }
        room -= count;
        device->front_written += count;
        if (device->front_written == bytes) {
            device->queue.pop_front();
            device->front_written = 0;
            wave_out__set_flags(header, (wave_out__flags(header) & ~WHDR_INQUEUE) | WHDR_DONE);
            returned = true;
        }
    }
    device->wanting = room > 0;
    if (returned) {
        wave_out__notify(device);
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

// Under the device's lock: wakes the loop's thread if the server waits for frames.
void wave_out__wake(HWAVEOUT device)
{
    if (!device->wanting || device->woken || device->paused || device->queue.empty()) {
        return;
    }
    const uint64_t one = 1;
    if (write(device->wake_fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
        device->woken = true;
    }
}

void wave_out__on_stream_state(pa_stream *stream, void *opaque)
{
    auto *device = static_cast<HWAVEOUT>(opaque);
    const pa_stream_state_t state = wave_out__client().pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        std::lock_guard<std::mutex> hold(device->lock);
        device->broken = true;
        wave_out__return_queued(device);
        device->settled.notify_all();
    }
    wave_out__client().pa_threaded_mainloop_signal(device->loop, 0);
}

void wave_out__on_context_state(pa_context *, void *opaque)
{
    wave_out__client().pa_threaded_mainloop_signal(static_cast<HWAVEOUT>(opaque)->loop, 0);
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
    const Client &client = wave_out__client();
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
    const Client &client = wave_out__client();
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

extern "C" {

MMRESULT WINAPI waveOutOpen(LPHWAVEOUT device, UINT device_id, LPCWAVEFORMATEX format, DWORD_PTR callback, DWORD_PTR,
                            DWORD flags)
{
    if (device == nullptr || format == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    *device = nullptr;
    if (flags != CALLBACK_NULL && flags != CALLBACK_EVENT) {
        return MMSYSERR_NOTSUPPORTED;
    }
    if (flags == CALLBACK_EVENT && callback == 0) {
        return MMSYSERR_INVALPARAM;
    }
    if (device_id != WAVE_MAPPER && device_id != 0) {
        return MMSYSERR_BADDEVICEID;
    }
    if (!wave_out__format_usable(*format)) {
        return WAVERR_BADFORMAT;
    }
    const Client &client = wave_out__client();
    if (!client.loaded) {
        return MMSYSERR_NODRIVER;
    }
    auto *opened = new (std::nothrow) HWAVEOUT__;
    if (opened == nullptr) {
        return MMSYSERR_NOMEM;
    }
    opened->frame_bytes = format->nBlockAlign;
    opened->done_event = flags == CALLBACK_EVENT ? reinterpret_cast<HANDLE>(callback) : nullptr;
    opened->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    opened->loop = opened->wake_fd >= 0 ? client.pa_threaded_mainloop_new() : nullptr;
    if (opened->loop == nullptr) {
        wave_out__free(opened);
        return MMSYSERR_NOMEM;
    }
    pa_mainloop_api *api = client.pa_threaded_mainloop_get_api(opened->loop);
    opened->context = client.pa_context_new(api, program_invocation_short_name);
    if (opened->context == nullptr) {
        wave_out__free(opened);
        return MMSYSERR_NOMEM;
    }
    client.pa_context_set_state_callback(opened->context, wave_out__on_context_state, opened);
    opened->wake_watch = api->io_new(api, opened->wake_fd, PA_IO_EVENT_INPUT, wave_out__on_woken, opened);
    bool connected = opened->wake_watch != nullptr &&
                     client.pa_context_connect(opened->context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) == 0;
    client.pa_threaded_mainloop_lock(opened->loop);
    connected = connected && client.pa_threaded_mainloop_start(opened->loop) == 0 && wave_out__connect(opened, *format);
    client.pa_threaded_mainloop_unlock(opened->loop);
    if (!connected) {
        wave_out__free(opened);
        return MMSYSERR_BADDEVICEID;  // no server, or it refused the stream
    }
    *device = opened;
    wave_out__notify(opened);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT header_size)
{
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (header == nullptr || header_size < sizeof(WAVEHDR) || header->lpData == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    const DWORD flags = wave_out__flags(header);
    if ((flags & WHDR_INQUEUE) != 0) {
        return WAVERR_STILLPLAYING;
    }
    wave_out__set_flags(header, flags | WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutUnprepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT header_size)
{
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (header == nullptr || header_size < sizeof(WAVEHDR)) {
        return MMSYSERR_INVALPARAM;
    }
    const DWORD flags = wave_out__flags(header);
    if ((flags & WHDR_INQUEUE) != 0) {
        return WAVERR_STILLPLAYING;
    }
    wave_out__set_flags(header, flags & ~WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT header_size)
{
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (header == nullptr || header_size < sizeof(WAVEHDR)) {
        return MMSYSERR_INVALPARAM;
    }
    std::lock_guard<std::mutex> hold(device->lock);
    const DWORD flags = wave_out__flags(header);
    if ((flags & WHDR_PREPARED) == 0) {
        return WAVERR_UNPREPARED;
    }
    if ((flags & WHDR_INQUEUE) != 0) {
        return WAVERR_STILLPLAYING;
    }
    if (device->broken) {
        return MMSYSERR_ERROR;
    }
    wave_out__set_flags(header, (flags & ~WHDR_DONE) | WHDR_INQUEUE);
    device->queue.push_back(header);
    wave_out__wake(device);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutPause(HWAVEOUT device)
{
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::lock_guard<std::mutex> hold(device->lock);
    device->paused = true;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutRestart(HWAVEOUT device)
{
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::lock_guard<std::mutex> hold(device->lock);
    device->paused = false;
    wave_out__wake(device);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutReset(HWAVEOUT device)
{
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    const Client &client = wave_out__client();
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
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutClose(HWAVEOUT device)
{
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    {
        std::lock_guard<std::mutex> hold(device->lock);
        if (!device->queue.empty()) {
            return WAVERR_STILLPLAYING;
        }
    }
    // What the server holds is played, not dropped, unless it takes too long.
    const Client &client = wave_out__client();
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
    const HANDLE done_event = device->done_event;
    wave_out__free(device);
    if (done_event != nullptr) {
        SetEvent(done_event);
    }
    return MMSYSERR_NOERROR;
}

}  // extern "C"

#else  // no sound server's client library at build time: no device

extern "C" {

MMRESULT WINAPI waveOutOpen(LPHWAVEOUT device, UINT, LPCWAVEFORMATEX format, DWORD_PTR, DWORD_PTR, DWORD)
{
    if (device == nullptr || format == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    *device = nullptr;
    return wave_out__format_usable(*format) ? MMSYSERR_NODRIVER : WAVERR_BADFORMAT;
}

MMRESULT WINAPI waveOutPrepareHeader(HWAVEOUT, LPWAVEHDR, UINT)
{
    return MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI waveOutUnprepareHeader(HWAVEOUT, LPWAVEHDR, UINT)
{
    return MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI waveOutWrite(HWAVEOUT, LPWAVEHDR, UINT)
{
    return MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI waveOutPause(HWAVEOUT)
{
    return MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI waveOutRestart(HWAVEOUT)
{
    return MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI waveOutReset(HWAVEOUT)
{
    return MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI waveOutClose(HWAVEOUT)
{
    return MMSYSERR_INVALHANDLE;
}

}  // extern "C"

#endif
