/*
 * Hands out paths inside one scratch directory per process and reads files back as raw bytes. The
 * directory comes into being with the first requested path and goes when static objects are
 * destroyed, so a process that ends through _exit leaves it behind.
 */
#include "tests/support/test_files.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace test_files {

namespace {

struct ScratchDirectory {
    fs::path path;
    ScratchDirectory()
    {
        std::random_device entropy;
        path = fs::temp_directory_path() / ("tolvane-test-" + std::to_string(entropy()) + std::to_string(entropy()));
        fs::create_directories(path);
    }
    ~ScratchDirectory()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

fs::path Scratch()
{
    static ScratchDirectory directory;
    return directory.path;
}

}  // namespace

std::string FreshPath(const std::string &name)
{
    // The serial keeps two requests for one name apart, as in 0-a.log and 1-a.log, and being
    // atomic it does so across threads too.
    static std::atomic<int> serial{0};
    return (Scratch() / (std::to_string(serial++) + "-" + name)).string();
}

bool Exists(const std::string &path)
{
    std::error_code ignored;
    return fs::exists(path, ignored);
}

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> CrLfLines(const std::string &path)
{
    const std::string bytes = ReadAll(path);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(bytes.substr(start));
            break;
        }
        // "a\r\n\r\nb" gives "a", "" and "b"; a CR LF at the very end adds no empty piece.
        lines.push_back(bytes.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

}  // namespace test_files
