// Playing what the consumer reads through the system's audio (waveOut): the
// stream's first one or two channels as 32-bit float at its own rate, in a
// few buffers of about 10 ms (PLATFORM_WAVEOUT_BUFFERS) that the device frees
// as it plays them. The device starts once all of them are queued.
//
// The device is waited for, never polled: it sets an event (CALLBACK_EVENT)
// as it frees a buffer. And it never holds the caller for long: it opens on a
// thread of its own within PLAY_OPEN_SECONDS, is given up when it takes
// nothing for PLAY_STALL_SECONDS, and a close waits for it at most
// PLAY_CLOSE_SECONDS; what is left of a device given up is closed on a thread
// of its own, which may wait for it for ever.
#ifndef TOLVANE_RECEIVER_PLAY_H
#define TOLVANE_RECEIVER_PLAY_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32.h"

// The device's buffers: how many, and how long each.
inline constexpr int32_t PLAY_BUFFERS = PLATFORM_WAVEOUT_BUFFERS;
inline constexpr double PLAY_BUFFER_SECONDS = 0.01;
// What the system's output holds after our buffers, and the output's whole
// delay, which /latency= counts in its target.
inline constexpr double PLAY_SYSTEM_SECONDS = PLATFORM_WAVEOUT_HOLD_MS / 1000.0;
inline constexpr double PLAY_OUTPUT_SECONDS = PLAY_BUFFERS * PLAY_BUFFER_SECONDS + PLAY_SYSTEM_SECONDS;
// Silence behind the last frames at a close: outputs that cut what they
// still hold when closed cut it instead of the stream's tail.
inline constexpr double PLAY_PAD_SECONDS = 0.1;
// The deadlines on the device (see above). A close signal must end the
// receiver within a second, whatever the device does.
inline constexpr double PLAY_OPEN_SECONDS = 0.5;
inline constexpr double PLAY_STALL_SECONDS = 2.0;
inline constexpr double PLAY_CLOSE_SECONDS = 0.7;
// The problem told when the device took nothing for PLAY_STALL_SECONDS.
inline constexpr const char PLAY_STOPPED[] = "the output stopped playing";

// The device and its buffers, shared with the threads that open and close it.
struct PlayDevice;

struct PlayOutput {
    std::shared_ptr<PlayDevice> device;
    double rate = 0.0;
    int32_t stream_channels = 0;  // of the frames given
    int32_t channels = 0;         // played: the first one or two of them
    int32_t buffer_frames = 0;
    int32_t next = 0;             // the buffer filled next
    bool started = false;         // held until every buffer is queued, so that none runs dry at the start
    int64_t opens = 0;
    int64_t frames_played = 0;
    // Writes that found every buffer played out: the device had run dry, or
    // was about to (a gap in the sound, unless the device holds more itself).
    int64_t starved = 0;
    // Spells in which the ring had nothing to play and the device was kept
    // going with silence (a device that runs dry may hold back what it had
    // left until it is closed).
    int64_t dry_spells = 0;
    bool dry = false;
};

// Opens the default output for frames of `stream_channels` at `rate`; false
// with the reason in *problem ("no audio support", ...), also when the device
// did not open within PLAY_OPEN_SECONDS.
bool PlayOpen(PlayOutput *play, double rate, int32_t stream_channels, std::string *problem);

bool PlayIsOpen(const PlayOutput &play);

// Whether the output takes frames of this rate and channel count as it is open.
bool PlayFits(const PlayOutput &play, double rate, int32_t stream_channels);

// Waits until the next buffer is free. false when `running` turned false
// first (*problem untouched), or when the device freed nothing for
// PLAY_STALL_SECONDS (*problem PLAY_STOPPED; it is then given up).
bool PlayWaitForRoom(PlayOutput *play, const std::atomic<bool> &running, std::string *problem);

// While the ring has nothing: waits for the device to free a buffer, at most
// a buffer's time (the ring gives no notice of frames; the device holds more
// than a buffer then, see PlayFillSilence).
void PlayIdle(PlayOutput *play);

// Queues `frames` interleaved frames of the stream's channel count (the
// output plays the first one or two), waiting for room when they need more
// than one buffer. false, with *problem, when the output failed or stopped
// playing; it is then given up. Once `running` is false a wait for room lasts
// at most PLAY_CLOSE_SECONDS.
bool PlayWrite(PlayOutput *play, const float *frames, int32_t count, const std::atomic<bool> &running,
               std::string *problem);

// While there is nothing to play: a buffer of silence once at most one
// buffer is still queued. false, with *problem, when the output failed.
bool PlayFillSilence(PlayOutput *play, std::string *problem);

// Pads with silence, waits until every buffer has played, closes; within
// PLAY_CLOSE_SECONDS, after which a device still playing is left to close on
// its own thread.
void PlayClose(PlayOutput *play);

#endif
