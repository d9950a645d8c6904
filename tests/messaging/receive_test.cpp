// The receiving half: intake of every block type, the wait for room, queries,
// time marks and the time of the next frame.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>

#include "tests/support/stamps.h"
#include "messaging/sb_receive.h"
#include "tests/messaging/buffer_fixture.h"
#include "messaging/sb_wire_build.h"

namespace {

using Intake = LiveBuffer;

// Passes the first `bytes` bytes of a message to the intake and returns its answer. A count below
// the message's size cuts the message short. The copy is freed on return, so what a test checks
// afterwards must already have been copied into the buffer.
int32_t Deliver(SampleBuffer *buffer, const std::vector<uint8_t> &message, size_t bytes)
{
    // Exactly `bytes` on the heap, so that a read beyond them is caught by the
    // address sanitizer build.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes > 0 ? bytes : 1]);
    // The smaller of the two sizes keeps the copy inside both the message and the allocation.
    std::memcpy(copy.get(), message.data(), std::min(bytes, message.size()));
    COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(bytes), copy.get()};
    return SB_OnCopyData(buffer, &envelope);
}

int32_t Deliver(SampleBuffer *buffer, const std::vector<uint8_t> &message)
{
    return Deliver(buffer, message, message.size());
}

// The expectation does not stop the test, so a missing mark is reported here and the caller goes
// on with a time of zero.
Extended80 ReadTime(const SampleBuffer *buffer)
{
    Extended80 time{};
    EXPECT_EQ(1, SB_GetReadTime(buffer, &time));
    return time;
}

// a - b in seconds, as a double.
double Seconds(Extended80 a, Extended80 b)
{
    // The difference is taken in extended precision and rounded to double afterwards. Near
    // 1766400000 s neighbouring doubles lie about 2.4e-7 s apart, which would swamp the 1e-9
    // tolerances used below.
    return UTL_Ext80ToDouble(UTL_Ext80Sub(a, b));
}

TEST_F(Intake, TimedStereoBlockIsStoredMarkedAndAnswered)
{
    BlockSpec spec;
    spec.frames = 8192;
    spec.stamp = StampBytes(kStamp2024Bytes);
    spec.pattern = true;
    const std::vector<uint8_t> block = BuildBlock(spec);
    // A timed header of 336 bytes and 8192 frames of 4 bytes each: 336 + 32768 = 33104.
    ASSERT_EQ(33104u, block.size());
    // Starting both counters at 500 separates the frame number from zero, so a mark or a ring
    // position that ignored write_count would show.
    MoveCountersTo(500);
    // The answer to a stored block is the room left after it: 65535 - 8192 = 57343.
    EXPECT_EQ(57343, Deliver(buffer, block));
    EXPECT_EQ(500 + 8192, buffer->write_count);
    EXPECT_EQ(1, buffer->time_marks[1].valid);
    EXPECT_EQ(500, buffer->time_marks[1].frame_index) << "the number of the block's first frame";
    EXPECT_EQ(StampHex(spec.stamp), StampHex(buffer->time_marks[1].time_stamp));
    int16_t first;
    std::memcpy(&first, block.data() + SB_SAMPLE_HEADER_BYTES, 2);
    // The sample is scaled by 1 / 32767 in double and then rounded to float. The expected value
    // repeats that order, as the comparison is exact.
    EXPECT_EQ(static_cast<float>(first * (1.0 / 32767.0)), buffer->ring[500][0]);

    // Three bytes more: the same 8192 frames, the bytes ignored.
    MoveCountersTo(0);
    spec.extra_bytes = 3;
    EXPECT_EQ(57343, Deliver(buffer, BuildBlock(spec)));
    EXPECT_EQ(8192, buffer->write_count);
}

TEST_F(Intake, FramesFollowFromCbDataNotFromTheHeader)
{
    BlockSpec spec;
    spec.frames = 200;
    // The header claims 100 frames while 800 data bytes follow, which is 200 frames of 4 bytes.
    // The data decides what is stored, yet the header's 100 is still taken over as it stands.
    spec.num_frames = 100;
    EXPECT_EQ(65535 - 200, Deliver(buffer, BuildBlock(spec)));
    EXPECT_EQ(200, SB_FillLevel(buffer));
    EXPECT_EQ(100, buffer->header.num_frames);
}

// The three blocks go into one buffer in turn, and the order matters: the long block fills the
// text and the reserved words, and the short and timed blocks after it must leave them as they
// are.
TEST_F(Intake, EachTypeTakesOverItsFields)
{
    BlockSpec long_block;
    long_block.msg_type = MSG_LONG_BLOCK;
    long_block.sample_rate = 11025.0;
    long_block.bits = 8;
    long_block.channels = 1;
    long_block.aux_word = 77;
    long_block.info_text = std::string(90, 'i');  // 80 characters are taken, unterminated
    long_block.frames = 10;
    std::vector<uint8_t> bytes = BuildBlock(long_block);
    // Five different values show that each reserved word lands in its own place: the first two
    // fill the 8 bytes of reserved_32, the other three the 12 bytes of reserved_48.
    const int32_t reserved[5] = {1, 2, 3, 4, 5};
    std::memcpy(&bytes[offsetof(LongBlockHeader, reserved_32)], &reserved[0], 8);
    std::memcpy(&bytes[offsetof(LongBlockHeader, reserved_48)], &reserved[2], 12);
    Deliver(buffer, bytes);
    EXPECT_EQ(11025.0, buffer->header.sample_rate);
    EXPECT_EQ(8, buffer->header.bits_per_sample);
    EXPECT_EQ(1, buffer->header.num_channels);
    EXPECT_EQ(77, buffer->header.aux_word);
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5}),
              (std::vector<int32_t>{buffer->header.reserved_32[0], buffer->header.reserved_32[1],
                                    buffer->header.reserved_48[0], buffer->header.reserved_48[1],
                                    buffer->header.reserved_48[2]}));
    EXPECT_EQ(std::string(80, 'i'), std::string(buffer->header.info_text, 80));
    EXPECT_EQ(SAMPLE_MSG_MAGIC, buffer->header.magic);
    EXPECT_EQ(336, buffer->header.header_size);
    // The buffer's own header keeps the identity of the timed layout (magic, size 336, type) even
    // though a long block supplied the other fields.
    EXPECT_EQ(MSG_TIMED_BLOCK, buffer->header.msg_type) << "never changed by the intake";

    BlockSpec short_block;
    short_block.msg_type = MSG_SHORT_BLOCK;
    short_block.bits = 0x8010;  // 32784 as unsigned 16 bits: no writer for it
    short_block.channels = 2;
    short_block.num_frames = 5;
    short_block.aux_word = -9;
    // At 32784 bits and 2 channels a frame would take 8196 bytes, so these 64 hold no whole frame.
    // The fields are taken over regardless, which is all this block is for.
    short_block.extra_bytes = 64;
    Deliver(buffer, BuildBlock(short_block));
    EXPECT_EQ(0x8010, buffer->header.bits_per_sample) << "widened without sign";
    EXPECT_EQ(5, buffer->header.num_frames);
    EXPECT_EQ(-9, buffer->header.aux_word);
    EXPECT_EQ(std::string(80, 'i'), std::string(buffer->header.info_text, 80)) << "a short header carries none";

    BlockSpec timed;
    timed.info_text = "ignored";
    timed.frames = 1;
    Deliver(buffer, BuildBlock(timed));
    EXPECT_EQ(std::string(80, 'i'), std::string(buffer->header.info_text, 80)) << "nor does a timed one";
    EXPECT_EQ(1, buffer->header.reserved_32[0]);
}

TEST_F(Intake, UntimedBlocksAdvanceTheHeadersStamp)
{
    // The block lasts one second for either channel count, so the stamp goes from 100 to 101.
    // Counting samples instead of frames would take the stereo case to 102.
    for (int32_t channels : {1, 2}) {
        buffer->header.time_stamp = UTL_Ext80FromInt64(100);
        MoveCountersTo(0);
        BlockSpec spec;
        spec.msg_type = MSG_LONG_BLOCK;
        spec.bits = 8;
        spec.channels = channels;
        spec.frames = 22050;
        Deliver(buffer, BuildBlock(spec));
        EXPECT_EQ(StampHex(UTL_Ext80FromInt64(101)), StampHex(buffer->header.time_stamp)) << channels << " channels";
    }
}

// An answer of 0 does not mean that the buffer is unchanged: the header fields are taken over
// although there is no frame to store.
TEST_F(Intake, BlocksWithoutAWholeFrameAreAnswered0ButTakeTheirFields)
{
    BlockSpec spec;
    spec.msg_type = MSG_LONG_BLOCK;
    spec.info_text = "partial";
    spec.sample_rate = 8000.0;
    spec.extra_bytes = 3;  // 16-bit stereo needs 4
    EXPECT_EQ(0, Deliver(buffer, BuildBlock(spec)));
    EXPECT_EQ(8000.0, buffer->header.sample_rate);
    EXPECT_STREQ("partial", buffer->header.info_text);
    EXPECT_EQ(0, buffer->write_count);
}

TEST_F(Intake, BlocksThatNeverFitAreRefusedAfterTheWait)
{
    struct Case {
        const char *what;
        int32_t waiting, bits, channels, frames;
    };
    const Case cases[] = {
        {"70000 frames can never fit", 0, 8, 1, 70000},
        {"2000 frames into 1000 free, nobody consuming", 65535 - 1000, 16, 2, 2000},
    };
    for (const Case &c : cases) {
        MoveCountersTo(0);
        // With read_count at 0, write_count alone sets the fill level. 64535 frames waiting leave
        // room for 1000, and no consumer runs here to free more.
        buffer->write_count = c.waiting;
        BlockSpec spec;
        spec.bits = c.bits;
        spec.channels = c.channels;
        spec.frames = c.frames;
        spec.sample_rate = 12345.0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, Deliver(buffer, BuildBlock(spec))) << c.what;
        const auto waited = std::chrono::steady_clock::now() - start;
        // Ten pauses of 50 ms make 500 ms; the bound of 450 allows for coarse timers but not for a
        // missing pause and a half.
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 450) << "ten pauses";
        EXPECT_EQ(c.waiting, buffer->write_count) << c.what;
        EXPECT_EQ(12345.0, buffer->header.sample_rate) << "the fields were taken all the same";
    }
}

TEST_F(Intake, ABlockExactlyAsLargeAsTheRoomIsStored)
{
    buffer->write_count = 65535 - 1000;
    BlockSpec spec;
    spec.frames = 1000;
    // This 0 is the free space left after storing, the same number a refused block gets. The
    // write_count below tells the two apart: 64535 + 1000 = 65535.
    EXPECT_EQ(0, Deliver(buffer, BuildBlock(spec)));
    EXPECT_EQ(65535, buffer->write_count);
}

// Whole frames in a format without a writer are answered with the free space, here 65435, and not
// with 0. The write_count must stand still, or the consumer would be given ring frames that were
// never written.
TEST_F(Intake, WidthsAndChannelCountsWithoutWriterStoreNothing)
{
    buffer->write_count = 100;
    for (auto [bits, channels] : {std::pair{24, 2}, std::pair{16, 6}}) {
        BlockSpec spec;
        spec.bits = bits;
        spec.channels = channels;
        spec.frames = 10;
        EXPECT_EQ(65535 - 100, Deliver(buffer, BuildBlock(spec))) << bits << "x" << channels;
        EXPECT_EQ(100, buffer->write_count);
    }
}

TEST_F(Intake, MessagesItCannotReadChangeNothing)
{
    BlockSpec spec;
    spec.frames = 10;
    spec.stamp = UTL_Ext80FromInt64(5);
    spec.sample_rate = 8000.0;
    std::vector<uint8_t> wrong_magic = BuildBlock(spec);
    std::memset(wrong_magic.data(), 0, 4);
    std::vector<uint8_t> type5 = BuildBlock(spec);
    // Replacing the lowest byte of the little-endian type field is enough, as the types used here
    // are small and the upper bytes are already zero.
    type5[SB_AT_MSG_TYPE] = 5;
    BlockSpec long_spec = spec;
    long_spec.msg_type = MSG_LONG_BLOCK;
    BlockSpec short_spec = spec;
    short_spec.msg_type = MSG_SHORT_BLOCK;
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        size_t delivered;
    };
    // The four headers cut short are each delivered one byte below their full size of 336, 144, 40
    // and 120 bytes, so a size check that is off by one fails here.
    const Case cases[] = {
        {"magic 0", wrong_magic, wrong_magic.size()},
        {"type 5", type5, type5.size()},
        {"11 bytes", BuildBlock(spec), 11},
        {"timed block cut inside its header", BuildBlock(spec), 335},
        {"long block cut inside its header", BuildBlock(long_spec), 143},
        {"short block cut inside its header", BuildBlock(short_spec), 39},
        {"query cut inside its header", BuildQuery(QUERY_PRESENCE), 119},
    };
    // One snapshot serves all cases, since each message has to leave the buffer as it was.
    // Comparing bytes covers the reserved fields and the text as well as the named values.
    const SampleHeader header_before = buffer->header;
    TimeMark marks_before[2];
    std::memcpy(marks_before, buffer->time_marks, sizeof marks_before);
    for (const Case &c : cases) {
        EXPECT_EQ(0, Deliver(buffer, c.bytes, c.delivered)) << c.what;
        EXPECT_EQ(0, std::memcmp(&header_before, &buffer->header, sizeof header_before)) << c.what;
        EXPECT_EQ(0, std::memcmp(marks_before, buffer->time_marks, sizeof marks_before)) << c.what;
        EXPECT_EQ(0, buffer->write_count) << c.what;
    }
    // The announced 400 bytes would cover a whole timed header, so a check of the size alone would
    // let the null pointer through.
    COPYDATASTRUCT no_data{COPYDATA_AUDIO_ID, 400, nullptr};
    EXPECT_EQ(0, SB_OnCopyData(buffer, &no_data));
    EXPECT_EQ(0, SB_OnCopyData(buffer, nullptr));
    EXPECT_EQ(0, SB_OnCopyData(nullptr, &no_data));
}

TEST_F(Intake, QueriesAreAnsweredFromTheBuffer)
{
    struct Case {
        int32_t code;
        double rate;
        int32_t answer;
    };
    // Rates are rounded to the nearest whole number with halves going up. The limits differ: a
    // result above INT32_MAX is answered 0, while minus infinity is held at INT32_MIN, and NaN
    // gives 0.
    const Case cases[] = {
        {QUERY_PRESENCE, 22050.0, 1},
        {QUERY_CHANNELS, 22050.0, 2},
        {QUERY_SAMPLE_RATE, 48000.0, 48000},
        {QUERY_SAMPLE_RATE, 22050.4, 22050},
        {QUERY_SAMPLE_RATE, 22050.5, 22051},
        {QUERY_SAMPLE_RATE, 44099.5, 44100},
        // No 32-bit answer holds these: 0, which the sender does not take.
        {QUERY_SAMPLE_RATE, 1e300, 0},
        {QUERY_SAMPLE_RATE, std::numeric_limits<double>::infinity(), 0},
        {QUERY_SAMPLE_RATE, 2147483647.5, 0},
        {QUERY_SAMPLE_RATE, 2147483647.0, INT32_MAX},
        {QUERY_SAMPLE_RATE, std::numeric_limits<double>::quiet_NaN(), 0},
        {QUERY_SAMPLE_RATE, -std::numeric_limits<double>::infinity(), INT32_MIN},
        {3, 22050.0, 0},
        {QUERY_FREE_SPACE, 22050.0, 65535},
        {QUERY_FILL_LEVEL, 22050.0, 0},
        {6, 22050.0, 0},
        {9, 22050.0, 0},
        {-1, 22050.0, 0},
    };
    for (const Case &c : cases) {
        // The rate is written into the buffer before each query, because the answer comes from the
        // buffer's header and not from the message.
        buffer->header.sample_rate = c.rate;
        EXPECT_EQ(c.answer, Deliver(buffer, BuildQuery(c.code))) << "code " << c.code << " rate " << c.rate;
    }
    EXPECT_EQ(0, SB_AnswerQuery(nullptr, nullptr));
    // Free space and fill level always add up to the capacity of 65535, so 100 waiting frames
    // leave 65435.
    WriteRamp(100);
    EXPECT_EQ(65435, Deliver(buffer, BuildQuery(QUERY_FREE_SPACE)));
    EXPECT_EQ(100, Deliver(buffer, BuildQuery(QUERY_FILL_LEVEL)));
}

TEST_F(Intake, TimeOfTheNextFrameFollowsTheNewerMark)
{
    Extended80 untouched = UTL_Ext80FromInt64(-1);
    EXPECT_EQ(0, SB_GetReadTime(buffer, &untouched)) << "a new buffer has no mark";
    EXPECT_EQ(StampHex(UTL_Ext80FromInt64(-1)), StampHex(untouched));
    EXPECT_EQ(0, SB_GetReadTime(nullptr, &untouched));

    const Extended80 t = StampBytes(kStamp2024Bytes);
    // SB_SetTimeMark ties the stamp to the current write_count, so the counter has to be set
    // first. Reading at frame 23050 is then 22050 frames, or one second, past the mark.
    buffer->write_count = 1000;
    SB_SetTimeMark(buffer, t);
    buffer->read_count = 23050;
    EXPECT_NEAR(0.0, Seconds(ReadTime(buffer), UTL_Ext80AddDouble(t, 1.0)), 1e-9);
    EXPECT_EQ(1, SB_GetReadTime(buffer, nullptr)) << "answered without an out value too";

    // The mark at frame 23050 is now the newer one and is chosen although the reader stands before
    // it. The distance is negative, 1000 - 23050 = -22050 frames, and gives a time one second
    // earlier.
    buffer->write_count = 23050;
    SB_SetTimeMark(buffer, t);
    buffer->read_count = 1000;
    EXPECT_NEAR(0.0, Seconds(ReadTime(buffer), UTL_Ext80AddDouble(t, -1.0)), 1e-9) << "behind the marked frame";

    buffer->header.sample_rate = 0.0;
    EXPECT_EQ(0, SB_GetReadTime(buffer, nullptr)) << "no time without a rate";
}

TEST_F(Intake, MarksAreRewrittenOldestFirstAndChosenAsSpecified)
{
    // In a new buffer the first two timed blocks both go to mark 1 (both marks
    // hold frame 0 before each); from the third on the marks alternate.
    BlockSpec spec;
    spec.frames = 10;
    // The blocks start at frames 0, 10, 20, 30 and 40. At frame 10 both marks still hold 0 and the
    // tie goes to mark 1; at frame 20 mark 0 holds 0 against 10 and is the older, and from there
    // they take turns.
    const int expected_mark[] = {1, 1, 0, 1, 0};
    for (int block = 0; block < 5; ++block) {
        spec.stamp = UTL_Ext80FromInt64(100 + block);
        const int64_t first_frame = buffer->write_count;
        Deliver(buffer, BuildBlock(spec));
        const TimeMark &mark = buffer->time_marks[expected_mark[block]];
        EXPECT_EQ(StampHex(UTL_Ext80FromInt64(100 + block)), StampHex(mark.time_stamp)) << "block " << block;
        EXPECT_EQ(first_frame, mark.frame_index) << "block " << block;
        EXPECT_EQ(1, mark.valid);
    }
    // A bare header (no frame) is answered 0 and its stamp recorded all the same.
    spec.frames = 0;
    spec.stamp = UTL_Ext80FromInt64(200);
    // The marks now hold frames 40 and 30, so the stamp of the bare header replaces mark 1, the
    // older one.
    EXPECT_EQ(0, Deliver(buffer, BuildBlock(spec)));
    EXPECT_EQ(StampHex(UTL_Ext80FromInt64(200)), StampHex(buffer->time_marks[1].time_stamp));

    struct Case {
        const char *what;
        int32_t valid0;
        int64_t frame0;
        int32_t valid1;
        int64_t frame1;
        int32_t answer;
        int64_t stamp;  // of the chosen mark, in whole seconds
    };
    // The mark with the higher frame number is chosen first, mark 1 on a tie, and its validity is
    // looked at afterwards. An invalid mark 1 therefore hides a valid mark 0, but an invalid mark
    // 0 that is newer gives way to mark 1.
    const Case cases[] = {
        {"mark 0 newer and valid", 1, 10, 1, 0, 1, 10},
        {"mark 1 newer and valid", 1, 0, 1, 10, 1, 11},
        {"mark 1 invalid and newer: none, though mark 0 is valid", 1, 0, 0, 10, 0, 0},
        {"mark 1 invalid and equal: none", 1, 10, 0, 10, 0, 0},
        {"mark 0 invalid and newer: mark 1", 0, 10, 1, 0, 1, 11},
        {"neither valid", 0, 10, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // The stamps of 10 and 11 seconds reveal which mark was used, as the reader is at most 20
        // frames, under a millisecond, away from either.
        buffer->time_marks[0] = TimeMark{c.valid0, 0, c.frame0, UTL_Ext80FromInt64(10), {}};
        buffer->time_marks[1] = TimeMark{c.valid1, 0, c.frame1, UTL_Ext80FromInt64(11), {}};
        buffer->read_count = 20;
        Extended80 time = UTL_Ext80FromInt64(-1);
        EXPECT_EQ(c.answer, SB_GetReadTime(buffer, &time)) << c.what;
        if (c.answer == 1) {
            const int64_t frame = c.stamp == 10 ? c.frame0 : c.frame1;
            const Extended80 expected = UTL_Ext80Advance(UTL_Ext80FromInt64(c.stamp), 20 - frame, 22050.0);
            EXPECT_NEAR(0.0, Seconds(expected, time), 1e-9) << c.what;
        } else {
            // Without a usable mark the caller's variable must keep its earlier value.
            EXPECT_EQ(StampHex(UTL_Ext80FromInt64(-1)), StampHex(time)) << c.what;
        }
    }
}

// The time of frame read_count, as SB_GetReadTime gives it.
Extended80 ReadStamp(const SampleBuffer *buffer)
{
    // The start value of -1 matches no stamp in the test below, so a read that fails cannot pass
    // for a correct time.
    Extended80 time = UTL_Ext80FromDouble(-1.0);
    EXPECT_EQ(1, SB_GetReadTime(buffer, &time));
    return time;
}

// On equal frame numbers mark 1 decides, as the table above shows. A later stamp for the same
// frame must therefore replace the earlier one there; placed beside it in mark 0 it would never be
// read.
TEST_F(Intake, OfTwoMarksOfOneFrameTheOneWrittenLastCounts)
{
    // A block that stores nothing leaves a valid mark at frame F; the next
    // block's mark is also at F, and the time of frame F must be its stamp.
    BlockSpec never_fits;  // more frames than the ring can ever hold: refused after the wait
    never_fits.bits = 8;
    never_fits.channels = 1;
    never_fits.frames = 70000;
    BlockSpec bare;  // a header and no frame
    bare.frames = 0;
    struct Case {
        const char *what;
        BlockSpec first;
    };
    // 70 + 3 / 100 seconds has no exact binary form, so the exact comparison below also shows that
    // the stamp passes through with no bit lost.
    const Extended80 stamped = UTL_Ext80Add(UTL_Ext80FromInt64(70), UTL_Ext80Quotient(3, 100.0));
    for (const Case &c : {Case{"a refused block", never_fits}, Case{"a bare header", bare}}) {
        // Each case needs a new buffer, because the choice of mark depends on the frame numbers
        // left by earlier blocks.
        SB_Destroy(&buffer);
        ASSERT_EQ(1, SB_Create(&buffer, 1000.0, 2));
        BlockSpec block;
        block.sample_rate = 1000.0;
        block.frames = 30;
        ASSERT_GT(Deliver(buffer, BuildBlock(block)), 0);  // frames 0 to 29 at 0 s
        BlockSpec first = c.first;
        first.sample_rate = 1000.0;
        first.stamp = UTL_Ext80FromInt64(50);
        EXPECT_EQ(0, Deliver(buffer, BuildBlock(first))) << c.what;
        block.stamp = stamped;
        ASSERT_GT(Deliver(buffer, BuildBlock(block)), 0);  // frames 30 to 59
        // The reader stands on the marked frame itself, so nothing is added to the stamp and it
        // can be compared exactly.
        buffer->read_count = 30;
        EXPECT_EQ(0, UTL_Ext80Compare(stamped, ReadStamp(buffer)))
            << c.what << " then a block at the same frame: " << UTL_Ext80ToDouble(ReadStamp(buffer));
        // The next block goes to the other mark: both pairs stay.
        block.stamp = UTL_Ext80FromInt64(80);
        ASSERT_GT(Deliver(buffer, BuildBlock(block)), 0);
        // The marks hold frames 30 and 60 in either order. Had the last block overwritten the mark
        // of frame 30, the sum would not be 90.
        EXPECT_EQ(30 + 60, buffer->time_marks[0].frame_index + buffer->time_marks[1].frame_index) << c.what;
        buffer->read_count = 60;
        EXPECT_EQ(0, UTL_Ext80Compare(UTL_Ext80FromInt64(80), ReadStamp(buffer))) << c.what;
    }
}

TEST_F(Intake, UntimedBlocksStoreTheirDataAtEachWidth)
{
    // The data part starts behind the header of its type (144 or 40 bytes),
    // each width goes through its writer, and both types advance the
    // header's running stamp by frames / rate.
    struct Case {
        int32_t msg_type;
        int32_t bits;
    };
    const Case cases[] = {{MSG_LONG_BLOCK, 8},  {MSG_LONG_BLOCK, 16},  {MSG_LONG_BLOCK, 32},
                          {MSG_SHORT_BLOCK, 8}, {MSG_SHORT_BLOCK, 16}, {MSG_SHORT_BLOCK, 32}};
    // The third of a second keeps the low bits of the stamp busy, so an advance calculated in
    // plain double would not match the exact comparison at the end.
    const Extended80 before = UTL_Ext80Add(UTL_Ext80FromInt64(1766400000), UTL_Ext80Quotient(1, 3.0));
    for (const Case &c : cases) {
        MoveCountersTo(1000);
        // Each delivery moves the stamp on, so it is set back before the next case.
        buffer->header.time_stamp = before;
        BlockSpec spec;
        spec.msg_type = c.msg_type;
        spec.bits = c.bits;
        spec.channels = 3;
        spec.frames = 7;
        spec.sample_rate = 44100.0;
        spec.pattern = true;
        const std::vector<uint8_t> bytes = BuildBlock(spec);
        EXPECT_EQ(65535 - 7, Deliver(buffer, bytes)) << c.msg_type << "/" << c.bits;
        const auto data = static_cast<size_t>(SB_HeaderBytesOf(c.msg_type));
        const size_t width = static_cast<size_t>(c.bits / 8);
        for (int32_t frame = 0; frame < 7; ++frame) {
            for (int32_t channel = 0; channel < 3; ++channel) {
                // Samples are interleaved frame by frame. At 16 bits, channel 1 of frame 2 lies (2
                // * 3 + 1) * 2 = 14 bytes behind the header.
                const uint8_t *at = bytes.data() + data + (static_cast<size_t>(frame) * 3 + channel) * width;
                uint32_t expected_bits = 0;  // 32 bits: the word itself, NaN patterns included
                std::memcpy(&expected_bits, at, width);
                if (c.bits != 32) {
                    int16_t sample = 0;
                    std::memcpy(&sample, at, width);
                    // Eight-bit samples are unsigned around 128: byte 0 becomes -1.0, 128 becomes
                    // 0 and 255 becomes 127 / 128. Sixteen-bit samples are signed, and 32767
                    // becomes 1.0.
                    const float expected = c.bits == 8 ? static_cast<float>((at[0] - 128) * 0.0078125)
                                                       : static_cast<float>(sample * (1.0 / 32767.0));
                    std::memcpy(&expected_bits, &expected, 4);
                }
                // The words are compared as bits because a NaN never equals itself as a float, and
                // 32-bit data must arrive unaltered.
                EXPECT_EQ(expected_bits, RingBits(1000 + frame, channel))
                    << "type " << c.msg_type << ", " << c.bits << " bits, frame " << frame << " channel " << channel;
            }
        }
        // The advance counts 7 frames, not the 21 samples of three channels, and starts from the
        // stamp set for this case.
        EXPECT_EQ(0, UTL_Ext80Compare(UTL_Ext80Advance(before, 7, 44100.0), buffer->header.time_stamp))
            << "type " << c.msg_type << ", " << c.bits << " bits: the stamp moved on by 7 / 44100 s";
    }
}

}  // namespace

