// The reference receiver's program entry: the module's receiving engine
// (SB_OpenReceiverWithNotes) takes the messages in its window, answers them
// (with /latency= the free space answered is the room below the bounded
// delay) and hands the frames and a note of every message to the consumer's
// callbacks (consumer.cpp); the message hook counts every message on the
// window's thread as it comes. This thread keeps the time: the status lines,
// the timeline, /seconds=, and at the end the outputs and the report.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/sb_callback.h"
#include "options/program_info.h"
#include "output/capture.h"
#include "output/output_file.h"
#include "receiver/receiver.h"
#include "utils/utl.h"

namespace {

constexpr double kDisplaySeconds = 0.25;
constexpr double kTimelineSeconds = 0.1;
// Bounds blocks_per_second to 86400 entries, one day. Later blocks still count in blocks_by_type,
// only not by the second.
constexpr size_t kMostTimelineSeconds = 24 * 3600;

struct ReceiverState {
    ReceiverOptions options;
    Timeline timeline;  // the run as a time series, for the report
    std::chrono::steady_clock::time_point started;
    std::atomic<double> started_clock{0.0};  // the same on SB_ReceiverClock()'s clock; the hook reads it
    CaptureWriter capture;
    bool told_floor = false;  // the window thread's
    bool told_cut = false;    // likewise
    std::mutex intake_lock;   // held briefly by the hook and by a snapshot
    IntakeFigures intake;
};

ReceiverState g_receiver;

double SecondsRunning()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_receiver.started).count();
}

// The message in the intake's figures, as the window took it.
void CountMessage(const SbMessageNote &note)
{
    std::lock_guard<std::mutex> hold(g_receiver.intake_lock);
    IntakeFigures &intake = g_receiver.intake;
    const int32_t type = note.msg_type;
    if (type == SB_MESSAGE_QUERY) {
        ++intake.queries;
    } else if (type == SB_MESSAGE_OTHER) {
        ++intake.other_messages;
    } else {
        ++intake.blocks_by_type[type];
        if (note.answer == 0 && note.data_bytes > 0 && note.frames_stored == 0) {
            ++intake.blocks_refused;
            intake.frames_refused += note.frames_carried;
        } else {
            const double since = note.arrived - g_receiver.started_clock.load(std::memory_order_relaxed);
            const auto second = static_cast<size_t>(since > 0.0 ? since : 0.0);
            if (second < kMostTimelineSeconds) {
                if (intake.blocks_per_second.size() <= second) {
                    intake.blocks_per_second.resize(second + 1, 0);  // reserved for an hour
                }
                ++intake.blocks_per_second[second];
            }
        }
    }
}

// The intake's counts; the blocks per second only when `whole`.
IntakeFigures IntakeSnapshot(bool whole)
{
    std::lock_guard<std::mutex> hold(g_receiver.intake_lock);
    if (whole) {
        return g_receiver.intake;
    }
    IntakeFigures counts;
    std::copy(std::begin(g_receiver.intake.blocks_by_type), std::end(g_receiver.intake.blocks_by_type),
              counts.blocks_by_type);
    counts.blocks_refused = g_receiver.intake.blocks_refused;
    counts.frames_refused = g_receiver.intake.frames_refused;
    counts.queries = g_receiver.intake.queries;
    counts.other_messages = g_receiver.intake.other_messages;
    return counts;
}

// On the engine's window thread, while the sender waits: the intake's
// counts, the capture, and once each the word that the floor raised the
// bounded delay or the ring's size cut it.
void SB_CDECL OnMessage(void *, const SbMessageNote *note, const void *bytes, uint32_t byte_count)
{
    if (g_receiver.options.latency_ms > 0.0 && !(g_receiver.told_floor && g_receiver.told_cut)) {
        SbReceiverLatency latency{};
        if (SB_GetReceiverLatency(*ConsumerHandle(), &latency) == SB_RECEIVER_OK) {
            if (latency.cut != 0 && !g_receiver.told_cut) {
                g_receiver.told_cut = true;
                std::fprintf(stderr,
                             "tolvane-receiver: /latency=%g is more than the ring holds at %g samples/s; %.0f ms (%d "
                             "frames) is held\n",
                             g_receiver.options.latency_ms, latency.held_rate, latency.held_ms, SB_MAX_WAITING_FRAMES);
            }
            if (latency.raised != 0 && !g_receiver.told_floor) {
                g_receiver.told_floor = true;
                std::fprintf(stderr,
                             "tolvane-receiver: /latency=%g is below the floor of %.0f ms at %g samples/s (a 50 ms "
                             "tick and 30 ms for a late one in the ring, 1024 frames more below 20480 samples/s%s), "
                             "below which the ring runs dry; the floor is held at each rate\n",
                             g_receiver.options.latency_ms, latency.held_ms, latency.held_rate,
                             g_receiver.options.play ? ", and the output's own delay" : "");
            }
        }
    }
    CountMessage(*note);
    if (g_receiver.capture.file != INVALID_HANDLE_VALUE) {
        COPYDATASTRUCT envelope{};
        envelope.dwData = static_cast<ULONG_PTR>(note->data_id);
        envelope.cbData = byte_count;
        envelope.lpData = const_cast<void *>(bytes);
        CaptureWrite(&g_receiver.capture, note->arrived_wall, envelope, note->answer);
    }
}

void DrawStatus(SbReceiverId receiver)
{
    const ConsumerFigures consumer = ConsumerSnapshot();
    const IntakeFigures intake = IntakeSnapshot(false);
    SbReceiverStatus status{};
    SB_GetReceiverStatus(receiver, &status);
    const int64_t blocks = intake.blocks_by_type[1] + intake.blocks_by_type[2] + intake.blocks_by_type[3];
    char lines[4][96];
    std::snprintf(lines[0], sizeof lines[0], "Blocks %lld taken in, %lld refused, %lld queries       ",
                  static_cast<long long>(blocks - intake.blocks_refused), static_cast<long long>(intake.blocks_refused),
                  static_cast<long long>(intake.queries));
    std::snprintf(lines[1], sizeof lines[1], "Frames %lld in, %lld out, fill %d       ",
                  static_cast<long long>(status.frames_received), static_cast<long long>(consumer.frames_consumed),
                  static_cast<int>(status.fill_level));
    std::snprintf(lines[2], sizeof lines[2], "Tone %.1f Hz, %lld breaks       ", consumer.tone.frequency_hz,
                  static_cast<long long>(consumer.tone.discontinuities));
    const StampCheck &stamps = consumer.stamps;
    const Spread ticks = SpreadOf(stamps.tick_frames);
    const Spread backlog = SpreadOf(stamps.backlog_frames);
    std::snprintf(lines[3], sizeof lines[3], "Stamps %lld checked, %lld faults, tick %.0f, backlog %.0f frames       ",
                  static_cast<long long>(stamps.blocks), static_cast<long long>(StampCheckFailures(stamps)),
                  ticks.median, backlog.median);
    for (int32_t line = 0; line < 4; ++line) {
        SB_SetReceiverText(receiver, line, lines[line]);
    }
}

// A point of the run's time series: the consumer's figures come through its
// snapshot, the ring's through the engine.
void SampleTimeline(SbReceiverId receiver)
{
    TimelinePoint point;
    point.seconds = SecondsRunning();
    const ConsumerFigures consumer = ConsumerSnapshot();
    const IntakeFigures intake = IntakeSnapshot(false);
    SbReceiverStatus status{};
    SB_GetReceiverStatus(receiver, &status);
    point.frequency_known = consumer.tone.locked;
    point.frequency_hz = consumer.tone.frequency_hz;
    point.fill_level = status.fill_level;
    point.blocks_refused = intake.blocks_refused;
    point.blocks_taken =
        intake.blocks_by_type[1] + intake.blocks_by_type[2] + intake.blocks_by_type[3] - intake.blocks_refused;
    point.frames_consumed = consumer.frames_consumed;
    TimelineAdd(&g_receiver.timeline, point);
}

// The engine's figures as it ended.
struct EngineEnd {
    SbReceiverStatus status{};
    SbReceiverFormat format{};
    SbReceiverLatency latency{};
    double output_ms = 0.0;  // of the bounded delay, what the output holds
};

bool WriteReport(const EngineEnd &end, const ConsumerFigures &consumer,
                 const std::vector<OutputProblem> &outputs_incomplete, std::string *error)
{
    RunFigures run;
    run.outputs_incomplete = outputs_incomplete;
    run.seconds = SecondsRunning();
    run.sample_rate = end.format.sample_rate;
    run.channels = end.format.channels;
    run.bits_per_sample = end.format.bits_per_sample;
    run.fill_level = end.status.fill_level;
    run.timeline = g_receiver.timeline;
    run.latency.asked_ms = g_receiver.options.latency_ms;
    run.latency.held_ms = end.latency.held_ms;
    run.latency.held_rate = end.latency.held_rate;
    run.latency.raised = end.latency.raised != 0;
    run.latency.cut = end.latency.cut != 0;
    run.latency.output_ms = end.output_ms;
    IntakeFigures intake = IntakeSnapshot(true);
    intake.frames_received = end.status.frames_received;
    const std::string json = SummaryJson(run, intake, consumer);
    return WriteOutputFile(g_receiver.options.report_path, json, error);
}

// The engine's bounded delay in whole milliseconds (the floor raises every
// asked delay below it, 121 ms or more).
int32_t LatencyMs(double asked)
{
    return asked > 0.0 ? static_cast<int32_t>(std::max(1.0, std::round(std::min(asked, 1e7)))) : 0;
}

}  // namespace

extern "C" int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR command_line, int show_command)
{
    if (AnswerProgramInfo(command_line, "tolvane-receiver", RECEIVER_USAGE)) {
        return 0;
    }
    UTL_Init();
    std::string error;
    if (!ParseReceiverOptions(command_line, &g_receiver.options, &error)) {
        std::fprintf(stderr, "tolvane-receiver: %s\n%s", error.c_str(), RECEIVER_USAGE);
        return 2;
    }
    // The WAV and the report are written late; a path they may not use is
    // better said now than after the run.
    for (const std::string *late : {&g_receiver.options.wav_path, &g_receiver.options.report_path}) {
        if (!late->empty() && !OutputPathUsable(*late, &error)) {
            std::fprintf(stderr, "tolvane-receiver: %s\n", error.c_str());
            return 2;
        }
    }
    if (!g_receiver.options.capture_path.empty() &&
        !CaptureOpen(&g_receiver.capture, g_receiver.options.capture_path, &error)) {
        std::fprintf(stderr, "tolvane-receiver: %s\n", error.c_str());
        return 2;
    }
    // A sender streams to the one window it finds: a second receiver still
    // starts (the first may be about to end), but says so.
    if (FindWindowA(RECEIVER_CLASS_NAME, nullptr) != nullptr) {
        std::fprintf(stderr,
                     "tolvane-receiver: another receiver (window class \"%s\") is running; a sender streams to only "
                     "one of them\n",
                     RECEIVER_CLASS_NAME);
    }

    SbReceiverOptions engine;
    SB_InitReceiverOptions(&engine);
    engine.sample_rate = g_receiver.options.sample_rate;
    engine.channels = g_receiver.options.channels;
    engine.show_window = show_command != SW_HIDE ? 1 : 0;
    engine.latency_ms = LatencyMs(g_receiver.options.latency_ms);
    engine.window_class = RECEIVER_CLASS_NAME;
    engine.window_title = RECEIVER_WINDOW_TITLE;
    SbReceiverNotes notes;
    SB_InitReceiverNotes(&notes);
    ConsumerSettings settings;
    settings.pace = g_receiver.options.pace;
    settings.wav_path = g_receiver.options.wav_path;
    settings.small_reads = g_receiver.options.latency_ms > 0.0 || g_receiver.options.play;
    settings.play = g_receiver.options.play;
    g_receiver.started_clock = SB_ReceiverClock();
    g_receiver.intake.blocks_per_second.reserve(3600);  // no allocation in the hook for an hour
    ConsumerPrepare(settings, &engine, &notes);
    notes.on_message = OnMessage;
    g_receiver.timeline.points.reserve(TIMELINE_MOST_POINTS);  // it never grows beyond
    const int32_t opened = SB_OpenReceiverWithNotes(&engine, &notes, ConsumerHandle());
    if (opened != SB_RECEIVER_OK) {
        std::fprintf(stderr, "tolvane-receiver: the receiver could not start: %s\n", SB_ReceiverErrorText(opened));
        CaptureClose(&g_receiver.capture);
        return 1;
    }
    const SbReceiverId receiver = *ConsumerHandle();
    // The run starts once the window is there (its making may take a while
    // under some systems), as the timeline's first point does.
    g_receiver.started = std::chrono::steady_clock::now();
    g_receiver.started_clock = SB_ReceiverClock();

    // Until the window closes (a close signal on Linux) or /seconds= is up.
    // The timeline has a point in each slot of 0.1 s from the start (this
    // thread waits on no message, so none is late for the window's sake); a
    // slot that was missed is not made up for.
    double next_display = 0.0;
    double next_sample = 0.0;
    for (;;) {
        const double now = SecondsRunning();
        if (now >= next_sample) {
            SampleTimeline(receiver);
            while (next_sample <= now) {
                next_sample += kTimelineSeconds;
            }
        }
        if (now >= next_display) {
            DrawStatus(receiver);
            next_display = now + kDisplaySeconds;
        }
        double until = std::min(next_sample, next_display);
        if (g_receiver.options.seconds > 0) {
            if (now >= g_receiver.options.seconds) {
                break;
            }
            until = std::min(until, g_receiver.options.seconds);
        }
        const auto wait_ms = static_cast<int32_t>(std::clamp((until - now) * 1000.0, 1.0, 1000.0));
        if (SB_WaitReceiver(receiver, wait_ms) != 0) {
            break;
        }
    }
    // The engine's end may take a while (its window's end, the last notes):
    // the timeline goes on meanwhile, and its last point is the end of
    // consuming.
    std::thread stopper([receiver] { SB_StopReceiver(receiver); });
    while (SB_WaitReceiver(receiver, static_cast<int32_t>(kTimelineSeconds * 1000)) == 0) {
        const double now = SecondsRunning();
        if (now >= next_sample) {
            SampleTimeline(receiver);
            while (next_sample <= now) {
                next_sample += kTimelineSeconds;
            }
        }
    }
    stopper.join();
    ConsumerFinish();
    SampleTimeline(receiver);
    EngineEnd end;
    SB_GetReceiverStatus(receiver, &end.status);
    SB_GetReceiverFormat(receiver, &end.format);
    SB_GetReceiverLatency(receiver, &end.latency);
    end.output_ms = notes.output_ms;
    SB_CloseReceiver(receiver);
    const ConsumerFigures consumer = ConsumerSnapshot();
    // Outputs that do not hold all they should are said here and in the
    // report, and the run ends with status 1.
    std::vector<OutputProblem> incomplete;
    CaptureWriter &capture = g_receiver.capture;
    const bool capture_closed = CaptureClose(&capture);
    if (!g_receiver.options.capture_path.empty() && (capture.failed || !capture_closed)) {
        incomplete.push_back({g_receiver.options.capture_path,
                              capture.failed ? "a write failed after " + std::to_string(capture.records) +
                                                   " records; it ends with the last whole one"
                                             : "it could not be closed cleanly"});
    }
    if (!g_receiver.options.wav_path.empty() && !consumer.wav_problem.empty()) {
        incomplete.push_back({g_receiver.options.wav_path, "the recording stopped: " + consumer.wav_problem});
    }
    int exit_code = 0;
    for (const OutputProblem &output : incomplete) {
        std::fprintf(stderr, "tolvane-receiver: %s is incomplete: %s\n", output.file.c_str(), output.problem.c_str());
        exit_code = 1;
    }
    if (!g_receiver.options.report_path.empty() && !WriteReport(end, consumer, incomplete, &error)) {
        std::fprintf(stderr, "tolvane-receiver: the report could not be written: %s\n", error.c_str());
        exit_code = 1;
    }
    return exit_code;
}
