// Each test of the layer gets a socket directory of its own, so that windows
// of parallel tests never meet.
#ifndef TOLVANE_TESTS_LAYER_LAYER_FIXTURE_H
#define TOLVANE_TESTS_LAYER_LAYER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class OwnSocketDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tvl.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        directory = pattern;
        setenv("TOLVANE_WIN32_DIR", directory.c_str(), 1);
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    size_t SocketFiles() const
    {
        size_t count = 0;
        for (const auto &entry : std::filesystem::directory_iterator(directory)) {
            count += entry.is_socket() ? 1 : 0;
        }
        return count;
    }

    std::string directory;
};

#endif
