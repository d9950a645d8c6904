/**
 * @file sb_callback.h
 * @brief The callback receiver: a receiving application that runs itself.
 *
 * SB_OpenReceiver registers a window class ("TQuenrith" unless told
 * otherwise), makes the window on a thread of its own and runs its message
 * loop there, hands every WM_COPYDATA to SB_OnCopyData with a SampleBuffer of
 * its own and returns the answer to the sender unchanged. A second thread,
 * the consumer, reads the ring at the chosen pace and calls the caller back
 * with the frames it read: interleaved 32-bit floats of one format (channel
 * count, rate and width of the block that brought them), and two times of the
 * first frame (SbFrameTimes). The frames, format and note callbacks run on
 * the consumer thread, one at a time: an application that checks a stream
 * gets a note of every message (SbMessageNote) woven into its frames, and
 * may see each message's bytes on the window thread as it comes
 * (SbMessageHook), to record them, say.
 *
 * Two times of a frame. The sender stamps each block with its clock after the
 * frames it generated in that tick (the time of the frame it will generate
 * next), and frames may wait at the sender before they go out. So
 *
 *   read_time   SB_GetReadTime's answer for the first frame: the newest
 *               block's stamp carried back to this frame at the stream's
 *               rate. It lies ahead of the frame's own time by the frames of
 *               the block the stamp came with and by what still waited at the
 *               sender behind them (with the default sender: 1024 to 16384
 *               frames of a tick, and up to about 50000 at the start).
 *   frame_time  the frame's own time: the sender's clock when it generated
 *               the frame. It comes from a model of the stamps: for block k
 *               with stamp S, first frame F and n frames, S - (F + n) / rate
 *               is the same for every block that left nothing waiting at the
 *               sender (one that was not full), and frame j's own time is that
 *               value plus j / rate. Until such a block has come,
 *               the smallest value seen stands in (SB_TIME_ESTIMATE): that
 *               estimate is never earlier than the true time. A refused
 *               block, frames without a stamp (block types 1 and 2), a change
 *               of rate, channel count or width, or stamps that no longer fit
 *               the model start it afresh.
 *
 * read_time - frame_time is a whole number of frames (to the stamps'
 * precision) whenever both are known from the same stream.
 *
 * A bounded delay. By default the receiver answers the sender with its whole
 * free room, the sender keeps the ring full, and frames wait nearly a whole
 * ring (about 3 s at 22050 frames a second) before the consumer reads them. With
 * SbReceiverOptions::latency_ms above 0 it keeps about that many milliseconds
 * of frames waiting, as tolvane-receiver /latency= does: nothing on the wire
 * changes, only the free space answered to query 4 and to a block, which
 * becomes the room below the target: min(free space, max(0, target - fill
 * level)), never more than one block of the stream's width and the sender's
 * channel count carries, times the sender's channel count (the sender
 * divides by it). The sender's channel count is its last block's; before
 * the first block, the count the receiver answered to query 2 in the same
 * tick, else 1, raised by one for each tick whose room of 1024 frames or
 * more brought no block (so a sender with more channels than assumed starts
 * within three ticks, and none makes more than the room). A block that was
 * taken in is answered its room below the target and at least 1, since 0
 * tells the sender that a block was refused (the sender shows the answer as
 * BufSpace=); a refused block is answered 0. The target, in whole frames
 * (rounded down), is figured again for every message at the rate the
 * receiver has then. The sender comes every 50 ms, a tick at times late, and
 * makes frames only when it may send 1024 or more: when a tick finds the
 * ring below its target and holding less than a tick of the stream and
 * 30 ms, it is told of 1024 frames even where the room below the target is
 * less (the ring may then hold up to 1024 frames above the target for a
 * tick), and a target below a tick and 30 ms (80 ms; below 20480 frames a
 * second, 1024 frames more: 208 ms at 8000) would let the ring run dry: the
 * target is raised to that floor at each rate; a target above what the ring
 * holds (65535 frames) is cut to it. SB_GetReceiverLatency tells the
 * target held and whether the floor raised
 * it. The consumer reads at its pace as always (SB_PACE_REALTIME reads about
 * 10 ms at a time).
 *
 * Threads. SB_OpenReceiver, SB_CloseReceiver, SB_WaitReceiver,
 * SB_GetReceiverStatus and SB_GetReceiverLatency may be called from any
 * thread, the callbacks included (SB_WaitReceiver from a callback answers at
 * once). At most
 * SB_MAX_RECEIVERS receivers are open at a time in a process; each needs a
 * window class of its own.
 *
 * On Linux the window is one of the Win32 layer's: a close signal (SIGINT,
 * SIGTERM, SIGHUP) or Ctrl-C closes it, which ends the receiver.
 *
 * Calling convention: every function of the library, those of this header
 * included, and the callbacks and the hook use the platform's default C calling
 * convention (cdecl on 32-bit x86; the one convention of x86-64 and aarch64),
 * with C linkage and undecorated names. This header is C99 and does not
 * depend on long double.
 */
#ifndef TOLVANE_MESSAGING_SB_CALLBACK_H
#define TOLVANE_MESSAGING_SB_CALLBACK_H

#include <stdint.h>

#include "utils/extended80.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The C calling convention, spelled out where a compiler could be told to
    default to another (32-bit x86); empty elsewhere. */
#if defined(_MSC_VER)
#define SB_CDECL __cdecl
#elif defined(__GNUC__) && defined(__i386__)
#define SB_CDECL __attribute__((cdecl))
#else
#define SB_CDECL
#endif

/** Most receivers open at once in one process. */
#define SB_MAX_RECEIVERS 8

/** Most frames one call of the frames callback may be asked to take. */
#define SB_MAX_FRAMES_PER_CALLBACK 16384

/** @name Pace of the consumer (SbReceiverOptions::pace) */
/** @{ */
/** As an audio device would play: the frames due by the clock since the
    stream's first frames, in reads of about 10 ms; when the ring runs dry the
    clock starts again with the next frames. */
#define SB_PACE_REALTIME 0
/** Everything, as soon as it is there, up to frames_per_callback at a time. */
#define SB_PACE_FAST 1
/** Exactly frames_per_callback frames a call, as soon as that many wait (fewer
    only just before a change of format); the callback's own blocking write to
    an audio device sets the pace. With a bounded delay (latency_ms) the ring
    must be able to hold a whole period: frames_per_callback above the frames
    that delay holds at the starting rate is refused (SB_RECEIVER_ERR_ARGUMENT). */
#define SB_PACE_DEVICE 2
/** No frames at all: the ring fills and the sender is answered as a full
    ring answers (a receiver that only looks at the messages). The notes
    come as the consumer takes them, there being no frames to weave them
    into. */
#define SB_PACE_NONE 3
/** @} */

/** @name Kinds of a frame's own time (SbFrameTimes::frame_time_kind) */
/** @{ */
/** No own time: no stamp yet, or frames that came without one. */
#define SB_TIME_NONE 0
/** The smallest backlog seen so far taken as none: at or after the true time. */
#define SB_TIME_ESTIMATE 1
/** From a block that left nothing waiting at the sender. */
#define SB_TIME_EXACT 2
/** @} */

/** @name Results of the functions and the callbacks */
/** @{ */
/** Done; from a callback: go on. */
#define SB_RECEIVER_OK 0
/** From a callback: end the receiver (both threads); the handle stays valid
    until SB_CloseReceiver. */
#define SB_RECEIVER_STOP 1
/** An argument is missing or out of its range, a negative latency_ms
    included, or SB_PACE_DEVICE with more frames_per_callback than latency_ms
    holds (the text says which rule). */
#define SB_RECEIVER_ERR_ARGUMENT (-1)
/** SbReceiverOptions::struct_bytes (or SbReceiverNotes::struct_bytes) is not
    the size of a record this library knows. */
#define SB_RECEIVER_ERR_VERSION (-2)
/** SB_MAX_RECEIVERS receivers are open already. */
#define SB_RECEIVER_ERR_TOO_MANY (-3)
/** No memory for the receiver's buffer and records. */
#define SB_RECEIVER_ERR_NO_MEMORY (-4)
/** A thread could not be started. */
#define SB_RECEIVER_ERR_THREAD (-5)
/** The window class could not be registered: this process has registered it
    already (another receiver of the same class, say), or the platform does
    not take the name. */
#define SB_RECEIVER_ERR_CLASS (-6)
/** The window could not be made (on Linux: the per-user socket directory is
    not usable; the program's standard error says why). */
#define SB_RECEIVER_ERR_WINDOW (-7)
/** Not an open receiver: never opened, or closed already. */
#define SB_RECEIVER_ERR_HANDLE (-8)
/** @} */

/** A receiver's handle: above 0. A handle is not given out again (before a
    slot of the table has served 2^27 receivers), so one that was closed stays
    recognisably closed. */
typedef int32_t SbReceiverId;

/** The two times of the first frame of a call (see the file's description). */
typedef struct SbFrameTimes {
    int64_t first_frame;      /**< number of the first frame in the stream (frames read before it) */
    int32_t read_time_known;  /**< 1 when SB_GetReadTime answered 1; else 0, and read_time is 0 */
    int32_t frame_time_kind;  /**< SB_TIME_NONE, SB_TIME_ESTIMATE or SB_TIME_EXACT */
    double read_time;         /**< SB_GetReadTime's answer, seconds since 1970 UTC, rounded to a double */
    double frame_time;        /**< the frame's own time, seconds since 1970 UTC; 0 with SB_TIME_NONE */
    Extended80 read_stamp;    /**< read_time at the stamps' own precision */
    Extended80 frame_stamp;   /**< frame_time at the stamps' own precision */
    int32_t fill_level;       /**< frames that waited in the ring just before this call's frames were read (they included); a record of an earlier version held zero here */
} SbFrameTimes;               /* 56 bytes; every field at the same offset on every target */

/** @name Kinds of a message (SbMessageNote::msg_type) */
/** @{ */
/** Not an audio message of a known type (too short, or another type). */
#define SB_MESSAGE_OTHER 0
/** A block without a stamp, 32-bit header fields. */
#define SB_MESSAGE_LONG_BLOCK 1
/** A block without a stamp, 16-bit width and channel count. */
#define SB_MESSAGE_SHORT_BLOCK 2
/** A block with the sender's stamp. */
#define SB_MESSAGE_TIMED_BLOCK 3
/** A query (presence, channel count, rate, free space, fill level). */
#define SB_MESSAGE_QUERY 4
/** @} */

/**
 * One message as the window took it: what it was, what it did to the ring
 * and what the sender was answered. The fields of a block are its own
 * header's, read once from its bytes when it came (the ring's header may
 * have moved on since). Every field at the same offset on every target.
 */
typedef struct SbMessageNote {
    int32_t struct_bytes;       /**< sizeof(SbMessageNote) of the library that filled it: fields are only ever added at the end */
    int32_t msg_type;           /**< SB_MESSAGE_OTHER to SB_MESSAGE_QUERY */
    int32_t answer;             /**< what the sender was answered: the module's answer, bounded by latency_ms */
    int32_t module_answer;      /**< what the receiving half answered before any bounded delay; 0 for a refused block */
    int64_t sequence;           /**< messages the window took before this one */
    int64_t first_frame;        /**< frames the ring had taken in before this message: the number of a block's first frame */
    int64_t frames_carried;     /**< a block's whole frames in its data part; else 0 */
    int64_t frames_stored;      /**< frames the message put into the ring (0 for a refused block) */
    int64_t data_bytes;         /**< a block's bytes behind its header; else 0 */
    double sample_rate;         /**< a block's rate as it said it (any double another program sent); else 0 */
    int32_t bits_per_sample;    /**< a block's width as it said it; else 0 */
    int32_t channels;           /**< a block's channel count as it said it; else 0 */
    int32_t query_code;         /**< a query's code (1 presence to 5 fill level, or any other value sent); else 0 */
    int32_t notes_lost_before;  /**< 1 when notes of messages just before this one found no room and are missing; else 0 */
    double arrived;             /**< when the window got it, on SB_ReceiverClock's clock */
    double arrived_wall;        /**< the same, seconds since 1970 UTC */
    uint64_t data_id;           /**< the envelope's dwData */
    uint32_t byte_count;        /**< the envelope's cbData: the message's bytes */
    int32_t has_stamp;          /**< 1 for a timed block long enough to hold its stamp; else 0 */
    Extended80 stamp;           /**< a timed block's stamp as it came (NaN and every other encoding included); else zero */
    uint8_t reserved_122[6];    /**< zero */
} SbMessageNote;                /* 128 bytes */

/**
 * Takes the frames of one call: `frame_count` (1 to frames_per_callback)
 * frames of `channels` (1 to 4) interleaved floats at `frames`, full scale
 * -1.0 to +1.0, of a stream at `sample_rate` frames a second. The array and
 * the times are valid during the call only. Answer SB_RECEIVER_OK to go on or
 * SB_RECEIVER_STOP to end the receiver.
 */
typedef int32_t(SB_CDECL *SbFramesCallback)(void *user, const float *frames, int32_t frame_count, int32_t channels,
                                            double sample_rate, const SbFrameTimes *times);

/**
 * Told before the first frames of a stream and before the first frames of
 * each change of channel count, rate or width: `channels` (1 to 4),
 * `sample_rate` (as the block said it; may be any double another program
 * sent) and `bits_per_sample` (8, 16 or 32) of the frames that follow. Answer
 * as the frames callback does.
 */
typedef int32_t(SB_CDECL *SbFormatCallback)(void *user, int32_t channels, double sample_rate,
                                            int32_t bits_per_sample);

/**
 * Told on the consumer thread of every message the window took (queries and
 * refused blocks included), in the order it took them, woven into the frames
 * callbacks by frame number: a note comes after every call whose frames all
 * lie before its first_frame and before the call that holds its first frame,
 * so a block's note always precedes its frames. Notes of messages after the
 * last frames delivered come when the consumer sees them once those frames
 * are delivered, and the rest when the receiver ends. The record is valid
 * during the call only. Answer as the frames callback does.
 */
typedef int32_t(SB_CDECL *SbNoteCallback)(void *user, const SbMessageNote *note);

/**
 * Called on the window thread for every message while the sender waits for
 * its answer, after the answer is settled: `note` as the note callback will
 * get it, and the message's `byte_count` bytes at `bytes` (null when there
 * are none). Both are valid during the call only. It holds up the sender and
 * every message behind it: it must be quick, must not allocate, block or
 * wait for the consumer, and may call no function of this header but
 * SB_GetReceiverStatus, SB_GetReceiverLatency and SB_ReceiverClock.
 */
typedef void(SB_CDECL *SbMessageHook)(void *user, const SbMessageNote *note, const void *bytes, uint32_t byte_count);

/**
 * Called on the consumer thread whenever a round finds no frames due and no
 * note to tell, before the consumer waits up to SbReceiverNotes::idle_ms for
 * the next note: an application that feeds a device keeps it going here (with
 * silence while the ring is dry, say), and may block for as long as the
 * device's own pace needs. Answer as the frames callback does.
 */
typedef int32_t(SB_CDECL *SbIdleCallback)(void *user);

/**
 * What SB_OpenReceiver is told. Fill it with SB_InitReceiverOptions, then set
 * what differs. The strings are copied at the open.
 */
typedef struct SbReceiverOptions {
    int32_t struct_bytes;         /**< sizeof(SbReceiverOptions), as SB_InitReceiverOptions sets it */
    int32_t pace;                 /**< SB_PACE_REALTIME (the default), SB_PACE_FAST, SB_PACE_DEVICE or SB_PACE_NONE */
    double sample_rate;           /**< the rate the receiver answers with until a block says another; above 0; 22050 */
    int32_t channels;             /**< likewise the channel count, 1 to 4; 2 */
    int32_t frames_per_callback;  /**< most frames of one call, 1 to SB_MAX_FRAMES_PER_CALLBACK; 1024 */
    int32_t show_window;          /**< 1 shows the window (on Linux: the terminal is its keyboard); 0 keeps it hidden (the sender finds it all the same); 0 */
    int32_t latency_ms;           /**< 0 (the default): answer the sender with the whole free room; above 0: keep about this many milliseconds of frames waiting, raised to the floor at each rate (see "A bounded delay" above); below 0 is refused */
    const char *window_class;     /**< class the sender looks for, 1 to 255 characters (the Linux layer takes up to 24); null: "TQuenrith" */
    const char *window_title;     /**< null: "Tolvane receiver" */
    SbFramesCallback on_frames;   /**< required */
    SbFormatCallback on_format;   /**< may be null */
    void *user;                   /**< handed to every callback and the hook as it is */
} SbReceiverOptions;

/**
 * What an application that checks a stream asks for beside the frames
 * (SB_OpenReceiverWithNotes): a record of its own, so that the options keep
 * their layout for every program built before it. Fill it with
 * SB_InitReceiverNotes, then set the callbacks wanted.
 */
typedef struct SbReceiverNotes {
    int32_t struct_bytes;       /**< sizeof(SbReceiverNotes), as SB_InitReceiverNotes sets it; the first version's size (without on_idle: 16 bytes on 32-bit targets, 24 on 64-bit) is taken too */
    int32_t idle_ms;            /**< with on_idle: the longest the consumer waits for a note after each idle call, 1 to 1000 ms; 0: 10 ms (the field was reserved, zero, in the first version) */
    SbNoteCallback on_note;     /**< a note of every message on the consumer thread; may be null */
    SbMessageHook on_message;   /**< each message's bytes on the window thread; may be null */
    SbIdleCallback on_idle;     /**< told on the consumer thread whenever a round had nothing to hand on; may be null */
    int32_t output_ms;          /**< with latency_ms: the milliseconds of it that the application's output holds after the ring (a device's buffers), 0 or more; the ring holds the rest (at least its floor), and before the first block, while the output is empty too, the room includes this part; 0: none; without latency_ms it has no use */
    int32_t reserved_end;       /**< zero */
} SbReceiverNotes;              /* 28 bytes on 32-bit targets, 40 on 64-bit */

/** What a receiver has done so far (SB_GetReceiverStatus). */
typedef struct SbReceiverStatus {
    int64_t frames_received;   /**< frames the window took into the ring */
    int64_t frames_delivered;  /**< frames handed to the frames callback */
    int64_t blocks;            /**< blocks (types 1 to 3) that reached the window */
    int64_t blocks_refused;    /**< of them, blocks answered 0 that carried frames (no room) */
    int32_t running;           /**< 1 while both threads run; 0 once the receiver has ended */
    int32_t fill_level;        /**< frames waiting in the ring now */
} SbReceiverStatus;            /* 40 bytes */

/** The bounded delay a receiver keeps (SB_GetReceiverLatency). */
typedef struct SbReceiverLatency {
    double asked_ms;       /**< SbReceiverOptions::latency_ms; 0 when the receiver keeps no bounded delay */
    double held_ms;        /**< the target of the last answer to query 4 or to a block: asked_ms, or the floor where that is higher, or the 65535 frames the ring holds where that is lower, in whole frames at held_rate; 0 before the first such answer and without a bounded delay */
    double held_rate;      /**< the rate held_ms was figured at: the receiver's rate at that answer, as the last block said it (before the first block, SbReceiverOptions::sample_rate) */
    int32_t raised;        /**< 1 once the floor has raised the target at the rate a block said; else 0 (queries before the first block, at the rate the receiver started with, do not count) */
    int32_t cut;           /**< 1 once the target was cut to the 65535 frames the ring holds; else 0 (a record of an earlier version held zero here) */
} SbReceiverLatency;       /* 32 bytes */

/** The format the ring's header holds (SB_GetReceiverFormat): what the last
    block said, whether it stored frames or not, or the options' until a block
    came. The frames that wait may be of earlier blocks' formats. */
typedef struct SbReceiverFormat {
    double sample_rate;        /**< as the last block said it (any double another program sent) */
    int32_t channels;          /**< likewise */
    int32_t bits_per_sample;   /**< likewise */
} SbReceiverFormat;            /* 16 bytes */

/** @name The receiver's window text (SB_SetReceiverText) */
/** @{ */
/** Lines of text the window shows, numbered from 0 at its top. */
#define SB_RECEIVER_TEXT_LINES 8
/** Most bytes of one line, its terminating zero included. */
#define SB_RECEIVER_TEXT_BYTES 128
/** @} */

/** Seconds on a steady clock that SbMessageNote::arrived uses: it never goes
    back and does not follow changes of the wall clock; its origin is the
    platform's (differences of it are durations). */
double SB_CDECL SB_ReceiverClock(void);

/** Fills `options` with the defaults named at each field; null does nothing. */
void SB_CDECL SB_InitReceiverOptions(SbReceiverOptions *options);

/** Fills `notes` with its size and no callbacks; null does nothing. */
void SB_CDECL SB_InitReceiverNotes(SbReceiverNotes *notes);

/**
 * Opens a receiver: checks the options, makes its buffer, starts its window's
 * thread and waits until the window is there (or could not be made), then
 * starts the consumer. SB_RECEIVER_OK and the handle in `*receiver`, or an
 * error code (SB_ReceiverErrorText says it in words) with `*receiver` set to
 * 0 and nothing left behind. The handle is stored in `*receiver` before
 * either thread starts, so a callback may read it there from its first call
 * on (and hand it to SB_GetReceiverStatus). From the moment it returns OK the
 * sender finds the window.
 *
 * The window lets WM_COPYDATA in from processes of lower integrity (on
 * Windows Vista and later, ChangeWindowMessageFilterEx with MSGFLT_ALLOW,
 * looked up in user32 at run time; older systems filter nothing): a receiver
 * run as administrator takes the blocks of an ordinary sender. The Linux
 * layer filters nothing. While a receiver of the same class is being closed (from its
 * own callback, say), the open waits until that one is freed.
 */
int32_t SB_CDECL SB_OpenReceiver(const SbReceiverOptions *options, SbReceiverId *receiver);

/**
 * SB_OpenReceiver with the note callback and the message hook of `notes`
 * (null: none, as SB_OpenReceiver). SB_RECEIVER_ERR_VERSION for a notes
 * record of another size; all else as SB_OpenReceiver.
 */
int32_t SB_CDECL SB_OpenReceiverWithNotes(const SbReceiverOptions *options, const SbReceiverNotes *notes,
                                          SbReceiverId *receiver);

/**
 * Ends the receiver if it runs and frees all it holds; from any thread. From
 * another thread it returns once both threads have ended (after a callback
 * that is running has returned) and everything is freed. From one of the
 * receiver's own callbacks it returns at once, and the consumer frees
 * everything as soon as that callback has returned. SB_RECEIVER_OK, or
 * SB_RECEIVER_ERR_HANDLE for a receiver that is not open.
 */
int32_t SB_CDECL SB_CloseReceiver(SbReceiverId receiver);

/**
 * Waits up to `timeout_ms` milliseconds (-1: without end) for the receiver to
 * end: its window closed (by the user, or on Linux by a close signal), a
 * callback answered SB_RECEIVER_STOP, or it was closed (one that is being
 * closed has ended once it is freed). 1 when it has ended, 0 when it still
 * runs after the wait (from a callback or the window of its own: at once),
 * SB_RECEIVER_ERR_HANDLE for a handle that was never given out.
 */
int32_t SB_CDECL SB_WaitReceiver(SbReceiverId receiver, int32_t timeout_ms);

/**
 * Ends the receiver as the closing of its window does, and keeps its handle:
 * both threads end, the notes not yet told are told (frames still waiting
 * are not handed on), and from then on SB_GetReceiverStatus,
 * SB_GetReceiverLatency and SB_GetReceiverFormat tell the final figures until
 * SB_CloseReceiver frees it. From another thread it returns once both threads
 * have ended; from a callback of its own it asks and returns at once.
 * SB_RECEIVER_OK, or SB_RECEIVER_ERR_HANDLE for a receiver that is not open.
 */
int32_t SB_CDECL SB_StopReceiver(SbReceiverId receiver);

/**
 * Shows `text` as line `line` (0 to SB_RECEIVER_TEXT_LINES - 1) of the
 * receiver's window, in place of that line's text before: its first
 * SB_RECEIVER_TEXT_BYTES - 1 bytes. The window's thread draws it soon after;
 * the call does not wait for that, allocates nothing and may come from any
 * thread, the callbacks and the hook included. On Linux a shown window's
 * lines are written to its terminal (or standard output) as they change.
 * SB_RECEIVER_OK, SB_RECEIVER_ERR_HANDLE for a receiver that is not open,
 * SB_RECEIVER_ERR_ARGUMENT for another line or no text.
 */
int32_t SB_CDECL SB_SetReceiverText(SbReceiverId receiver, int32_t line, const char *text);

/** The ring's format now into `*format`: SB_RECEIVER_OK, SB_RECEIVER_ERR_HANDLE
    for one that is not open, SB_RECEIVER_ERR_ARGUMENT without `format`. */
int32_t SB_CDECL SB_GetReceiverFormat(SbReceiverId receiver, SbReceiverFormat *format);

/** The receiver's figures into `*status`: SB_RECEIVER_OK, SB_RECEIVER_ERR_HANDLE
    for one that is not open, SB_RECEIVER_ERR_ARGUMENT without `status`. */
int32_t SB_CDECL SB_GetReceiverStatus(SbReceiverId receiver, SbReceiverStatus *status);

/** The bounded delay the receiver keeps into `*latency`: SB_RECEIVER_OK,
    SB_RECEIVER_ERR_HANDLE for one that is not open, SB_RECEIVER_ERR_ARGUMENT
    without `latency`. A receiver opened without latency_ms answers a record
    of zeros. */
int32_t SB_CDECL SB_GetReceiverLatency(SbReceiverId receiver, SbReceiverLatency *latency);

/** The meaning of a result of this header's functions as a constant English
    sentence; "unknown result" for any other value. Never null. */
const char *SB_CDECL SB_ReceiverErrorText(int32_t code);

#ifdef __cplusplus
}
#endif

#endif
