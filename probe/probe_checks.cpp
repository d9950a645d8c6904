// The probe's checks, in their order: queries, whether the receiver consumes,
// blocks of every type, width and channel count, the limits of the ring, bad
// messages. Each sends real bytes with SendMessageA and compares the answer.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "messaging/sb_formats.h"
#include "messaging/sb_send.h"
#include "probe/probe.h"
#include "messaging/sb_wire_build.h"

namespace {

constexpr int32_t kRingMost = 65535;
constexpr int32_t kRoomNeeded = 20000;  // frames the block checks need

struct Probe {
    HWND self;
    HWND target;
    ProbeResult result;
    double rate = 22050.0;
    int32_t channels = 2;
};

int32_t Send(Probe &probe, const std::vector<uint8_t> &message)
{
    COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(message.size()),
                            const_cast<uint8_t *>(message.data())};
    return static_cast<int32_t>(SendMessageA(probe.target, WM_COPYDATA, reinterpret_cast<WPARAM>(probe.self),
                                             reinterpret_cast<LPARAM>(&envelope)));
}

int32_t Ask(Probe &probe, int32_t code, const char *text = nullptr)
{
    return SB_Query(probe.self, probe.target, code, 0, 0, 0, text);
}

void Row(Probe &probe, const std::string &behaviour, const std::string &sent, const std::string &expected,
         const std::string &seen, bool pass, const std::string &mode = "exact")
{
    ProbeRow row{behaviour, sent, expected, seen, pass, mode};
    if (mode != "skipped" && mode != "info") {
        (pass ? probe.result.passed : probe.result.failed) += 1;
    }
    probe.result.rows.push_back(row);
}

std::string N(long long value)
{
    return std::to_string(value);
}

double Seconds(std::chrono::steady_clock::duration elapsed)
{
    return std::chrono::duration<double>(elapsed).count();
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

// A block whose frames all fit: answered with the free space that remains.
void CheckBlockAnswer(Probe &probe, const std::string &behaviour, const std::string &sent, const BlockSpec &spec,
                      int32_t stored)
{
    const int32_t before = Ask(probe, QUERY_FREE_SPACE);
    const int32_t answer = Send(probe, BuildBlock(spec));
    // Answers of the receiver under test are any int32: no sum may overflow.
    const int64_t exact = static_cast<int64_t>(before) - stored;
    if (probe.result.consumes) {
        Row(probe, behaviour, sent, ">= " + N(exact) + " (free space " + N(before) + " less " + N(stored) + ")",
            N(answer), answer >= exact && answer <= kRingMost, "tolerant");
    } else {
        Row(probe, behaviour, sent, N(exact) + " (free space " + N(before) + " less " + N(stored) + ")", N(answer),
            answer == exact);
    }
}

void CheckQueries(Probe &probe)
{
    const int32_t presence = Ask(probe, QUERY_PRESENCE);
    Row(probe, "answers that it is there", "query 0 (presence)", "1", N(presence), presence == 1);
    probe.channels = Ask(probe, QUERY_CHANNELS);
    Row(probe, "reports its channel count", "query 1 (channels)", "1 or more", N(probe.channels), probe.channels >= 1);
    const int32_t rate = Ask(probe, QUERY_SAMPLE_RATE);
    Row(probe, "reports its sample rate", "query 2 (sample rate)", "1 or more", N(rate), rate >= 1);
    if (rate >= 1) {
        probe.rate = rate;
    }
    const int32_t free_space = Ask(probe, QUERY_FREE_SPACE);
    const int32_t fill = Ask(probe, QUERY_FILL_LEVEL);
    // A consumer may take frames between the two questions; then the sum is
    // short by what it took, never over.
    const int64_t sum = static_cast<int64_t>(free_space) + fill;
    Row(probe, "reports free space and fill level that add up to 65535", "queries 4 (free) and 5 (fill)",
        "65535 (or a little less while it consumes)", N(free_space) + " + " + N(fill) + " = " + N(sum),
        sum <= kRingMost && sum >= kRingMost - static_cast<int32_t>(probe.rate));
    for (int32_t code : {3, 6, -1}) {
        const int32_t answer = Ask(probe, code);
        Row(probe, "answers 0 to a query code it does not know", "query " + N(code), "0", N(answer), answer == 0);
    }
    const std::string text(100, 'q');
    const int32_t answer = Ask(probe, QUERY_PRESENCE, text.c_str());
    Row(probe, "takes a query with a 100-character text", "query 0 with 80 characters of text, unterminated", "1",
        N(answer), answer == 1);
}

void FindOutWhetherItConsumes(Probe &probe)
{
    Send(probe, BuildBlock(Spec(probe, MSG_TIMED_BLOCK, 16, 2, 4096)));
    const int32_t before = Ask(probe, QUERY_FILL_LEVEL);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const int32_t after = Ask(probe, QUERY_FILL_LEVEL);
    probe.result.consumes = after < before;
    Row(probe, "consumes what it receives", "4096 frames, then query 5 twice, 400 ms apart",
        "(found out: answers that depend on it are checked exactly if it does not)",
        std::string(probe.result.consumes ? "yes" : "no") + ": fill " + N(before) + ", then " + N(after), true, "info");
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
    const int32_t bare = Send(probe, BuildBlock(Spec(probe, MSG_TIMED_BLOCK, 16, 2, 0)));
    Row(probe, "answers 0 to a block with nothing in it",
        "timed block, header alone (" + N(SB_SAMPLE_HEADER_BYTES) + " bytes)", "0", N(bare), bare == 0);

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
    using Clock = std::chrono::steady_clock;
    const int32_t room = probe.result.consumes ? 0 : Ask(probe, QUERY_FREE_SPACE);
    if (probe.result.consumes) {
        const char *why = "its free space changes while it consumes";
        Row(probe, "takes a block exactly as large as its free space", "-", "-", why, true, "skipped");
        Row(probe, "refuses a block one frame larger than its free space, after about 500 ms", "-", "-", why, true,
            "skipped");
    } else if (room < 0 || room > kRingMost) {
        // No block is sized by a room no ring has.
        const std::string seen = "free space " + N(room) + ": no block sent";
        Row(probe, "takes a block exactly as large as its free space", "query 4 (free space)", "0 to 65535", seen,
            false);
        Row(probe, "refuses a block one frame larger than its free space, after about 500 ms", "-", "-", seen, false);
    } else {
        const int32_t answer = Send(probe, BuildBlock(Spec(probe, MSG_TIMED_BLOCK, 8, 1, room)));
        const int32_t fill = Ask(probe, QUERY_FILL_LEVEL);
        Row(probe, "takes a block exactly as large as its free space",
            "timed block, " + N(room) + " frames of 8-bit mono (its free space)", "0, and fill level 65535",
            N(answer) + ", fill " + N(fill), answer == 0 && fill == kRingMost);
        const auto start = Clock::now();
        const int32_t refused = Send(probe, BuildBlock(Spec(probe, MSG_TIMED_BLOCK, 8, 1, 1)));
        const double waited = Seconds(Clock::now() - start);
        Row(probe, "refuses a block one frame larger than its free space, after about 500 ms",
            "timed block, 1 frame into a full ring", "0 after 400 to 2000 ms", N(refused) + " after " + Ms(waited),
            refused == 0 && waited >= 0.4 && waited <= 2.0);
    }
    const auto start = Clock::now();
    const int32_t refused = Send(probe, BuildBlock(Spec(probe, MSG_TIMED_BLOCK, 8, 1, 70000)));
    const double waited = Seconds(Clock::now() - start);
    Row(probe, "refuses a block of more than 65535 frames, after its wait for room",
        "timed block, 70000 frames of 8-bit mono", "0 after 400 ms or more", N(refused) + " after " + Ms(waited),
        refused == 0 && waited >= 0.4);
}

void CheckBadMessages(Probe &probe)
{
    BlockSpec spec = Spec(probe, MSG_TIMED_BLOCK, 16, 2, 10);
    spec.magic = 0x80008001u;
    const int32_t magic = Send(probe, BuildBlock(spec));
    Row(probe, "answers 0 to a message with a wrong magic", "timed block with magic 0x80008001", "0", N(magic),
        magic == 0);
    for (int32_t type : {0, 5}) {
        std::vector<uint8_t> bytes = BuildBlock(Spec(probe, MSG_TIMED_BLOCK, 16, 2, 10));
        sb_put_at(bytes, SB_AT_MSG_TYPE, &type, 4);
        const int32_t answer = Send(probe, bytes);
        Row(probe, "answers 0 to a message type it does not know", "a block with msg_type " + N(type), "0",
            N(answer), answer == 0);
    }
    std::vector<uint8_t> cut = BuildBlock(Spec(probe, MSG_TIMED_BLOCK, 16, 2, 10));
    cut.resize(200);
    const int32_t short_answer = Send(probe, cut);
    Row(probe, "answers 0 to a message shorter than its header", "timed block cut to 200 bytes", "0",
        N(short_answer), short_answer == 0);
    const int32_t presence = Ask(probe, QUERY_PRESENCE);
    Row(probe, "still answers a query after all of these", "query 0 (presence)", "1", N(presence), presence == 1);
}

}  // namespace

ProbeResult RunProbe(HWND self, HWND target)
{
    Probe probe{self, target, {}};
    CheckQueries(probe);
    const int32_t room = Ask(probe, QUERY_FREE_SPACE);
    if (room < kRoomNeeded || room > kRingMost) {
        // Blocks are sized by the room a receiver reports: one that claims
        // more than a ring holds gets none.
        Row(probe, "has room for the block checks", "query 4 (free space)",
            N(kRoomNeeded) + " to " + N(kRingMost) + " frames",
            N(room) + (room > kRingMost ? " (more than its ring of 65535 frames can hold)"
                                        : " (start the receiver anew, or let it consume)"),
            false);
        CheckBadMessages(probe);
        return probe.result;
    }
    const int32_t channels = probe.channels;
    FindOutWhetherItConsumes(probe);
    CheckBlocks(probe);
    CheckLimits(probe);
    CheckBadMessages(probe);
    // The stream description as it was: a bare header carries it over.
    BlockSpec restore = Spec(probe, MSG_TIMED_BLOCK, 16, channels >= 1 && channels <= 4 ? channels : 2, 0);
    Send(probe, BuildBlock(restore));
    return probe.result;
}
