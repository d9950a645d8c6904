// The probe's command line.

#include <gtest/gtest.h>

#include "probe/probe.h"

namespace {

// The empty line gives the defaults. The other rows show that option names ignore case while
// values keep theirs, that quotes let a value hold spaces, and that the last of a repeated option
// wins.
TEST(ProbeOptions, TableOfCommandLines)
{
    struct Case {
        const char *text;
        const char *class_name;
        const char *report;
        const char *junit;
        const char *replay;
        bool fast;
    };
    const Case cases[] = {
        {"", "TQuenrith", "", "", "", false},
        {"/CLASS=Other /Report=r.json", "Other", "r.json", "", "", false},
        {"/junit=\"out dir\\j.xml\"  /class=x", "x", "", "out dir\\j.xml", "", false},
        {"/replay=take.cap /fast", "TQuenrith", "", "", "take.cap", true},
        {"/FAST /replay=a /replay=b", "TQuenrith", "", "", "b", true},
    };
    for (const Case &c : cases) {
        // New options for each row, so no value set by an earlier line can pass for a default.
        ProbeOptions options;
        std::string error;
        // Fatal, so a line that fails to parse ends the whole test and the rows after it are not
        // tried.
        ASSERT_TRUE(ParseProbeOptions(c.text, &options, &error)) << c.text << ": " << error;
        EXPECT_EQ(c.class_name, options.class_name) << c.text;
        EXPECT_EQ(c.report, options.report_path) << c.text;
        EXPECT_EQ(c.junit, options.junit_path) << c.text;
        EXPECT_EQ(c.replay, options.replay_path) << c.text;
        EXPECT_EQ(c.fast, options.fast) << c.text;
    }
}

TEST(ProbeOptions, BadLinesAreRefusedWithTheReason)
{
    struct Case {
        const char *text;
        const char *reason;
    };
    const Case cases[] = {
        {"/sr=8000", "unknown option \"/sr=8000\""},
        {"/faster", "unknown option \"/faster\""},  // a switch is the whole word
        {"/class=", "an option without its value"},
        {"/report=\"unclosed", "an unclosed quote"},
    };
    for (const Case &c : cases) {
        ProbeOptions options;
        std::string error;
        EXPECT_FALSE(ParseProbeOptions(c.text, &options, &error)) << c.text;
        // Looks for the reason anywhere in the message, which leaves the wording around it free to
        // change.
        EXPECT_NE(std::string::npos, error.find(c.reason)) << c.text << ": " << error;
    }
}

}  // namespace
