// The consumer's audio output over waveOut. A buffer is free again once the
// device has set its WHDR_DONE; the device sets the event of CALLBACK_EVENT
// after that, which the waits here sleep on.
//
// The calls that may wait on a sound server for ever (waveOutOpen, and the
// reset and close of a device that stopped) run on threads of their own,
// which share the PlayDevice with the output: the consumer waits for them
// only up to a deadline, and a thread left behind finishes, or waits, alone.

#include "receiver/play.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32.h"

struct PlayDevice {
    HWAVEOUT wave = nullptr;
    HANDLE done = nullptr;  // auto-reset; the device sets it as it frees a buffer
    WAVEFORMATEX format{};
    WAVEHDR headers[PLAY_BUFFERS] = {};
    std::vector<float> samples[PLAY_BUFFERS];
    // The open's and the close's threads and the consumer meet under `lock`.
    std::mutex lock;
    std::condition_variable settled;
    bool open_finished = false;
    MMRESULT open_result = MMSYSERR_NOERROR;
    bool open_abandoned = false;  // the consumer stopped waiting: the open's thread closes what it opens
    bool closed = false;

    ~PlayDevice()
    {
        if (done != nullptr) {
            CloseHandle(done);
        }
    }
};

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration Seconds(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The longest one wait on the event sleeps, so that a close signal is seen soon.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

DWORD FlagsOf(WAVEHDR *header)
{
    // The device sets the flags from its own thread.
    return std::atomic_ref<DWORD>(header->dwFlags).load(std::memory_order_acquire);
}

// A buffer never written, or played out.
bool Free(WAVEHDR *header)
{
    const DWORD flags = FlagsOf(header);
    return (flags & WHDR_INQUEUE) == 0 || (flags & WHDR_DONE) != 0;
}

// Sleeps until the device frees a buffer, or `until`, or the slice is over.
void WaitForDevice(PlayDevice *device, Clock::time_point until)
{
    const auto left = std::min<Clock::duration>(until - Clock::now(), kWaitSlice);
    if (left <= Clock::duration::zero()) {
        return;
    }
    // Rounded up: a wait of 0 ms would spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    WaitForSingleObject(device->done, static_cast<DWORD>(ms));
}

// Waits until the buffer is free: false at `until`, or once `running` (when
// given) is false.
bool WaitFree(PlayDevice *device, WAVEHDR *header, Clock::time_point until, const std::atomic<bool> *running)
{
    while (!Free(header)) {
        if (Clock::now() >= until || (running != nullptr && !running->load())) {
            return false;
        }
        WaitForDevice(device, until);
    }
    return true;
}

// PlayOpen also passes WAVERR_BADFORMAT itself for a rate or channel count it does not try, so
// that refusal reads like the device's own.
std::string ProblemOf(MMRESULT result, double rate, int32_t channels)
{
    switch (result) {
    case MMSYSERR_NODRIVER:
        return "no audio support";
    case MMSYSERR_BADDEVICEID:
        return "no sound server or output device";
    case WAVERR_BADFORMAT:
        return "the output takes no 32-bit float at " + std::to_string(static_cast<long long>(rate)) +
               " samples/s with " + std::to_string(channels) + " channels";
    default:
        return "the output failed (waveOut error " + std::to_string(result) + ")";
    }
}

void Start(PlayOutput *play)
{
    waveOutRestart(play->device->wave);
    play->started = true;
}

// Queues the next buffer with `frames` frames already in its samples.
MMRESULT Queue(PlayOutput *play, int32_t frames)
{
    WAVEHDR &header = play->device->headers[play->next];
    header.dwBufferLength = static_cast<DWORD>(frames) * static_cast<DWORD>(play->channels) * 4;
    const MMRESULT result = waveOutWrite(play->device->wave, &header, sizeof header);
    if (result == MMSYSERR_NOERROR) {
        play->next = (play->next + 1) % PLAY_BUFFERS;
        if (!play->started && play->next == 0) {
            Start(play);
        }
    }
    return result;
}

// The open, on a thread of its own: a sound server that never answers holds
// that thread, not the consumer.
void OpenDevice(const std::shared_ptr<PlayDevice> &device)
{
    HWAVEOUT wave = nullptr;
    const MMRESULT result = waveOutOpen(&wave, WAVE_MAPPER, &device->format, reinterpret_cast<DWORD_PTR>(device->done),
                                        0, CALLBACK_EVENT);
    std::unique_lock<std::mutex> hold(device->lock);
    device->open_finished = true;
    device->open_result = result;
    if (result != MMSYSERR_NOERROR) {
        device->settled.notify_all();
        return;
    }
    if (device->open_abandoned) {
        hold.unlock();
        waveOutClose(wave);  // opened too late: nothing was queued on it
        return;
    }
    device->wave = wave;
    device->settled.notify_all();
}

// Resets (when `played_out` is false), unprepares and closes, then tells so.
void CloseDevice(const std::shared_ptr<PlayDevice> &device, bool played_out)
{
    if (!played_out) {
        waveOutReset(device->wave);  // a device that stopped: its buffers come back unplayed
    }
    for (WAVEHDR &header : device->headers) {
        waveOutUnprepareHeader(device->wave, &header, sizeof header);
    }
    waveOutClose(device->wave);
    std::lock_guard<std::mutex> hold(device->lock);
    device->closed = true;
    device->settled.notify_all();
}

// Hands the device to a thread that closes it and waits for that up to
// `until`; the output is closed either way.
void HandOver(PlayOutput *play, bool played_out, Clock::time_point until)
{
    std::shared_ptr<PlayDevice> device = std::move(play->device);
    std::thread(CloseDevice, device, played_out).detach();
    std::unique_lock<std::mutex> hold(device->lock);
    device->settled.wait_until(hold, until, [&device] { return device->closed; });
}

// A device that took nothing for too long: given up at once.
void GiveUp(PlayOutput *play, std::string *problem)
{
    *problem = PLAY_STOPPED;
    HandOver(play, false, Clock::now());
}

}  // namespace

bool PlayIsOpen(const PlayOutput &play)
{
    return play.device != nullptr;
}

bool PlayFits(const PlayOutput &play, double rate, int32_t stream_channels)
{
    // Compares the stream's channel count, not the played one: an output opened for six channels
    // plays two, yet does not fit a stereo stream.
    return PlayIsOpen(play) && play.rate == rate && play.stream_channels == stream_channels;
}

bool PlayOpen(PlayOutput *play, double rate, int32_t stream_channels, std::string *problem)
{
    const int32_t channels = std::min<int32_t>(stream_channels, 2);
    // A device's rate is a whole number of frames a second.
    if (!(rate >= 1.0 && rate <= 4294967295.0) || rate != std::floor(rate) || channels < 1) {
        *problem = ProblemOf(WAVERR_BADFORMAT, rate, channels);
        return false;
    }
    auto device = std::make_shared<PlayDevice>();
    device->done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (device->done == nullptr) {
        *problem = "the output failed (no event to wait on)";
        return false;
    }
    WAVEFORMATEX &format = device->format;
    format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format.nChannels = static_cast<WORD>(channels);
    format.nSamplesPerSec = static_cast<DWORD>(rate);
    format.wBitsPerSample = 32;
    format.nBlockAlign = static_cast<WORD>(channels * 4);
    format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
    format.cbSize = 0;
    std::thread(OpenDevice, device).detach();
    {
        std::unique_lock<std::mutex> hold(device->lock);
        if (!device->settled.wait_for(hold, Seconds(PLAY_OPEN_SECONDS), [&device] { return device->open_finished; })) {
            device->open_abandoned = true;
            *problem = "the output did not open within " + std::to_string(std::lround(PLAY_OPEN_SECONDS * 1000)) +
                       " ms";
            return false;
        }
        if (device->open_result != MMSYSERR_NOERROR) {
            *problem = ProblemOf(device->open_result, rate, channels);
            return false;
        }
    }
    play->device = device;
    play->rate = rate;
    play->stream_channels = stream_channels;
    play->channels = channels;
    play->buffer_frames = std::max<int32_t>(1, static_cast<int32_t>(std::lround(rate * PLAY_BUFFER_SECONDS)));
    play->next = 0;
    waveOutPause(device->wave);
    play->started = false;
    for (int32_t i = 0; i < PLAY_BUFFERS; ++i) {
        device->samples[i].assign(static_cast<size_t>(play->buffer_frames) * static_cast<size_t>(channels), 0.0f);
        WAVEHDR &header = device->headers[i];
        header = WAVEHDR{};
        header.lpData = reinterpret_cast<LPSTR>(device->samples[i].data());
        header.dwBufferLength = static_cast<DWORD>(device->samples[i].size() * sizeof(float));
        waveOutPrepareHeader(device->wave, &header, sizeof header);
    }
    ++play->opens;
    return true;
}

bool PlayWaitForRoom(PlayOutput *play, const std::atomic<bool> &running, std::string *problem)
{
    PlayDevice *device = play->device.get();
    if (WaitFree(device, &device->headers[play->next], Clock::now() + Seconds(PLAY_STALL_SECONDS), &running)) {
        return true;
    }
    if (running.load()) {
        GiveUp(play, problem);
    }
    return false;
}

void PlayIdle(PlayOutput *play)
{
    if (!PlayIsOpen(*play)) {
        std::this_thread::sleep_for(Seconds(PLAY_BUFFER_SECONDS / 2));
        return;
    }
    WaitForDevice(play->device.get(), Clock::now() + Seconds(PLAY_BUFFER_SECONDS));
}

bool PlayWrite(PlayOutput *play, const float *frames, int32_t count, const std::atomic<bool> &running,
               std::string *problem)
{
    const auto stream_channels = static_cast<size_t>(play->stream_channels);
    const auto channels = static_cast<size_t>(play->channels);
    for (int32_t done = 0; done < count;) {
        PlayDevice *device = play->device.get();
        auto until = Clock::now() + Seconds(PLAY_STALL_SECONDS);
        if (!WaitFree(device, &device->headers[play->next], until, &running)) {
            // Closing: the rest is queued if the device still plays, but the close is not held up.
            until = std::min(until, Clock::now() + Seconds(PLAY_CLOSE_SECONDS));
            if (!WaitFree(device, &device->headers[play->next], until, nullptr)) {
                GiveUp(play, problem);
                return false;
            }
        }
        if (play->started && std::all_of(std::begin(device->headers), std::end(device->headers),
                                         [](WAVEHDR &header) { return Free(&header); })) {
            ++play->starved;
        }
        const int32_t piece = std::min(count - done, play->buffer_frames);
        float *samples = device->samples[play->next].data();
        const float *from = frames + static_cast<size_t>(done) * stream_channels;
        if (stream_channels == channels) {
            std::memcpy(samples, from, static_cast<size_t>(piece) * channels * sizeof(float));
        } else {
            for (size_t i = 0; i < static_cast<size_t>(piece); ++i) {
                std::memcpy(samples + i * channels, from + i * stream_channels, channels * sizeof(float));
            }
        }
        const MMRESULT result = Queue(play, piece);
        if (result != MMSYSERR_NOERROR) {
            *problem = ProblemOf(result, play->rate, play->channels);
            HandOver(play, false, Clock::now());
            return false;
        }
        done += piece;
        play->frames_played += piece;
        play->dry = false;
    }
    return true;
}

bool PlayFillSilence(PlayOutput *play, std::string *problem)
{
    if (!PlayIsOpen(*play) || !play->started) {
        return true;
    }
    PlayDevice *device = play->device.get();
    const auto queued = std::count_if(std::begin(device->headers), std::end(device->headers),
                                      [](WAVEHDR &header) { return !Free(&header); });
    if (queued > 1 || !Free(&device->headers[play->next])) {
        return true;
    }
    std::fill(device->samples[play->next].begin(), device->samples[play->next].end(), 0.0f);
    const MMRESULT result = Queue(play, play->buffer_frames);
    if (result != MMSYSERR_NOERROR) {
        *problem = ProblemOf(result, play->rate, play->channels);
        HandOver(play, false, Clock::now());
        return false;
    }
    if (!play->dry) {
        play->dry = true;
        ++play->dry_spells;
    }
    return true;
}

void PlayClose(PlayOutput *play)
{
    if (!PlayIsOpen(*play)) {
        return;
    }
    const auto until = Clock::now() + Seconds(PLAY_CLOSE_SECONDS);
    PlayDevice *device = play->device.get();
    const auto pad_frames = static_cast<int32_t>(std::lround(play->rate * PLAY_PAD_SECONDS));
    for (int32_t padded = 0;
         padded < pad_frames && WaitFree(device, &device->headers[play->next], until, nullptr);) {
        const int32_t count = std::min(pad_frames - padded, play->buffer_frames);
        std::fill_n(device->samples[play->next].data(), static_cast<size_t>(count) * static_cast<size_t>(play->channels),
                    0.0f);
        if (Queue(play, count) != MMSYSERR_NOERROR) {
            break;
        }
        padded += count;
    }
    if (!play->started) {
        Start(play);
    }
    bool played_out = true;
    for (WAVEHDR &header : device->headers) {
        played_out = WaitFree(device, &header, until, nullptr) && played_out;
    }
    HandOver(play, played_out, until);
}
