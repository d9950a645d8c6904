// Guarded allocator: UTL_Init, UTL_malloc, UTL_free, UTL_CheckBlocks, UTL_Exit.
//
// Every block handed out is recorded in a slot of UTL_SlotTable and laid out as
//
//   what malloc returned
//   |                 slot.block            user pointer (aligned to 16)
//   v                 v                     v
//   +-----------------+---------------------+-----------------+------+------+-------+
//   | front pad 0..15 | index word (int32)  | size user bytes | 0x11 | 0x22 | spare |
//   +-----------------+---------------------+-----------------+------+------+-------+
//                       = slot number          not cleared      end guard    2 bytes
//
// The index word sits directly in front of the user bytes and the guard bytes
// directly behind them; the front pad only aligns the user pointer, because a
// SampleBuffer kept in a block holds doubles and 64-bit atomic counters, and an
// atomic that straddles a cache line is slow or faults. A block costs its
// user bytes plus 8 plus up to 15 bytes of padding, and one slot.
//
// Lock order: UTL_AllocLock before UTL_LogLock (log lines are written while the
// allocator lock is held; the log never takes the allocator lock).

#include <cstdlib>
#include <cstring>

#include "utils/utl_state.h"

// ---- Module state --------------------------------------------------------

UTL_Slot UTL_SlotTable[UTL_MAX_BLOCKS];
int32_t UTL_LiveBlocks;
int32_t UTL_PeakBlocks;
int32_t UTL_NextSlot;
int32_t UTL_EndGuardErrors;
int32_t UTL_InitDone;
int32_t UTL_LastSourceLine = 80;
CRITICAL_SECTION UTL_AllocLock;

namespace {

constexpr int32_t kIndexBytes = 4;
constexpr int32_t kTrailerBytes = 4;  // two guard bytes and two spare bytes
constexpr int32_t kUserAlignment = 16;
constexpr int32_t kMostFrontPad = kUserAlignment - 1;
constexpr int32_t kOverheadBytes = kIndexBytes + kTrailerBytes + kMostFrontPad;
constexpr int32_t kMostUserBytes = INT32_MAX - kOverheadBytes;

unsigned char *utl_user_bytes(const UTL_Slot &slot)
{
    return slot.block + kIndexBytes;
}

int32_t utl_index_word(const unsigned char *block)
{
    int32_t index = 0;
    std::memcpy(&index, block, sizeof index);
    return index;
}

bool utl_end_guard_intact(const UTL_Slot &slot)
{
    const unsigned char *end = utl_user_bytes(slot) + slot.size;
    return end[0] == UTL_END_GUARD_0 && end[1] == UTL_END_GUARD_1;
}

// A free slot by the probe from UTL_NextSlot, then by a scan from 0; -1 if the
// table is full.
int32_t utl_find_free_slot()
{
    int32_t position = UTL_NextSlot;
    for (int32_t attempt = 0; attempt < UTL_PROBE_SLOTS; ++attempt) {
        if (position >= 0 && position < UTL_MAX_BLOCKS && UTL_SlotTable[position].block == nullptr) {
            return position;
        }
        position += 1;
        if (position >= UTL_MAX_BLOCKS) {
            position = 0;
        }
    }
    for (int32_t slot = 0; slot < UTL_MAX_BLOCKS; ++slot) {
        if (UTL_SlotTable[slot].block == nullptr) {
            return slot;
        }
    }
    return -1;
}

}  // namespace

extern "C" {

void UTL_Init(void)
{
    if (utl_load_word(UTL_InitDone) == 1) {
        return;
    }
    UTL_MARK_LINE();
    UTL_LiveBlocks = 0;
    UTL_PeakBlocks = 0;
    utl_prepare_log_lock();
    InitializeCriticalSection(&UTL_AllocLock);
    // Registered by every preparation: one that follows an exit report (an
    // exit handler that allocates) gets a report of its own. An earlier
    // registration that runs later finds the module unprepared and returns.
    std::atexit(UTL_Exit);
    EnterCriticalSection(&UTL_AllocLock);
    for (UTL_Slot &slot : UTL_SlotTable) {
        // Only occupied slots are written, so the untouched part of the table
        // costs no resident memory.
        if (slot.block != nullptr || slot.size != 0 || slot.front_pad != 0) {
            slot = UTL_Slot{};
        }
    }
    LeaveCriticalSection(&UTL_AllocLock);
    utl_store_word(UTL_InitDone, 1);
    UTL_MARK_LINE();
}

void *UTL_malloc(const char *tag, int32_t size)
{
    (void)tag;
    if (utl_load_word(UTL_InitDone) == 0) {
        UTL_Init();
        if (utl_load_word(UTL_InitDone) == 0) {
            return nullptr;
        }
    }
    if (size < 0 || size > kMostUserBytes) {
        return nullptr;
    }
    void *result = nullptr;
    EnterCriticalSection(&UTL_AllocLock);
    const int32_t slot = utl_find_free_slot();
    if (slot >= 0) {
        UTL_NextSlot = slot + 1;
        UTL_MARK_LINE();
        auto *raw = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(size) + kOverheadBytes));
        UTL_MARK_LINE();
        if (raw != nullptr) {
            const auto misalignment = (reinterpret_cast<uintptr_t>(raw) + kIndexBytes) % kUserAlignment;
            const auto front_pad = static_cast<int32_t>((kUserAlignment - misalignment) % kUserAlignment);
            UTL_Slot &entry = UTL_SlotTable[slot];
            entry.block = raw + front_pad;
            entry.size = size;
            entry.front_pad = front_pad;
            std::memcpy(entry.block, &slot, sizeof slot);
            unsigned char *user = utl_user_bytes(entry);
            user[size] = UTL_END_GUARD_0;
            user[size + 1] = UTL_END_GUARD_1;
            UTL_LiveBlocks += 1;
            if (UTL_LiveBlocks > UTL_PeakBlocks) {
                UTL_PeakBlocks = UTL_LiveBlocks;
            }
            result = user;
        }
    }
    LeaveCriticalSection(&UTL_AllocLock);
    UTL_MARK_LINE();
    return result;
}

void UTL_free(void *pointer)
{
    UTL_MARK_LINE();
    if (utl_load_word(UTL_InitDone) == 0 || pointer == nullptr) {
        return;
    }
    UTL_MARK_LINE();
    EnterCriticalSection(&UTL_AllocLock);
    UTL_MARK_LINE();
    // The caller promises a pointer that UTL_malloc returned and that was not
    // given back since, so the index word in front of it is ours to read. A
    // block is genuine when the slot it names records exactly this block.
    const auto *block = static_cast<unsigned char *>(pointer) - kIndexBytes;
    const int32_t slot = utl_index_word(block);
    if (slot < 0 || slot >= UTL_MAX_BLOCKS) {
        UTL_WriteLog("UTL_free: Someone tried to free an un-allocated memory block !");
    } else if (UTL_SlotTable[slot].block == block) {
        UTL_Slot &entry = UTL_SlotTable[slot];
        if (!utl_end_guard_intact(entry)) {
            UTL_WriteLog("SERIOUS BUG : end of alloc-block overwritten");
        }
        unsigned char *raw = entry.block - entry.front_pad;
        entry = UTL_Slot{};
        UTL_NextSlot = slot;
        UTL_MARK_LINE();
        std::free(raw);
    }
    // An index word that names another slot, or a free one: nothing is given
    // back, silently.
    if (UTL_LiveBlocks > 0) {
        UTL_LiveBlocks -= 1;
    }
    UTL_MARK_LINE();
    LeaveCriticalSection(&UTL_AllocLock);
    UTL_MARK_LINE();
}

int32_t UTL_CheckBlocks(void)
{
    if (utl_load_word(UTL_InitDone) == 0) {
        return 1;
    }
    UTL_MARK_LINE();
    EnterCriticalSection(&UTL_AllocLock);
    UTL_MARK_LINE();
    int32_t result = 1;
    for (int32_t slot = 0; slot < UTL_MAX_BLOCKS; ++slot) {
        const UTL_Slot &entry = UTL_SlotTable[slot];
        if (entry.block == nullptr) {
            continue;
        }
        if (utl_index_word(entry.block) != slot) {
            result = 0;
            UTL_WriteLog("Memory allocation error : block START corrupted");
        }
        if (!utl_end_guard_intact(entry)) {
            result = 0;
            if (UTL_EndGuardErrors < UTL_END_GUARD_LINE_CAP) {
                UTL_WriteLog("Memory allocation error : end of block exceeded");
                UTL_EndGuardErrors += 1;
            }
        }
    }
    UTL_MARK_LINE();
    LeaveCriticalSection(&UTL_AllocLock);
    UTL_MARK_LINE();
    return result;
}

void UTL_Exit(void)
{
    UTL_MARK_LINE();
    if (utl_load_word(UTL_InitDone) == 0) {
        UTL_MARK_LINE();
        return;
    }
    UTL_MARK_LINE();
    UTL_CheckBlocks();
    EnterCriticalSection(&UTL_AllocLock);
    int32_t left_over = 0;
    for (const UTL_Slot &slot : UTL_SlotTable) {
        if (slot.block != nullptr) {
            left_over += 1;
        }
    }
    const bool log_named = utl_log_name_is_set() != 0;
    if (left_over > 0) {
        UTL_WriteLog("WARNING: Application didn't free %d memory block%c when quitting.", left_over,
                     left_over == 1 ? ' ' : 's');
    } else if (log_named) {
        UTL_WriteLog("Ok, all %d dynamic memory blocks were freed.", UTL_PeakBlocks);
    }
    if (log_named) {
        UTL_WriteLog("Reached last termination step; closing logfile.");
    }
    utl_store_word(UTL_InitDone, 0);
    LeaveCriticalSection(&UTL_AllocLock);
    DeleteCriticalSection(&UTL_AllocLock);
    UTL_MARK_LINE();
}

}  // extern "C"
