// The probe's checks, in their order: queries, how free space and fill level
// move with a block (and whether the receiver consumes), blocks of every type,
// width and channel count, the limits of the ring, bad messages. Each sends
// real bytes and compares the answer. Every run has the same rows: a row that
// cannot run is skipped and says why.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "messaging/sb_formats.h"
#include "messaging/sb_wire_build.h"
#include "probe/probe.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kRingMost = 65535;
constexpr int32_t kRoomNeeded = 20000;  // frames the block checks need
constexpr int32_t kMovingFrames = 4096;  // the block that shows how the answers move
constexpr UINT kAnswerMs = 10000;        // a message not answered by then has no answer
constexpr int kSumRounds = 3;

struct Answer {
    bool answered = false;
    int32_t value = 0;
};

struct Probe {
    HWND self = nullptr;
    HWND target = nullptr;
    ProbeResult result;
    double rate = 22050.0;
    int32_t channels = 2;
    // Set when a message had no answer: no further message is sent, and the
    // rows that would send one are skipped with this reason.
    std::string silent;
    // Why the block checks cannot run: no room, or free space answers that
    // are not the free space.
    std::string no_blocks;
    Clock::time_point row_started = Clock::now();
};

Answer Send(Probe &probe, const std::vector<uint8_t> &message)
{
    if (!probe.silent.empty()) {
        return {};
    }
    COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(message.size()),
                            const_cast<uint8_t *>(message.data())};
    DWORD_PTR result = 0;
    if (SendMessageTimeoutA(probe.target, WM_COPYDATA, reinterpret_cast<WPARAM>(probe.self),
                            reinterpret_cast<LPARAM>(&envelope), SMTO_NORMAL, kAnswerMs, &result) == 0) {
        probe.silent = "not run: the receiver did not answer an earlier message";
        return {};
    }
    // The answer is a signed 32-bit value, whatever the width of LRESULT.
    return {true, static_cast<int32_t>(result)};
}

Answer Ask(Probe &probe, int32_t code, const std::string &text = "")
{
    std::vector<uint8_t> query = BuildQuery(code);
    // At most 80 characters; a longer text fills the field unterminated.
    std::memcpy(&query[offsetof(QueryMessage, query_text)], text.data(), std::min<size_t>(text.size(), SB_TEXT_BYTES));
    return Send(probe, query);
}

double Seconds(Clock::duration elapsed)
{
    return std::chrono::duration<double>(elapsed).count();
}

// A row, timed from the end of the row before it: the messages it sent.
void Row(Probe &probe, const std::string &behaviour, const std::string &sent, const std::string &expected,
         const std::string &seen, bool pass, const std::string &mode = "exact")
{
    const Clock::time_point now = Clock::now();
    ProbeRow row{behaviour, sent, expected, seen, pass, mode, Seconds(now - probe.row_started)};
    probe.row_started = now;
    if (mode != "skipped" && mode != "info") {
        (pass ? probe.result.passed : probe.result.failed) += 1;
    }
    probe.result.rows.push_back(row);
}

// Records the row as skipped when it cannot run (a message had no answer, or
// `reason` says why) and returns true then.
bool Skipped(Probe &probe, const std::string &behaviour, const std::string &sent, const std::string &reason = "")
{
    const std::string &why = !probe.silent.empty() ? probe.silent : reason;
    if (why.empty()) {
        return false;
    }
    Row(probe, behaviour, sent, "-", why, true, "skipped");
    return true;
}

std::string N(long long value)
{
    return std::to_string(value);
}

std::string Seen(const Answer &answer)
{
    return answer.answered ? N(answer.value) : "no answer";
}

bool Is(const Answer &answer, int32_t value)
{
    return answer.answered && answer.value == value;
}

std::string Ms(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f ms", seconds * 1000.0);
    return text;
}

const char *TypeName(int32_t type)
{
    return type == MSG_LONG_BLOCK ? "long (type 1)" : type == MSG_SHORT_BLOCK ? "short (type 2)" : "timed (type 3)";
}

BlockSpec Spec(const Probe &probe, int32_t type, int32_t bits, int32_t channels, int32_t frames)
{
    BlockSpec spec;
    spec.msg_type = type;
    spec.sample_rate = probe.rate;
    spec.bits = bits;
    spec.channels = channels;
    spec.frames = frames;
    spec.pattern = true;
    return spec;
}

// A block whose frames all fit: answered with the free space that remains,
// which is also what the fill level asked just before leaves. A consumer can
// only free frames meanwhile: then the answer may be larger, never smaller.
void CheckBlockAnswer(Probe &probe, const std::string &behaviour, const std::string &sent, const BlockSpec &spec,
                      int32_t stored)
{
    if (Skipped(probe, behaviour, sent, probe.no_blocks)) {
        return;
    }
    const Answer fill = Ask(probe, QUERY_FILL_LEVEL);
    const Answer before = Ask(probe, QUERY_FREE_SPACE);
    const Answer answer = Send(probe, BuildBlock(spec));
    const std::string mode = probe.result.consumes ? "tolerant" : "exact";
    if (!fill.answered || !before.answered || !answer.answered) {
        Row(probe, behaviour, sent, "the free space that remains", "fill " + Seen(fill) + ", free space " +
            Seen(before) + ", block " + Seen(answer), false, mode);
        return;
    }
    // Answers of the receiver under test are any int32: no sum may overflow.
    const int64_t by_free = static_cast<int64_t>(before.value) - stored;
    const int64_t by_fill = static_cast<int64_t>(kRingMost) - fill.value - stored;
    const std::string basis = " (free space " + N(before.value) + " less " + N(stored) + ", after fill level " +
                              N(fill.value) + ")";
    if (probe.result.consumes) {
        Row(probe, behaviour, sent, ">= " + N(std::max(by_free, by_fill)) + basis, N(answer.value),
            answer.value >= by_free && answer.value >= by_fill && answer.value <= kRingMost, mode);
    } else {
        Row(probe, behaviour, sent, N(by_free) + basis, N(answer.value),
            answer.value == by_free && answer.value == by_fill, mode);
    }
}

void CheckSimpleQuery(Probe &probe, const std::string &behaviour, const std::string &sent, int32_t code,
                      const std::string &expected, bool (*good)(int32_t), Answer *answer = nullptr,
                      const std::string &text = "")
{
    if (Skipped(probe, behaviour, sent)) {
        return;
    }
    const Answer seen = Ask(probe, code, text);
    Row(probe, behaviour, sent, expected, Seen(seen), seen.answered && good(seen.value));
    if (answer != nullptr) {
        *answer = seen;
    }
}

// Asked fill level first, the sum is 65535 or more: a consumer can only raise
// the free space before it is asked. Asked free space first, 65535 or less.
// Without a consumer both are 65535. Three rounds, for a consumer that took
// frames in between by chance.
void CheckSum(Probe &probe)
{
    const std::string behaviour = "reports free space and fill level that add up to 65535";
    const std::string sent = "queries 5 (fill) and 4 (free), then 4 and 5; three times";
    if (Skipped(probe, behaviour, sent)) {
        return;
    }
    std::string seen;
    bool pass = true;
    for (int round = 0; round < kSumRounds && pass; ++round) {
        const Answer fill_first = Ask(probe, QUERY_FILL_LEVEL);
        const Answer free_next = Ask(probe, QUERY_FREE_SPACE);
        const Answer free_first = Ask(probe, QUERY_FREE_SPACE);
        const Answer fill_next = Ask(probe, QUERY_FILL_LEVEL);
        if (!fill_first.answered || !free_next.answered || !free_first.answered || !fill_next.answered) {
            seen = "no answer";
            pass = false;
            break;
        }
        const int64_t up = static_cast<int64_t>(fill_first.value) + free_next.value;
        const int64_t down = static_cast<int64_t>(free_first.value) + fill_next.value;
        seen = "fill " + N(fill_first.value) + " + free " + N(free_next.value) + " = " + N(up) + ", free " +
               N(free_first.value) + " + fill " + N(fill_next.value) + " = " + N(down);
        pass = up >= kRingMost && down <= kRingMost && up <= kRingMost + probe.rate && down >= kRingMost - probe.rate;
    }
    Row(probe, behaviour, sent, "65535 (while it consumes: no less with fill asked first, no more with free space first)",
        seen, pass);
}

void CheckQueries(Probe &probe)
{
    CheckSimpleQuery(probe, "answers that it is there", "query 0 (presence)", QUERY_PRESENCE, "1",
                     [](int32_t value) { return value == 1; });
    Answer channels;
    CheckSimpleQuery(probe, "reports its channel count", "query 1 (channels)", QUERY_CHANNELS, "1 or more",
                     [](int32_t value) { return value >= 1; }, &channels);
    if (channels.answered) {
        probe.channels = channels.value;
    }
    Answer rate;
    CheckSimpleQuery(probe, "reports its sample rate", "query 2 (sample rate)", QUERY_SAMPLE_RATE, "1 or more",
                     [](int32_t value) { return value >= 1; }, &rate);
    if (rate.answered && rate.value >= 1) {
        probe.rate = rate.value;
    }
    CheckSum(probe);
    for (int32_t code : {3, 6, -1}) {
        CheckSimpleQuery(probe, "answers 0 to a query code it does not know", "query " + N(code), code, "0",
                         [](int32_t value) { return value == 0; });
    }
    CheckSimpleQuery(probe, "takes a query with a 100-character text",
                     "query 0 with 80 characters of text, unterminated", QUERY_PRESENCE, "1",
                     [](int32_t value) { return value == 1; }, nullptr, std::string(100, 'q'));
}

// A block of 4096 frames between two pairs of queries: the block is answered
// with the free space that remains, query 4 answers the same after it, and
// query 5 has risen by the block's frames. The fill level 400 ms later tells
// whether the receiver consumes. A receiver that answers one query for the
// other is caught here, before any block is sized by its free space.
void CheckMovesWithABlock(Probe &probe)
{
    const std::string consumes_behaviour = "consumes what it receives";
    const std::string consumes_sent = N(kMovingFrames) + " frames, then query 5 twice, 400 ms apart";
    const std::string behaviour = "reports free space and fill level that move with a block";
    const std::string sent = "queries 5 and 4, timed block of " + N(kMovingFrames) + " frames, queries 4 and 5";
    if (Skipped(probe, consumes_behaviour, consumes_sent)) {
        Skipped(probe, behaviour, sent);
        return;
    }
    const Answer fill_before = Ask(probe, QUERY_FILL_LEVEL);
    const Answer free_before = Ask(probe, QUERY_FREE_SPACE);
    const Answer answer = Send(probe, BuildBlock(Spec(probe, MSG_TIMED_BLOCK, 16, 2, kMovingFrames)));
    const Answer free_after = Ask(probe, QUERY_FREE_SPACE);
    const Answer fill_after = Ask(probe, QUERY_FILL_LEVEL);
    if (probe.silent.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    const Answer fill_later = Ask(probe, QUERY_FILL_LEVEL);
    // A fill level that moves by itself, whichever way (one that rises may be
    // a free space answered for it), makes the answers that depend on it
    // checked tolerantly.
    probe.result.consumes = fill_after.answered && fill_later.answered && fill_later.value != fill_after.value;
    const char *found = !probe.result.consumes                ? "no"
                        : fill_later.value < fill_after.value ? "yes"
                                                              : "its fill level rises by itself";
    Row(probe, consumes_behaviour, consumes_sent,
        "(found out: answers that depend on it are checked exactly if it does not)",
        std::string(found) + ": fill " + Seen(fill_after) + ", then " + Seen(fill_later), true, "info");

    const std::string mode = probe.result.consumes ? "tolerant" : "exact";
    const std::string seen = "fill " + Seen(fill_before) + ", free " + Seen(free_before) + "; block answered " +
                             Seen(answer) + "; then free " + Seen(free_after) + ", fill " + Seen(fill_after);
    if (!fill_before.answered || !free_before.answered || !answer.answered || !free_after.answered ||
        !fill_after.answered) {
        Row(probe, behaviour, sent, "answers to each", seen, false, mode);
        return;
    }
    const int64_t l0 = fill_before.value;
    const int64_t f0 = free_before.value;
    const int64_t a = answer.value;
    const int64_t f1 = free_after.value;
    const int64_t l1 = fill_after.value;
    const int64_t n = kMovingFrames;
    const bool stored = a != 0;  // a block refused for want of room is answered 0
    std::string expected;
    bool pass = false;
    // A consumer may free the room while the block waits for it.
    if (f0 < n && !(probe.result.consumes && stored)) {
        expected = "0 (refused: free space " + N(f0) + " is less than " + N(n) + "), then free and fill unchanged";
        pass = !stored && (probe.result.consumes || (f1 == f0 && l1 == l0));
    } else if (!probe.result.consumes) {
        expected = "answer " + N(f0 - n) + ", then free " + N(f0 - n) + " and fill " + N(l0 + n);
        pass = stored && a == f0 - n && f1 == a && l1 == l0 + n;
    } else {
        expected = "answer " + N(std::max(f0, kRingMost - l0) - n) + " or more, then free no less than the answer, "
                   "fill no more than " + N(l0 + n);
        pass = stored && a >= f0 - n && a >= kRingMost - l0 - n && a <= kRingMost && f1 >= a && f1 <= kRingMost &&
               l1 <= l0 + n;
    }
    std::string why;
    if (!pass && stored) {
        const bool free_differs = probe.result.consumes ? f1 < a : f1 != a;
        // Swapped: query 5 tells the free space the block was answered with,
        // query 4 the fill level it left (less what a consumer took since).
        const int64_t slack = probe.result.consumes ? n : 0;
        if (l1 >= a && l1 - a <= slack && f1 <= kRingMost - a && kRingMost - a - f1 <= slack) {
            why = ": query 5 answers the free space the block was answered with, query 4 something else: the two "
                  "look swapped (code 4 is the free space, code 5 the fill level)";
        } else if (free_differs) {
            why = ": query 4 does not answer the free space the block was answered with";
        } else if (a < kRingMost - l0 - n) {
            why = ": the block's answer is less than the room its fill level left";
        }
        if (free_differs) {
            probe.no_blocks = "not run: its free space answer is not the free space (see \"" + behaviour + "\")";
        }
    } else if (!pass && !stored && f0 >= n) {
        why = ": it refused a block it said it had room for";
    }
    Row(probe, behaviour, sent, expected, seen + why, pass, mode);
}

void CheckRoom(Probe &probe)
{
    const std::string behaviour = "has room for the block checks";
    const std::string sent = "query 4 (free space)";
    if (Skipped(probe, behaviour, sent, probe.no_blocks)) {
        return;
    }
    const Answer room = Ask(probe, QUERY_FREE_SPACE);
    const bool pass = room.answered && room.value >= kRoomNeeded && room.value <= kRingMost;
    std::string seen = Seen(room);
    if (room.answered && !pass) {
        // Blocks are sized by the room a receiver reports: one that claims
        // more than a ring holds gets none.
        seen += room.value > kRingMost ? " (more than its ring of 65535 frames can hold)"
                                       : " (start the receiver anew, or let it consume)";
        probe.no_blocks = "not run: no room for the block checks (free space " + N(room.value) + ")";
    }
    Row(probe, behaviour, sent, N(kRoomNeeded) + " to " + N(kRingMost) + " frames", seen, pass);
}

// A message answered 0 (skipped for `reason` when it is given).
void CheckAnswersZero(Probe &probe, const std::string &behaviour, const std::string &sent,
                      const std::vector<uint8_t> &message, const std::string &reason = "")
{
    if (!Skipped(probe, behaviour, sent, reason)) {
        const Answer answer = Send(probe, message);
        Row(probe, behaviour, sent, "0", Seen(answer), Is(answer, 0));
    }
}

void CheckBlocks(Probe &probe)
{
    for (int32_t type : {MSG_LONG_BLOCK, MSG_SHORT_BLOCK, MSG_TIMED_BLOCK}) {
        for (int32_t bits : {8, 16, 32}) {
            for (int32_t channels = 1; channels <= 4; ++channels) {
                const std::string what = std::string(TypeName(type)) + " block, 32 frames of " + N(bits) + "-bit " +
                                         N(channels) + "-channel samples";
                CheckBlockAnswer(probe, "takes a block and answers the free space that remains", what,
                                 Spec(probe, type, bits, channels, 32), 32);
            }
        }
    }
    const std::string bare_behaviour = "answers 0 to a block with nothing in it";
    const std::string bare_sent = "timed block, header alone (" + N(SB_SAMPLE_HEADER_BYTES) + " bytes)";
    CheckAnswersZero(probe, bare_behaviour, bare_sent, BuildBlock(Spec(probe, MSG_TIMED_BLOCK, 16, 2, 0)),
                     probe.no_blocks);

    BlockSpec trailing = Spec(probe, MSG_TIMED_BLOCK, 16, 2, 10);
    trailing.extra_bytes = 3;
    CheckBlockAnswer(probe, "ignores bytes that do not fill a frame", "timed block, 10 frames and 3 bytes more",
                     trailing, 10);

    BlockSpec lying = Spec(probe, MSG_TIMED_BLOCK, 16, 2, 20);
    lying.num_frames = 5;
    CheckBlockAnswer(probe, "counts frames by the message's size, not by num_frames",
                     "timed block, 20 frames, num_frames 5", lying, 20);

    CheckBlockAnswer(probe, "stores nothing of a width it has no conversion for, and answers its free space",
                     "timed block, 10 frames of 24-bit stereo", Spec(probe, MSG_TIMED_BLOCK, 24, 2, 10), 0);
    CheckBlockAnswer(probe, "stores nothing of more than 4 channels, and answers its free space",
                     "timed block, 10 frames of 16-bit 6-channel samples", Spec(probe, MSG_TIMED_BLOCK, 16, 6, 10), 0);
}

void CheckLimits(Probe &probe)
{
    const std::string exact_behaviour = "takes a block exactly as large as its free space";
    const std::string exact_sent = "timed block of 8-bit mono, as many frames as its free space";
    const std::string over_behaviour = "refuses a block one frame larger than its free space, after about 500 ms";
    const std::string over_sent = "timed block, 1 frame into a full ring";
    const std::string why = !probe.no_blocks.empty()    ? probe.no_blocks
                            : probe.result.consumes ? "not run: its free space changes while it consumes"
                                                    : "";
    if (Skipped(probe, exact_behaviour, exact_sent, why)) {
        Skipped(probe, over_behaviour, over_sent, why);
    } else {
        const Answer room = Ask(probe, QUERY_FREE_SPACE);
        if (!room.answered || room.value < 0 || room.value > kRingMost) {
            // No block is sized by a room no ring has.
            const std::string seen = "free space " + Seen(room) + ": no block sent";
            Row(probe, exact_behaviour, exact_sent, "0 to 65535 frames of room", seen, false);
            if (!Skipped(probe, over_behaviour, over_sent)) {
                Row(probe, over_behaviour, over_sent, "a full ring", seen, false);
            }
        } else {
            const Answer answer = Send(probe, BuildBlock(Spec(probe, MSG_TIMED_BLOCK, 8, 1, room.value)));
            const Answer fill = Ask(probe, QUERY_FILL_LEVEL);
            Row(probe, exact_behaviour, exact_sent, "0, and fill level 65535",
                N(room.value) + " frames: " + Seen(answer) + ", fill " + Seen(fill),
                Is(answer, 0) && Is(fill, kRingMost));
            if (!Skipped(probe, over_behaviour, over_sent)) {
                const auto start = Clock::now();
                const Answer refused = Send(probe, BuildBlock(Spec(probe, MSG_TIMED_BLOCK, 8, 1, 1)));
                const double waited = Seconds(Clock::now() - start);
                Row(probe, over_behaviour, over_sent, "0 after 400 to 2000 ms", Seen(refused) + " after " + Ms(waited),
                    Is(refused, 0) && waited >= 0.4 && waited <= 2.0);
            }
        }
    }
    const std::string huge_behaviour = "refuses a block of more than 65535 frames, after its wait for room";
    const std::string huge_sent = "timed block, 70000 frames of 8-bit mono";
    if (!Skipped(probe, huge_behaviour, huge_sent)) {
        const auto start = Clock::now();
        const Answer refused = Send(probe, BuildBlock(Spec(probe, MSG_TIMED_BLOCK, 8, 1, 70000)));
        const double waited = Seconds(Clock::now() - start);
        Row(probe, huge_behaviour, huge_sent, "0 after 400 ms or more", Seen(refused) + " after " + Ms(waited),
            Is(refused, 0) && waited >= 0.4);
    }
}

void CheckBadMessages(Probe &probe)
{
    BlockSpec spec = Spec(probe, MSG_TIMED_BLOCK, 16, 2, 10);
    spec.magic = 0x80008001u;
    CheckAnswersZero(probe, "answers 0 to a message with a wrong magic", "timed block with magic 0x80008001",
                    BuildBlock(spec));
    for (int32_t type : {0, 5}) {
        std::vector<uint8_t> bytes = BuildBlock(Spec(probe, MSG_TIMED_BLOCK, 16, 2, 10));
        sb_put_at(bytes, SB_AT_MSG_TYPE, &type, 4);
        CheckAnswersZero(probe, "answers 0 to a message type it does not know", "a block with msg_type " + N(type),
                        bytes);
    }
    std::vector<uint8_t> cut = BuildBlock(Spec(probe, MSG_TIMED_BLOCK, 16, 2, 10));
    cut.resize(200);
    CheckAnswersZero(probe, "answers 0 to a message shorter than its header", "timed block cut to 200 bytes", cut);
    // Asked even of a receiver that stopped answering: it may have come back.
    const std::string earlier = probe.silent;
    probe.silent.clear();
    const Answer presence = Ask(probe, QUERY_PRESENCE);
    Row(probe, "still answers a query after all of these", "query 0 (presence)", "1",
        Seen(presence) + (earlier.empty() ? "" : " (nor did it answer an earlier message)"), Is(presence, 1));
}

}  // namespace

ProbeResult RunProbe(HWND self, HWND target)
{
    Probe probe;
    probe.self = self;
    probe.target = target;
    CheckQueries(probe);
    const int32_t channels = probe.channels;
    CheckMovesWithABlock(probe);
    CheckRoom(probe);
    CheckBlocks(probe);
    CheckLimits(probe);
    CheckBadMessages(probe);
    // The stream description as it was: a bare header carries it over.
    BlockSpec restore = Spec(probe, MSG_TIMED_BLOCK, 16, channels >= 1 && channels <= 4 ? channels : 2, 0);
    Send(probe, BuildBlock(restore));
    return probe.result;
}
