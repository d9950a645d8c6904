// The sender's command-line parser on any text.

#include <cstdint>
#include <string>

#include "sender/sender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);  // cut at a NUL inside, as C text is
    opt_bits = 16;
    opt_channels = -1;
    opt_sample_rate = -1;
    ParseCommandLine(text.c_str());
    return 0;
}
