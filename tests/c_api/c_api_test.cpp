#include <gtest/gtest.h>

extern "C" int tolvane_c_api_walkthrough(void);

TEST(CApi, PublicHeadersServeACProgram)
{
    EXPECT_EQ(0, tolvane_c_api_walkthrough()) << "number of the first failing step";
}
