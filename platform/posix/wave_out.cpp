// The waveOut subset of the Win32 layer, played through the sound server's
// simple client library (libpulse-simple: a PulseAudio server, or PipeWire's
// pulse server). The library is loaded when the first device opens, so the
// programs run where it is absent; a build without its header has no device.
//
// Each device has a writer thread that hands the queued buffers to the server
// in order. The library's write blocks while the server's buffer is full, so
// the queue drains at the device's pace, and WHDR_DONE with it; an event
// given with CALLBACK_EVENT is set after each WHDR_DONE.

#include "platform/win32.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#if defined(TOLVANE_SOUND_SERVER)
#include <dlfcn.h>
#include <pulse/simple.h>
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

struct SimpleClient {
    bool loaded = false;
    decltype(&pa_simple_new) open = nullptr;
    decltype(&pa_simple_write) write = nullptr;
    decltype(&pa_simple_drain) drain = nullptr;
    decltype(&pa_simple_flush) flush = nullptr;
    decltype(&pa_simple_free) close = nullptr;
};

// Loaded once, kept for the life of the process.
const SimpleClient &wave_out__client()
{
    static const SimpleClient client = [] {
        SimpleClient c;
        void *library = dlopen("libpulse-simple.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return c;
        }
        c.open = reinterpret_cast<decltype(&pa_simple_new)>(dlsym(library, "pa_simple_new"));
        c.write = reinterpret_cast<decltype(&pa_simple_write)>(dlsym(library, "pa_simple_write"));
        c.drain = reinterpret_cast<decltype(&pa_simple_drain)>(dlsym(library, "pa_simple_drain"));
        c.flush = reinterpret_cast<decltype(&pa_simple_flush)>(dlsym(library, "pa_simple_flush"));
        c.close = reinterpret_cast<decltype(&pa_simple_free)>(dlsym(library, "pa_simple_free"));
        c.loaded = c.open != nullptr && c.write != nullptr && c.drain != nullptr && c.flush != nullptr &&
                   c.close != nullptr;
        return c;
    }();
    return client;
}

}  // namespace

struct HWAVEOUT__ {
    pa_simple *stream = nullptr;
    size_t frame_bytes = 0;
    HANDLE done_event = nullptr;  // CALLBACK_EVENT's, the caller's own
    std::mutex lock;
    std::condition_variable work;     // a buffer was queued, or the device closes
    std::condition_variable settled;  // the writer finished a buffer
    std::deque<WAVEHDR *> queue;
    WAVEHDR *writing = nullptr;
    bool closing = false;
    bool paused = false;
    bool broken = false;  // a write failed: the server has gone
    std::thread writer;
};

namespace {

// The caller's notice that a buffer came back (or the device opened or closed).
void wave_out__notify(HWAVEOUT device)
{
    if (device->done_event != nullptr) {
        SetEvent(device->done_event);
    }
}

void wave_out__write_queued(HWAVEOUT device)
{
    std::unique_lock<std::mutex> hold(device->lock);
    for (;;) {
        device->work.wait(hold,
                          [device] { return device->closing || (!device->paused && !device->queue.empty()); });
        if (device->queue.empty()) {
            return;
        }
        WAVEHDR *header = device->queue.front();
        device->queue.pop_front();
        device->writing = header;
        const bool broken = device->broken;
        hold.unlock();
        // Whole frames only: the server takes nothing else.
        const size_t bytes = header->dwBufferLength - header->dwBufferLength % device->frame_bytes;
        int error = 0;
        const bool written =
            !broken && (bytes == 0 || wave_out__client().write(device->stream, header->lpData, bytes, &error) == 0);
        hold.lock();
        device->broken = device->broken || !written;
        device->writing = nullptr;
        wave_out__set_flags(header, (wave_out__flags(header) & ~WHDR_INQUEUE) | WHDR_DONE);
        wave_out__notify(device);
        device->settled.notify_all();
    }
}

uint32_t wave_out__bytes_of(const WAVEFORMATEX &format, uint32_t milliseconds)
{
    const uint64_t frames = static_cast<uint64_t>(format.nSamplesPerSec) * milliseconds / 1000;
    return static_cast<uint32_t>((frames > 0 ? frames : 1) * format.nBlockAlign);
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
    const SimpleClient &client = wave_out__client();
    if (!client.loaded) {
        return MMSYSERR_NODRIVER;
    }
    pa_sample_spec spec{};
    spec.format = format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
    spec.rate = format->nSamplesPerSec;
    spec.channels = static_cast<uint8_t>(format->nChannels);
    pa_buffer_attr buffering{};
    buffering.maxlength = static_cast<uint32_t>(-1);
    buffering.tlength = wave_out__bytes_of(*format, kServerBufferMs);
    buffering.prebuf = static_cast<uint32_t>(-1);  // playing starts once the server holds tlength
    buffering.minreq = wave_out__bytes_of(*format, kServerRequestMs);
    buffering.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    pa_simple *stream = client.open(nullptr, program_invocation_short_name, PA_STREAM_PLAYBACK, nullptr, "waveOut",
                                    &spec, nullptr, &buffering, &error);
    if (stream == nullptr) {
        return MMSYSERR_BADDEVICEID;  // no server, or it refused the stream
    }
    auto *opened = new (std::nothrow) HWAVEOUT__;
    if (opened == nullptr) {
        client.close(stream);
        return MMSYSERR_NOMEM;
    }
    opened->stream = stream;
    opened->frame_bytes = format->nBlockAlign;
    opened->done_event = flags == CALLBACK_EVENT ? reinterpret_cast<HANDLE>(callback) : nullptr;
    opened->writer = std::thread(wave_out__write_queued, opened);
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
    device->work.notify_one();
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
    device->work.notify_one();
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutReset(HWAVEOUT device)
{
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::unique_lock<std::mutex> hold(device->lock);
    for (WAVEHDR *header : device->queue) {
        wave_out__set_flags(header, (wave_out__flags(header) & ~WHDR_INQUEUE) | WHDR_DONE);
    }
    if (!device->queue.empty()) {
        wave_out__notify(device);
    }
    device->queue.clear();
    device->settled.wait(hold, [device] { return device->writing == nullptr; });
    const bool broken = device->broken;
    hold.unlock();
    int error = 0;
    if (!broken) {
        wave_out__client().flush(device->stream, &error);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutClose(HWAVEOUT device)
{
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    {
        std::lock_guard<std::mutex> hold(device->lock);
        if (!device->queue.empty() || device->writing != nullptr) {
            return WAVERR_STILLPLAYING;
        }
        device->closing = true;
        device->work.notify_all();
    }
    device->writer.join();
    int error = 0;
    if (!device->broken) {
        wave_out__client().drain(device->stream, &error);  // what the server holds is played, not dropped
    }
    wave_out__client().close(device->stream);
    const HANDLE done_event = device->done_event;
    delete device;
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
