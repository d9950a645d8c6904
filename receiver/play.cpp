// The consumer's audio output over waveOut, polled: a buffer is free again
// once the device has set its WHDR_DONE.

#include "receiver/play.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

// How long one buffer may take to play out at a close before the output is
// reset instead: a device that has stopped does not hold the receiver.
constexpr auto kMostPlayOut = std::chrono::seconds(2);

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

void Pause()
{
    // The device is opened with CALLBACK_NULL and signals nothing, so waits poll; 1 ms is short
    // against the 10 ms of a buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    waveOutRestart(play->device);
    play->started = true;
}

// Queues the next buffer with `frames` frames already in its samples.
MMRESULT Queue(PlayOutput *play, int32_t frames)
{
    WAVEHDR &header = play->headers[play->next];
    // Only the filled part is played: 441 stereo frames are 441 * 2 * 4 = 3528 bytes.
    header.dwBufferLength = static_cast<DWORD>(frames) * static_cast<DWORD>(play->channels) * 4;
    const MMRESULT result = waveOutWrite(play->device, &header, sizeof header);
    if (result == MMSYSERR_NOERROR) {
        play->next = (play->next + 1) % PLAY_BUFFERS;
        // next returns to 0 for the first time when all four buffers are queued, which is the
        // moment to start the paused device.
        if (!play->started && play->next == 0) {
            Start(play);
        }
    }
    return result;
}

// Waits up to kMostPlayOut for the buffer to be free.
bool WaitFree(WAVEHDR *header)
{
    const auto until = std::chrono::steady_clock::now() + kMostPlayOut;
    while (!Free(header)) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        Pause();
    }
    return true;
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
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format.nChannels = static_cast<WORD>(channels);
    format.nSamplesPerSec = static_cast<DWORD>(rate);
    format.wBitsPerSample = 32;
    format.nBlockAlign = static_cast<WORD>(channels * 4);
    format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
    format.cbSize = 0;
    HWAVEOUT device = nullptr;
    const MMRESULT result = waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL);
    if (result != MMSYSERR_NOERROR) {
        *problem = ProblemOf(result, rate, channels);
        return false;
    }
    play->device = device;
    play->rate = rate;
    play->stream_channels = stream_channels;
    play->channels = channels;
    // At 44100 samples/s this is 441 frames; at 40 it would round to 0, so the floor of 1 keeps
    // the loops that fill buffers moving.
    play->buffer_frames = std::max<int32_t>(1, static_cast<int32_t>(std::lround(rate * PLAY_BUFFER_SECONDS)));
    play->next = 0;
    // Paused before anything is written, so that buffers only queue up until Start restarts the
    // device.
    waveOutPause(device);
    play->started = false;
    for (int32_t i = 0; i < PLAY_BUFFERS; ++i) {
        play->samples[i].assign(static_cast<size_t>(play->buffer_frames) * static_cast<size_t>(channels), 0.0f);
        WAVEHDR &header = play->headers[i];
        header = WAVEHDR{};
        // The header points into the vector's storage, so samples must not be resized, nor the
        // PlayOutput moved, while the device is open.
        header.lpData = reinterpret_cast<LPSTR>(play->samples[i].data());
        header.dwBufferLength = static_cast<DWORD>(play->samples[i].size() * sizeof(float));
        waveOutPrepareHeader(device, &header, sizeof header);
    }
    ++play->opens;
    return true;
}

bool PlayWaitForRoom(PlayOutput *play, const std::atomic<bool> &running)
{
    // There is no deadline here, unlike in WaitFree: only a free buffer or `running` turning false
    // ends the wait.
    while (!Free(&play->headers[play->next])) {
        if (!running.load()) {
            return false;
        }
        Pause();
    }
    return true;
}

bool PlayWrite(PlayOutput *play, const float *const *columns, int32_t frames, std::string *problem)
{
    // Splits the frames over buffers: 1000 frames with buffers of 441 go out as 441, 441 and 118.
    // Zero frames queue nothing.
    for (int32_t done = 0; done < frames;) {
        if (!WaitFree(&play->headers[play->next])) {
            *problem = "the output stopped playing";
            PlayClose(play);
            return false;
        }
        // Looked at before this buffer is queued, and only once started, since at the first write
        // after opening every buffer is free anyway.
        if (play->started && std::all_of(std::begin(play->headers), std::end(play->headers),
                                         [](WAVEHDR &header) { return Free(&header); })) {
            ++play->starved;
        }
        const int32_t count = std::min(frames - done, play->buffer_frames);
        float *samples = play->samples[play->next].data();
        for (int32_t i = 0; i < count; ++i) {
            for (int32_t c = 0; c < play->channels; ++c) {
                // Columns become interleaved samples: frame 3 of channel 1 in stereo goes to index
                // 7. Channels beyond the played ones are not read.
                samples[static_cast<size_t>(i) * static_cast<size_t>(play->channels) + c] = columns[c][done + i];
            }
        }
        const MMRESULT result = Queue(play, count);
        if (result != MMSYSERR_NOERROR) {
            *problem = ProblemOf(result, play->rate, play->channels);
            PlayClose(play);
            return false;
        }
        done += count;
        play->frames_played += count;
        // Ends the spell of silence, so that the next silent buffer counts as a new one.
        play->dry = false;
    }
    return true;
}

bool PlayFillSilence(PlayOutput *play, std::string *problem)
{
    if (!PlayIsOpen(*play) || !play->started) {
        return true;
    }
    const auto queued = std::count_if(std::begin(play->headers), std::end(play->headers),
                                      [](WAVEHDR &header) { return !Free(&header); });
    // With one buffer still queued there is up to about 10 ms left in which to add the silence
    // before the device runs dry.
    if (queued > 1 || !Free(&play->headers[play->next])) {
        return true;
    }
    std::fill(play->samples[play->next].begin(), play->samples[play->next].end(), 0.0f);
    const MMRESULT result = Queue(play, play->buffer_frames);
    if (result != MMSYSERR_NOERROR) {
        *problem = ProblemOf(result, play->rate, play->channels);
        PlayClose(play);
        return false;
    }
    // Counts the spell, not its buffers: thirty silent buffers in a row add 1.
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
    const auto pad_frames = static_cast<int32_t>(std::lround(play->rate * PLAY_PAD_SECONDS));
    // At 44100 samples/s the pad is 4410 frames, ten buffers of 441. If the device was not started
    // yet, Queue starts it as the pad fills the remaining buffers, before the loop has to wait for
    // a queued one.
    for (int32_t padded = 0; padded < pad_frames && WaitFree(&play->headers[play->next]);) {
        const int32_t count = std::min(pad_frames - padded, play->buffer_frames);
        std::fill_n(play->samples[play->next].data(), static_cast<size_t>(count) * static_cast<size_t>(play->channels),
                    0.0f);
        if (Queue(play, count) != MMSYSERR_NOERROR) {
            break;
        }
        padded += count;
    }
    // Still paused when the pad was too short to fill the buffers or a write failed; what is
    // queued would then never play and the waits below would run out.
    if (!play->started) {
        Start(play);
    }
    bool played_out = true;
    for (WAVEHDR &header : play->headers) {
        // WaitFree stands first so that each buffer is waited for even after an earlier one timed
        // out; the other order would skip the rest.
        played_out = WaitFree(&header) && played_out;
    }
    if (!played_out) {
        waveOutReset(play->device);  // a device that stopped: its buffers come back unplayed
    }
    for (WAVEHDR &header : play->headers) {
        // Headers are unprepared only after the device has given them back and while it is still
        // open.
        waveOutUnprepareHeader(play->device, &header, sizeof header);
    }
    waveOutClose(play->device);
    // The null device makes a second close return at once. The counts of opens, frames and spells
    // stay, and run on over the next open.
    play->device = nullptr;
}
