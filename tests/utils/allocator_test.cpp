// Guarded allocator: block layout, the slot search, the checks and the exit report.

#include <algorithm>
#include <cstdint>

#include "tests/utils/utl_fixture.h"

namespace {

using Allocator = FreshUtilities;

constexpr const char *kSeriousBug = "SERIOUS BUG : end of alloc-block overwritten";
constexpr const char *kEndExceeded = "Memory allocation error : end of block exceeded";
constexpr const char *kStartCorrupted = "Memory allocation error : block START corrupted";
constexpr const char *kUnallocated = "UTL_free: Someone tried to free an un-allocated memory block !";
constexpr const char *kLastStep = "Reached last termination step; closing logfile.";

TEST_F(Allocator, BlockLayoutIndexWordUserBytesGuards)
{
    // Size 0 is a real block too: it gets a slot, an index word and both guards, with the first
    // guard at the user pointer itself.
    for (int32_t size : {0, 1, 13, 100, 1180064}) {
        auto *user = static_cast<unsigned char *>(UTL_malloc("test", size));
        ASSERT_NE(nullptr, user) << size;
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(user) % 16) << "user bytes aligned to 16, size " << size;
        const int32_t slot = SlotOf(user);
        ASSERT_GE(slot, 0);
        ASSERT_LT(slot, UTL_MAX_BLOCKS);
        // The table records the address of the index word, four bytes before the user pointer, and
        // not the start of the underlying allocation.
        EXPECT_EQ(user - 4, UTL_SlotTable[slot].block) << "index word directly in front";
        EXPECT_EQ(size, UTL_SlotTable[slot].size);
        // The guards follow the requested size without rounding: for 13 bytes they are user[13]
        // and user[14], so an overrun of a single byte is seen.
        EXPECT_EQ(0x11, user[size]) << "guard directly behind, size " << size;
        EXPECT_EQ(0x22, user[size + 1]);
        UTL_free(user);
        EXPECT_EQ(nullptr, UTL_SlotTable[slot].block);
    }
    EXPECT_EQ(1, UTL_CheckBlocks());
    EXPECT_TRUE(LoggedMessages().empty());
}

TEST_F(Allocator, RefusesNegativeAndOverflowingSizesSilently)
{
    // The last two sizes are positive and still refused, because the bytes added around a block
    // have to fit in the 32-bit range as well.
    for (int32_t size : {-1, INT32_MIN, INT32_MAX, INT32_MAX - 8}) {
        EXPECT_EQ(nullptr, UTL_malloc("test", size)) << size;
    }
    EXPECT_EQ(0, OccupiedSlots());
    EXPECT_EQ(0, UTL_NextSlot);
    EXPECT_EQ(0, UTL_LiveBlocks);
    // The log path is fresh, so a missing file proves that not even one line was written.
    EXPECT_FALSE(test_files::Exists(log_path));
}

TEST_F(Allocator, SlotSearchProbesFromNextSlotThenScans)
{
    void *blocks[12];
    for (int i = 0; i < 12; ++i) {
        blocks[i] = UTL_malloc("test", 8);
        EXPECT_EQ(i, SlotOf(blocks[i])) << "consecutive slots";
    }
    EXPECT_EQ(12, UTL_NextSlot);

    UTL_free(blocks[5]);  // a freed slot is tried first next time
    EXPECT_EQ(5, UTL_NextSlot);
    blocks[5] = UTL_malloc("test", 8);
    EXPECT_EQ(5, SlotOf(blocks[5]));
    EXPECT_EQ(6, UTL_NextSlot);

    // Ten probes from slot 1 meet slots 1..10, all occupied; the scan from 0
    // then takes slot 0, not slot 11 that an eleventh probe would reach.
    UTL_free(blocks[0]);
    UTL_free(blocks[11]);
    UTL_NextSlot = 1;
    void *scanned = UTL_malloc("test", 8);
    EXPECT_EQ(0, SlotOf(scanned));
    // The next search starts behind the slot just taken, here 0 + 1, whichever of the two searches
    // found it.
    EXPECT_EQ(1, UTL_NextSlot);

    // From the end of the table the first probe is a miss and the search goes
    // on at slot 0.
    UTL_free(scanned);
    UTL_NextSlot = UTL_MAX_BLOCKS;
    void *wrapped = UTL_malloc("test", 8);
    EXPECT_EQ(0, SlotOf(wrapped));
    UTL_free(wrapped);
    for (int i = 1; i < 11; ++i) {
        UTL_free(blocks[i]);
    }
    EXPECT_EQ(0, OccupiedSlots());
}

TEST_F(Allocator, FullTableRefusesWithoutLogOrSlotChange)
{
    std::vector<void *> blocks(UTL_MAX_BLOCKS);
    for (void *&block : blocks) {
        block = UTL_malloc("test", 0);
        ASSERT_NE(nullptr, block);
    }
    // After the last slot is taken the start index stands one past the end. The refused request
    // below must leave it there, along with the live count.
    EXPECT_EQ(UTL_MAX_BLOCKS, UTL_NextSlot);
    EXPECT_EQ(UTL_MAX_BLOCKS, UTL_PeakBlocks);
    EXPECT_EQ(nullptr, UTL_malloc("test", 0));
    EXPECT_EQ(UTL_MAX_BLOCKS, UTL_NextSlot);
    EXPECT_EQ(UTL_MAX_BLOCKS, UTL_LiveBlocks);
    EXPECT_FALSE(test_files::Exists(log_path));
    for (void *block : blocks) {
        UTL_free(block);
    }
    EXPECT_EQ(0, UTL_LiveBlocks);
    EXPECT_EQ(0, OccupiedSlots());
}

TEST_F(Allocator, OverwrittenEndGuardIsReportedAndTheBlockStillGivenBack)
{
    auto *user = static_cast<unsigned char *>(UTL_malloc("test", 24));
    // Offset 24 is the first guard byte. The check logs the exceeded end and counts it; the later
    // free finds the same damage, logs its own message and still releases the slot, so the second
    // check passes.
    user[24] = 0;  // one byte too far
    EXPECT_EQ(0, UTL_CheckBlocks());
    EXPECT_EQ(1, UTL_EndGuardErrors);
    UTL_free(user);
    EXPECT_EQ(0, OccupiedSlots());
    EXPECT_EQ(0, UTL_LiveBlocks);
    EXPECT_EQ(1, UTL_CheckBlocks());
    EXPECT_EQ((std::vector<std::string>{kEndExceeded, kSeriousBug}), LoggedMessages());
}

TEST_F(Allocator, EndGuardLinesAreCappedAtTenPerProcessStartLinesAreNot)
{
    std::vector<unsigned char *> damaged;
    // Eleven damaged ends seen by two checks would make 22 lines, but the cap stops them at ten.
    // The one damaged start is logged by both checks, which gives two lines.
    for (int i = 0; i < 11; ++i) {
        damaged.push_back(static_cast<unsigned char *>(UTL_malloc("test", 4)));
        damaged.back()[5] = 0;  // second guard byte
    }
    auto *start = static_cast<unsigned char *>(UTL_malloc("test", 4));
    // The byte before the user pointer is the highest of the little-endian index word. This
    // twelfth block sits in slot 11, so the word turns from 0x0000000b into 0x7f00000b.
    start[-1] = 0x7f;  // index word now far out of range
    EXPECT_EQ(0, UTL_CheckBlocks());
    EXPECT_EQ(0, UTL_CheckBlocks());
    EXPECT_EQ(10, UTL_EndGuardErrors);
    const std::vector<std::string> messages = LoggedMessages();
    EXPECT_EQ(10, std::count(messages.begin(), messages.end(), kEndExceeded));
    EXPECT_EQ(2, std::count(messages.begin(), messages.end(), kStartCorrupted));
}

TEST_F(Allocator, CorruptedIndexWordKeepsTheBlockUntilExit)
{
    auto *user = static_cast<unsigned char *>(UTL_malloc("test", 16));
    // The smallest index that is too large, since valid slots end at UTL_MAX_BLOCKS - 1.
    const int32_t out_of_range = UTL_MAX_BLOCKS;
    std::memcpy(user - 4, &out_of_range, 4);
    UTL_free(user);
    EXPECT_EQ(1, OccupiedSlots()) << "nothing given back";
    UTL_Exit();
    // The order shows who speaks: the refused free first, then the block check made during exit,
    // then the count of blocks left in the table, then the closing line.
    EXPECT_EQ((std::vector<std::string>{kUnallocated, kStartCorrupted,
                                        "WARNING: Application didn't free 1 memory block  when quitting.", kLastStep}),
              LoggedMessages());
}

TEST_F(Allocator, IndexWordNamingAnotherSlotIsIgnoredSilently)
{
    auto *first = static_cast<unsigned char *>(UTL_malloc("test", 16));
    auto *second = static_cast<unsigned char *>(UTL_malloc("test", 16));
    // The second block now claims slot 0, whose recorded address is that of the first. The
    // mismatch keeps both slots occupied, although the live count still drops from 2 to 1.
    std::memcpy(second - 4, first - 4, 4);
    UTL_free(second);
    EXPECT_EQ(2, OccupiedSlots());
    EXPECT_EQ(1, UTL_LiveBlocks) << "counted down all the same";
    EXPECT_TRUE(LoggedMessages().empty());
}

TEST_F(Allocator, ForeignPointersAreJudgedByTheirIndexWord)
{
    // The pointer passed below is foreign + 16, so bytes 12 to 15 play the part of its index word.
    // The alignment gives it the same 16-byte boundary as a real user pointer.
    alignas(16) unsigned char foreign[32] = {};
    const int32_t out_of_range = -1;
    std::memcpy(foreign + 12, &out_of_range, 4);
    UTL_free(foreign + 16);  // logged, nothing given back
    const int32_t free_slot = 7;
    std::memcpy(foreign + 12, &free_slot, 4);
    UTL_free(foreign + 16);  // names a slot that records no such block: silent
    EXPECT_EQ((std::vector<std::string>{kUnallocated}), LoggedMessages());
    EXPECT_EQ(0, OccupiedSlots());
}

TEST_F(Allocator, FreeDoesNothingForNullOrAnUnpreparedModule)
{
    void *user = UTL_malloc("test", 16);
    UTL_free(nullptr);
    EXPECT_EQ(1, UTL_LiveBlocks);
    // Clearing the name lets the exit report run without writing. UTL_Exit leaves the table as it
    // is, which is why the block can still be counted afterwards.
    UTL_LogFileName[0] = '\0';
    UTL_Exit();
    UTL_free(user);  // after the exit report: the module is unprepared
    EXPECT_EQ(1, UTL_LiveBlocks);
    EXPECT_EQ(1, OccupiedSlots());
    EXPECT_EQ(1, UTL_CheckBlocks()) << "an unprepared module reports no damage";
}

TEST_F(Allocator, SecondInitChangesNothing)
{
    void *user = UTL_malloc("test", 16);
    // A repeated preparation would empty the table and lose the live block, as happens when the
    // module has been through UTL_Exit; while it is prepared, the call must leave both counts
    // alone.
    UTL_Init();
    EXPECT_EQ(1, UTL_LiveBlocks);
    EXPECT_EQ(1, OccupiedSlots());
    UTL_free(user);
    EXPECT_EQ(0, OccupiedSlots());
}

struct LeftOverRow {
    const char *name;
    int32_t left_over;
    std::vector<std::string> messages;
};

// The singular message has two blanks after "block", so that it is as long as the plural one; the
// comparison is exact and needs both.
const LeftOverRow kLeftOverRows[] = {
    {"OneBlock", 1, {"WARNING: Application didn't free 1 memory block  when quitting.", kLastStep}},
    {"TwoBlocks", 2, {"WARNING: Application didn't free 2 memory blocks when quitting.", kLastStep}},
};

class ExitReport : public Allocator, public ::testing::WithParamInterface<LeftOverRow> {};

TEST_P(ExitReport, CountsTheTableNotTheCounter)
{
    const LeftOverRow &c = GetParam();
    for (int32_t i = 0; i < c.left_over; ++i) {
        UTL_malloc("test", 8);
    }
    UTL_LiveBlocks = 0;  // the report must not rely on it
    UTL_Exit();
    EXPECT_EQ(c.messages, LoggedMessages());
    EXPECT_EQ(0, utl_load_word(UTL_InitDone));
}

INSTANTIATE_TEST_SUITE_P(Allocator, ExitReport, ::testing::ValuesIn(kLeftOverRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Allocator, ExitReportNamesThePeakWhenAllWereGivenBack)
{
    // Twelve blocks are made over the four rounds, but no more than three exist at once, and three
    // is the number the report gives.
    for (int round = 0; round < 4; ++round) {
        void *a = UTL_malloc("test", 8);
        void *b = UTL_malloc("test", 8);
        void *c = UTL_malloc("test", 8);
        UTL_free(a);
        UTL_free(b);
        UTL_free(c);
    }
    UTL_Exit();
    EXPECT_EQ((std::vector<std::string>{"Ok, all 3 dynamic memory blocks were freed.", kLastStep}),
              LoggedMessages());
}

TEST_F(Allocator, WithoutALogFileNothingIsWritten)
{
    UTL_LogFileName[0] = '\0';
    auto *user = static_cast<unsigned char *>(UTL_malloc("test", 4));
    // The damaged guard gives the check and the free something to report, and the block made
    // afterwards gives the exit report a leftover. Without a log name none of them may write or
    // count a line.
    user[4] = 0;
    UTL_CheckBlocks();
    UTL_free(user);
    UTL_malloc("test", 4);
    UTL_Exit();
    EXPECT_FALSE(test_files::Exists(log_path));
    EXPECT_EQ(0, utl_load_word(UTL_LogLines));
}

TEST_F(Allocator, MallocPreparesAnUnpreparedModuleAnew)
{
    void *forgotten = UTL_malloc("test", 4);
    // The entry is copied now because preparing the module again empties the table, and with it
    // the record of where this allocation begins.
    const UTL_Slot forgotten_slot = UTL_SlotTable[SlotOf(forgotten)];
    UTL_LogFileName[0] = '\0';
    UTL_Exit();
    void *user = UTL_malloc("test", 4);
    ASSERT_NE(nullptr, user);
    EXPECT_EQ(1, utl_load_word(UTL_InitDone));
    EXPECT_EQ(1, OccupiedSlots()) << "the table was emptied when the module was prepared again";
    UTL_free(user);
    // The block address points at the index word; stepping back by front_pad reaches the address
    // that the C library handed out, which std::free requires.
    std::free(forgotten_slot.block - forgotten_slot.front_pad);
}

}  // namespace
