/*
 * Runs two walkthroughs written in C as tests; each returns 0 or its first failing step, which the
 * failed comparison shows.
 */
#include <gtest/gtest.h>

extern "C" int tolvane_c_api_walkthrough(void);
extern "C" int tolvane_c99_callback_walkthrough(void);

TEST(CApi, PublicHeadersServeACProgram)
{
    EXPECT_EQ(0, tolvane_c_api_walkthrough()) << "number of the first failing step";
}

TEST(CApi, TheCallbackReceiverHeaderServesAC99Program)
{
    EXPECT_EQ(0, tolvane_c99_callback_walkthrough()) << "number of the first failing step";
}
