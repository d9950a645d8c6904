// A fresh utilities module for each test: prepared, empty table, counters at
// zero, and the log pointed at a new file of its own.
#ifndef TOLVANE_TESTS_UTILS_UTL_FIXTURE_H
#define TOLVANE_TESTS_UTILS_UTL_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_files.h"
#include "utils/utl.h"
#include "utils/utl_state.h"

class FreshUtilities : public ::testing::Test {
protected:
    void SetUp() override
    {
        UTL_LogFileName[0] = '\0';
        ReleaseEverything();
        UTL_Exit();  // back to unprepared, whatever an earlier test left
        UTL_Init();
        UTL_NextSlot = 0;
        UTL_EndGuardErrors = 0;
        utl_store_word(UTL_LogLines, 0);
        log_path = test_files::FreshPath("utl.log");
        NameLog(log_path);
    }

    void TearDown() override
    {
        UTL_LogFileName[0] = '\0';
        ReleaseEverything();
    }

    // Blocks that tests leave behind on purpose go back to the standard
    // allocator, bypassing the module, so that the table starts empty.
    static void ReleaseEverything()
    {
        for (UTL_Slot &slot : UTL_SlotTable) {
            if (slot.block != nullptr) {
                std::free(slot.block - slot.front_pad);
                slot = UTL_Slot{};
            }
        }
        UTL_LiveBlocks = 0;
    }

    static void NameLog(const std::string &path)
    {
        ASSERT_LT(path.size(), sizeof UTL_LogFileName);
        std::memcpy(UTL_LogFileName, path.c_str(), path.size() + 1);
    }

    // The messages of the log file, without their time prefix.
    std::vector<std::string> LoggedMessages() const
    {
        std::vector<std::string> messages;
        for (const std::string &line : test_files::CrLfLines(log_path)) {
            messages.push_back(line.size() >= 11 ? line.substr(11) : "<short line: " + line + ">");
        }
        return messages;
    }

    static int32_t OccupiedSlots()
    {
        int32_t occupied = 0;
        for (const UTL_Slot &slot : UTL_SlotTable) {
            occupied += slot.block != nullptr ? 1 : 0;
        }
        return occupied;
    }

    static int32_t SlotOf(const void *user)
    {
        int32_t index;
        std::memcpy(&index, static_cast<const unsigned char *>(user) - 4, sizeof index);
        return index;
    }

    std::string log_path;
};

#endif
