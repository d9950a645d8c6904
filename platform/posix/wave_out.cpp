// The waveOut subset of the Win32 layer, played through the sound server's
// client library (libpulse: a PulseAudio server, or PipeWire's pulse server),
// asynchronously. The library is loaded when the first device opens, so the
// programs run where it is absent; a build without its header has no device.
//
// Each device is a stream on a connection of its own, run by the library's
// threaded main loop (wave_out_stream.cpp). When the server asks for frames,
// the loop's thread hands it what is queued, in order, up to what it asked
// for; a buffer handed over whole is WHDR_DONE, and an event given with
// CALLBACK_EVENT is set. So the queue drains at the device's pace with no
// thread of ours, and the loop's thread wakes only for the server, or when
// the server runs low on frames and more are queued.
//
// No call here waits on a stopped server without end: waveOutWrite,
// waveOutPause and waveOutRestart never wait on it at all, waveOutReset waits
// only for the main loop's lock (held by the loop's thread only while it runs
// callbacks), waveOutClose waits for the server's tail only up to a deadline,
// and waveOutOpen as long as the library does (it gives up on a server that
// never answers).

#include "platform/win32.h"

#include <mutex>
#include <new>

#if defined(TOLVANE_SOUND_SERVER)
#include "platform/posix/wave_out_internal.h"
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
    if (!layer::WaveOutLibrary().loaded) {
        return MMSYSERR_NODRIVER;
    }
    auto *opened = new (std::nothrow) HWAVEOUT__;
    if (opened == nullptr) {
        return MMSYSERR_NOMEM;
    }
    opened->frame_bytes = format->nBlockAlign;
    opened->done_event = flags == CALLBACK_EVENT ? reinterpret_cast<HANDLE>(callback) : nullptr;
    const MMRESULT result = layer::WaveOutConnect(opened, *format);
    if (result != MMSYSERR_NOERROR) {
        return result;
    }
    *device = opened;
    layer::WaveOutNotify(opened);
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
    const DWORD flags = layer::WaveOutFlags(header);
    if ((flags & WHDR_INQUEUE) != 0) {
        return WAVERR_STILLPLAYING;
    }
    layer::WaveOutSetFlags(header, flags | WHDR_PREPARED);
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
    const DWORD flags = layer::WaveOutFlags(header);
    if ((flags & WHDR_INQUEUE) != 0) {
        return WAVERR_STILLPLAYING;
    }
    layer::WaveOutSetFlags(header, flags & ~WHDR_PREPARED);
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
    const DWORD flags = layer::WaveOutFlags(header);
    if ((flags & WHDR_PREPARED) == 0) {
        return WAVERR_UNPREPARED;
    }
    if ((flags & WHDR_INQUEUE) != 0) {
        return WAVERR_STILLPLAYING;
    }
    if (device->broken) {
        return MMSYSERR_ERROR;
    }
    layer::WaveOutSetFlags(header, (flags & ~WHDR_DONE) | WHDR_INQUEUE);
    device->queue.push_back(header);
    layer::WaveOutWake(device);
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
    layer::WaveOutWake(device);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutReset(HWAVEOUT device)
{
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    layer::WaveOutFlush(device);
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
    const HANDLE done_event = device->done_event;
    layer::WaveOutDrainAndFree(device);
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
