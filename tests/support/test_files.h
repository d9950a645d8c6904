// Temporary files for tests, on both builds.
#ifndef TOLVANE_TESTS_SUPPORT_TEST_FILES_H
#define TOLVANE_TESTS_SUPPORT_TEST_FILES_H

#include <string>
#include <vector>

namespace test_files {

// A path in a fresh temporary directory of this test process; nothing exists
// there yet. The directory is removed at process exit.
std::string FreshPath(const std::string &name);

bool Exists(const std::string &path);

// The whole file, byte for byte ("" when it does not exist).
std::string ReadAll(const std::string &path);

// The file cut at every CR LF; a last piece without CR LF is kept as it is.
std::vector<std::string> CrLfLines(const std::string &path);

}  // namespace test_files

#endif
