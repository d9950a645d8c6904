// The engine's queue of notes from the window thread to the consumer: one
// writer, one reader, no lock. A note that finds the queue full is lost and
// the next one that gets in says so; on two threads every note comes out in
// order, whole, or is accounted for by that mark. Run under ThreadSanitizer
// by the tsan preset.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "messaging/sb_engine.h"

namespace {

using sb_engine::kNotes;
using sb_engine::Note;
using sb_engine::NoteQueue;

Note NoteNumbered(int64_t sequence)
{
    Note note{};
    note.message.sequence = sequence;
    note.message.first_frame = sequence * 3;  // a second field, so that a torn copy shows
    note.message.frames_stored = ~sequence;
    return note;
}

TEST(NoteQueue, AFullQueueLosesTheNoteAndTheNextOneInSaysSo)
{
    auto queue = std::make_unique<NoteQueue>();
    EXPECT_FALSE(sb_engine::sb_engine_notes_wait(*queue));
    for (uint32_t i = 0; i < kNotes; ++i) {
        Note note = NoteNumbered(i);
        ASSERT_TRUE(sb_engine::sb_engine_put_note(*queue, note)) << i;
    }
    Note refused = NoteNumbered(kNotes);
    EXPECT_FALSE(sb_engine::sb_engine_put_note(*queue, refused));
    EXPECT_FALSE(sb_engine::sb_engine_put_note(*queue, refused));

    std::vector<Note> out(kNotes);
    ASSERT_EQ(10u, sb_engine::sb_engine_take_notes(*queue, out.data(), 10));
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(i, out[i].message.sequence);
        EXPECT_EQ(0, out[i].message.notes_lost_before);
    }
    Note after = NoteNumbered(kNotes + 2);
    ASSERT_TRUE(sb_engine::sb_engine_put_note(*queue, after));
    EXPECT_EQ(1, after.message.notes_lost_before);  // the caller's copy is marked too (the message hook sees it)
    Note next = NoteNumbered(kNotes + 3);
    ASSERT_TRUE(sb_engine::sb_engine_put_note(*queue, next));
    EXPECT_EQ(0, next.message.notes_lost_before);

    // The rest, across the end of the slots: in order, the marked one where the gap is.
    ASSERT_EQ(kNotes - 8, sb_engine::sb_engine_take_notes(*queue, out.data(), kNotes));
    EXPECT_EQ(10, out[0].message.sequence);
    EXPECT_EQ(kNotes - 1, out[kNotes - 11].message.sequence);
    EXPECT_EQ(kNotes + 2, out[kNotes - 10].message.sequence);
    EXPECT_EQ(1, out[kNotes - 10].message.notes_lost_before);
    EXPECT_EQ(kNotes + 3, out[kNotes - 9].message.sequence);
    EXPECT_FALSE(sb_engine::sb_engine_notes_wait(*queue));
    EXPECT_EQ(0u, sb_engine::sb_engine_take_notes(*queue, out.data(), kNotes));
}

TEST(NoteQueue, OnTwoThreadsEveryNoteComesOutWholeInOrderOrIsMarkedLost)
{
    constexpr int64_t kPut = 300000;
    auto queue = std::make_unique<NoteQueue>();
    std::atomic<bool> done{false};
    int64_t lost = 0;
    std::thread writer([&] {
        for (int64_t i = 0; i < kPut; ++i) {
            Note note = NoteNumbered(i);
            if (!sb_engine::sb_engine_put_note(*queue, note)) {
                ++lost;
            }
        }
        done.store(true, std::memory_order_release);
    });
    std::vector<Note> out(64);
    int64_t expected = 0;
    int64_t taken = 0;
    int64_t gaps_unmarked = 0;
    int64_t torn = 0;
    uint32_t batch = 1;
    for (;;) {
        const bool finished = done.load(std::memory_order_acquire);
        batch = batch % 64 + 1;  // batches of every size, so the reader lags at times and the queue fills
        const uint32_t count = sb_engine::sb_engine_take_notes(*queue, out.data(), batch);
        for (uint32_t i = 0; i < count; ++i) {
            const SbMessageNote &message = out[i].message;
            if (message.sequence != expected && message.notes_lost_before == 0) {
                ++gaps_unmarked;
            }
            if (message.sequence < expected || message.first_frame != message.sequence * 3 ||
                message.frames_stored != ~message.sequence) {
                ++torn;
            }
            expected = message.sequence + 1;
            ++taken;
        }
        if (finished && count == 0) {
            break;
        }
    }
    writer.join();
    EXPECT_EQ(0, gaps_unmarked);
    EXPECT_EQ(0, torn);
    EXPECT_EQ(kPut, taken + lost);
    EXPECT_GT(taken, 0);
}

}  // namespace
