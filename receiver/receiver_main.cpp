// The reference receiver's program entry and window: every WM_COPYDATA goes
// to SB_OnCopyData and its answer goes back unchanged, unless /latency= asks
// for a bounded delay: then the free space answered is the room below it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/sb_atomic.h"
#include "messaging/sb_receive.h"
#include "options/program_info.h"
#include "output/capture.h"
#include "output/output_file.h"
#include "receiver/play.h"
#include "receiver/receiver.h"
#include "utils/utl.h"

namespace {

constexpr UINT_PTR kDisplayTimer = 1;
constexpr UINT kDisplayMs = 250;
constexpr UINT_PTR kEndTimer = 2;
constexpr auto kTimelineStep = std::chrono::milliseconds(100);
constexpr size_t kMostTimelineSeconds = 24 * 3600;

struct ReceiverState {
    ReceiverOptions options;
    SampleBuffer *buffer = nullptr;
    IntakeFigures intake;
    Timeline timeline;  // the run as a time series, for the report; the sampler's own while it runs
    // The intake's counts as the timeline's sampler reads them.
    std::atomic<int64_t> blocks_taken{0};
    std::atomic<int64_t> blocks_refused{0};
    std::chrono::steady_clock::time_point started;
    CaptureWriter capture;
    IntakeQueue records;  // to the consumer
    LatencyTarget latency;
};

ReceiverState g_receiver;

double SecondsRunning()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_receiver.started).count();
}

LRESULT OnCopyData(const COPYDATASTRUCT &envelope)
{
    IntakeRecord record;
    int32_t answer = ReceiverTakeIn(g_receiver.buffer, envelope, &record);
    if (g_receiver.options.latency_ms > 0.0) {
        const bool was_raised = g_receiver.latency.raised;
        const bool was_cut = g_receiver.latency.cut;
        answer = LatencyAnswer(&g_receiver.latency, g_receiver.buffer, envelope, answer);
        record.answer = answer;
        if (g_receiver.latency.cut && !was_cut) {
            std::fprintf(stderr,
                         "tolvane-receiver: /latency=%g is more than the ring holds at %g samples/s; %.0f ms (%d "
                         "frames) is held\n",
                         g_receiver.options.latency_ms, g_receiver.latency.held_rate, g_receiver.latency.held_ms,
                         SB_MAX_WAITING_FRAMES);
        }
        if (g_receiver.latency.raised && !was_raised) {
            std::fprintf(stderr,
                         "tolvane-receiver: /latency=%g is below the floor of %.0f ms at %g samples/s (a 50 ms tick "
                         "and 30 ms for a late one in the ring, 1024 frames more below 20480 samples/s%s), below "
                         "which the ring runs dry; the floor is held at each rate\n",
                         g_receiver.options.latency_ms, g_receiver.latency.held_ms, g_receiver.latency.held_rate,
                         g_receiver.latency.output_ms > 0.0 ? ", and the output's own delay" : "");
        }
    }
    if (g_receiver.capture.file != INVALID_HANDLE_VALUE) {
        using namespace std::chrono;
        const double now = duration<double>(system_clock::now().time_since_epoch()).count();
        CaptureWrite(&g_receiver.capture, now, envelope, answer);
    }
    IntakeFigures &intake = g_receiver.intake;
    const int32_t type = record.msg_type;
    if (type == MSG_QUERY) {
        ++intake.queries;
    } else if (type == 0) {
        ++intake.other_messages;
    } else {
        IntakeQueuePush(&g_receiver.records, record);
        ++intake.blocks_by_type[type];
        if (answer == 0 && record.data_bytes > 0 && record.frames_stored == 0) {
            ++intake.blocks_refused;
            intake.frames_refused += record.frames_carried;
            g_receiver.blocks_refused.store(intake.blocks_refused, std::memory_order_relaxed);
        } else {
            g_receiver.blocks_taken.fetch_add(1, std::memory_order_relaxed);
            const auto second = static_cast<size_t>(SecondsRunning());
            if (second < kMostTimelineSeconds) {
                if (intake.blocks_per_second.size() <= second) {
                    intake.blocks_per_second.resize(second + 1, 0);
                }
                ++intake.blocks_per_second[second];
            }
        }
    }
    return answer;
}

void DrawStatus(HWND window)
{
    const ConsumerFigures consumer = ConsumerSnapshot();
    const IntakeFigures &intake = g_receiver.intake;
    const int64_t blocks = intake.blocks_by_type[1] + intake.blocks_by_type[2] + intake.blocks_by_type[3];
    char lines[4][96];
    std::snprintf(lines[0], sizeof lines[0], "Blocks %lld taken in, %lld refused, %lld queries       ",
                  static_cast<long long>(blocks - intake.blocks_refused), static_cast<long long>(intake.blocks_refused),
                  static_cast<long long>(intake.queries));
    std::snprintf(lines[1], sizeof lines[1], "Frames %lld in, %lld out, fill %d       ",
                  static_cast<long long>(sb_load_count(g_receiver.buffer->write_count)),
                  static_cast<long long>(consumer.frames_consumed), static_cast<int>(SB_FillLevel(g_receiver.buffer)));
    std::snprintf(lines[2], sizeof lines[2], "Tone %.1f Hz, %lld breaks       ", consumer.tone.frequency_hz,
                  static_cast<long long>(consumer.tone.discontinuities));
    const StampCheck &stamps = consumer.stamps;
    const Spread ticks = SpreadOf(stamps.tick_frames);
    const Spread backlog = SpreadOf(stamps.backlog_frames);
    std::snprintf(lines[3], sizeof lines[3], "Stamps %lld checked, %lld faults, tick %.0f, backlog %.0f frames       ",
                  static_cast<long long>(stamps.blocks), static_cast<long long>(StampCheckFailures(stamps)),
                  ticks.median, backlog.median);
    HDC context = GetDC(window);
    for (int line = 0; line < 4; ++line) {
        TextOutA(context, 0, STATUS_LINE_HEIGHT * line, lines[line], static_cast<int>(std::strlen(lines[line])));
    }
    ReleaseDC(window, context);
}

// A point of the run's time series, from the timeline's sampler: the
// consumer's figures come through its snapshot, the intake's through its
// atomic counts.
void SampleTimeline()
{
    TimelinePoint point;
    point.seconds = SecondsRunning();
    const ConsumerFigures consumer = ConsumerSnapshot();
    point.frequency_known = consumer.tone.locked;
    point.frequency_hz = consumer.tone.frequency_hz;
    point.fill_level = SB_FillLevel(g_receiver.buffer);
    point.blocks_refused = g_receiver.blocks_refused.load(std::memory_order_relaxed);
    point.blocks_taken = g_receiver.blocks_taken.load(std::memory_order_relaxed);
    point.frames_consumed = consumer.frames_consumed;
    TimelineAdd(&g_receiver.timeline, point);
}

// The timeline is sampled on a thread of its own, from the start to the end
// of consuming: the window's thread waits up to half a second in each block
// that waits for room in the ring (block after block at the start of a run),
// and its timers come only when no sent message is waiting.
struct TimelineSampler {
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
};

TimelineSampler g_sampler;

void SampleUntilStopped()
{
    auto next = g_receiver.started;
    std::unique_lock<std::mutex> hold(g_sampler.lock);
    while (!g_sampler.stop) {
        SampleTimeline();
        // The next slot; one that was missed is not made up for.
        const auto now = std::chrono::steady_clock::now();
        while (next <= now) {
            next += kTimelineStep;
        }
        g_sampler.wake.wait_until(hold, next, [] { return g_sampler.stop; });
    }
}

void StartTimeline()
{
    g_receiver.timeline.points.reserve(TIMELINE_MOST_POINTS);  // it never grows beyond
    g_sampler.thread = std::thread(SampleUntilStopped);
}

// Once the consumer has stopped; the last point is its end.
void StopTimeline()
{
    {
        std::lock_guard<std::mutex> hold(g_sampler.lock);
        g_sampler.stop = true;
    }
    g_sampler.wake.notify_all();
    if (g_sampler.thread.joinable()) {
        g_sampler.thread.join();
    }
    SampleTimeline();
}

LRESULT CALLBACK ReceiverWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_COPYDATA:
        return OnCopyData(*reinterpret_cast<const COPYDATASTRUCT *>(lparam));
    case WM_TIMER:
        if (wparam == kEndTimer) {
            DestroyWindow(window);
        } else {
            DrawStatus(window);
        }
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wparam, lparam);
    }
}

bool WriteReport(const ConsumerFigures &consumer, const std::vector<OutputProblem> &outputs_incomplete,
                 std::string *error)
{
    RunFigures run;
    run.outputs_incomplete = outputs_incomplete;
    run.seconds = SecondsRunning();
    run.sample_rate = SB_GetSampleRate(g_receiver.buffer);
    run.channels = SB_GetChannels(g_receiver.buffer);
    run.bits_per_sample = SB_GetBitsPerSample(g_receiver.buffer);
    run.fill_level = SB_FillLevel(g_receiver.buffer);
    run.timeline = g_receiver.timeline;
    run.latency = g_receiver.latency;
    g_receiver.intake.frames_received = sb_load_count(g_receiver.buffer->write_count);
    const std::string json = SummaryJson(run, g_receiver.intake, consumer);
    return WriteOutputFile(g_receiver.options.report_path, json, error);
}

// The longest /seconds= the end timer can hold; the option allows more.
UINT EndTimerMs(double seconds)
{
    const double ms = seconds * 1000.0;
    return ms < 4294967295.0 ? static_cast<UINT>(ms) : 4294967295u;
}

}  // namespace

extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR command_line, int show_command)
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
    if (SB_Create(&g_receiver.buffer, g_receiver.options.sample_rate, g_receiver.options.channels) == 0) {
        std::fprintf(stderr, "tolvane-receiver: no memory for the sample buffer\n");
        return 1;
    }

    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = ReceiverWndProc;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    window_class.hIconSm = LoadIconA(nullptr, IDI_APPLICATION);
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    window_class.lpszClassName = RECEIVER_CLASS_NAME;
    if (RegisterClassExA(&window_class) == 0) {
        std::fprintf(stderr, "tolvane-receiver: the window class could not be registered\n");
        return 1;
    }
    // A sender streams to the one window it finds: a second receiver still
    // starts (the first may be about to end), but says so.
    if (FindWindowA(RECEIVER_CLASS_NAME, nullptr) != nullptr) {
        std::fprintf(stderr,
                     "tolvane-receiver: another receiver (window class \"%s\") is running; a sender streams to only "
                     "one of them\n",
                     RECEIVER_CLASS_NAME);
    }
    HWND window = CreateWindowExA(0, RECEIVER_CLASS_NAME, RECEIVER_WINDOW_TITLE, WS_OVERLAPPEDWINDOW, 340, 10,
                                  420, 120, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "tolvane-receiver: the window could not be created\n");
        return 1;
    }
    ShowWindow(window, show_command);
    g_receiver.intake.blocks_per_second.reserve(3600);  // no allocation in the window procedure for an hour
    g_receiver.started = std::chrono::steady_clock::now();
    g_receiver.latency.asked_ms = g_receiver.options.latency_ms;
    // What is heard: the output's delay is part of the target.
    g_receiver.latency.output_ms = g_receiver.options.play ? 1000.0 * PLAY_OUTPUT_SECONDS : 0.0;
    ConsumerPlayback playback;
    playback.small_reads = g_receiver.options.latency_ms > 0.0 || g_receiver.options.play;
    playback.play = g_receiver.options.play;
    ConsumerStart(g_receiver.buffer, g_receiver.options.pace, g_receiver.options.wav_path, &g_receiver.records,
                  playback);
    SetTimer(window, kDisplayTimer, kDisplayMs, nullptr);
    if (g_receiver.options.seconds > 0) {
        SetTimer(window, kEndTimer, EndTimerMs(g_receiver.options.seconds), nullptr);
    }
    StartTimeline();

    MSG message{};
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }

    ConsumerStop();
    StopTimeline();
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
    int exit_code = static_cast<int>(message.wParam);
    for (const OutputProblem &output : incomplete) {
        std::fprintf(stderr, "tolvane-receiver: %s is incomplete: %s\n", output.file.c_str(), output.problem.c_str());
        exit_code = 1;
    }
    if (!g_receiver.options.report_path.empty() && !WriteReport(consumer, incomplete, &error)) {
        std::fprintf(stderr, "tolvane-receiver: the report could not be written: %s\n", error.c_str());
        exit_code = 1;
    }
    SB_Destroy(&g_receiver.buffer);
    return exit_code;
}
