// The sender's command-line parser on any text, and what it says of the
// words it skipped.

#include <cstdint>
#include <string>
#include <vector>

#include "sender/sender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);  // cut at a NUL inside, as C text is
    opt_bits = 16;
    opt_channels = -1;
    opt_sample_rate = -1;
    std::vector<SkippedWord> skipped;
    ParseCommandLine(text.c_str(), &skipped);
    CommandLineWarnings(text.c_str(), skipped, opt_bits);
    return 0;
}
