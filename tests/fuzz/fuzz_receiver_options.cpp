// The reference receiver's option parser on any text: it either accepts with
// values in their ranges or refuses with a reason.

#include <cstdint>
#include <string>

#include "receiver/receiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    ReceiverOptions options;
    std::string error;
    const bool accepted = ParseReceiverOptions(text.c_str(), &options, &error);
    if (accepted ? (options.channels < 1 || options.channels > 4 || !(options.sample_rate >= 1.0) ||
                    !(options.seconds >= 0.0))
                 : error.empty()) {
        __builtin_trap();
    }
    return 0;
}
