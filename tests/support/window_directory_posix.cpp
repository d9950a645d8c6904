/*
 * Makes a directory on the first call and names it in TOLVANE_WIN32_DIR, which therefore has to
 * happen before any window code reads that variable.
 */
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/window_directory.h"

namespace {

struct OwnDirectory {
    std::string path;
    OwnDirectory()
    {
        char pattern[] = "/tmp/tvw.XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path = pattern;
            setenv("TOLVANE_WIN32_DIR", path.c_str(), 1);
        }
    }
    ~OwnDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

void UseOwnWindowDirectory()
{
    static OwnDirectory directory;
}
