// What the parts of the layer's waveOut share (C++ only, not for callers):
// wave_out.cpp, the calls, and wave_out_stream.cpp, the device's stream on
// the sound server's client library and the loop's thread that feeds it.
#ifndef TOLVANE_PLATFORM_POSIX_WAVE_OUT_INTERNAL_H
#define TOLVANE_PLATFORM_POSIX_WAVE_OUT_INTERNAL_H

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/win32.h"

namespace layer {

#define WAVE_OUT__FUNCTIONS(X)                                                                                      \
    X(pa_threaded_mainloop_new) X(pa_threaded_mainloop_free) X(pa_threaded_mainloop_start)                          \
    X(pa_threaded_mainloop_stop) X(pa_threaded_mainloop_lock) X(pa_threaded_mainloop_unlock)                        \
    X(pa_threaded_mainloop_wait) X(pa_threaded_mainloop_signal) X(pa_threaded_mainloop_get_api) X(pa_context_new)   \
    X(pa_context_unref) X(pa_context_connect) X(pa_context_disconnect) X(pa_context_get_state)                      \
    X(pa_context_set_state_callback) X(pa_stream_new) X(pa_stream_unref) X(pa_stream_connect_playback)             \
    X(pa_stream_disconnect) X(pa_stream_get_state) X(pa_stream_set_state_callback) X(pa_stream_set_write_callback) \
    X(pa_stream_writable_size) X(pa_stream_begin_write) X(pa_stream_cancel_write) X(pa_stream_write)               \
    X(pa_stream_flush) X(pa_stream_drain) X(pa_operation_unref) X(pa_stream_get_buffer_attr)

struct WaveOutClient {
    bool loaded = false;
#define WAVE_OUT__MEMBER(name) decltype(&::name) name = nullptr;
    WAVE_OUT__FUNCTIONS(WAVE_OUT__MEMBER)
#undef WAVE_OUT__MEMBER
};

// The library's functions, loaded once and kept for the life of the process
// (`loaded` is false where the library is absent).
const WaveOutClient &WaveOutLibrary();

inline DWORD WaveOutFlags(const WAVEHDR *header)
{
    return __atomic_load_n(&header->dwFlags, __ATOMIC_ACQUIRE);
}

// The caller may poll the flags from another thread: every change is one
// atomic store, after what it tells of.
inline void WaveOutSetFlags(WAVEHDR *header, DWORD flags)
{
    __atomic_store_n(&header->dwFlags, flags, __ATOMIC_RELEASE);
}

}  // namespace layer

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
    bool wanting = false;  // the server waits for frames: a write wakes the loop's thread
    bool woken = false;    // wake_fd written and not yet read
    bool broken = false;   // the stream failed: the server has gone
    bool drained = false;
};

namespace layer {

// The caller's notice that a buffer came back (or the device opened or closed).
void WaveOutNotify(HWAVEOUT device);
// Connects a device's stream (waiting for the server as long as the library
// does): MMSYSERR_NOERROR, MMSYSERR_NOMEM, or MMSYSERR_BADDEVICEID when there
// is no server or it refused the stream; the device is freed on failure.
MMRESULT WaveOutConnect(HWAVEOUT device, const WAVEFORMATEX &format);
// Under the device's lock: wakes the loop's thread if the server waits for frames.
void WaveOutWake(HWAVEOUT device);
// Every queued buffer back, done, and what the server holds dropped; waits
// for nothing but the main loop's lock.
void WaveOutFlush(HWAVEOUT device);
// Plays out what the server holds (up to a deadline), ends the stream and
// frees the device.
void WaveOutDrainAndFree(HWAVEOUT device);

}  // namespace layer

#endif
