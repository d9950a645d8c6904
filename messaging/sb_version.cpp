#include "messaging/sb_version.h"

// The build names the release once (TOLVANE_VERSION, from the project's
// version); the number is read from that same text.
namespace {

constexpr int32_t VersionNumber(const char *text)
{
    int32_t parts[3] = {0, 0, 0};
    int part = 0;
    for (; *text != '\0' && part < 3; ++text) {
        if (*text == '.') {
            ++part;
        } else if (*text >= '0' && *text <= '9') {
            parts[part] = parts[part] * 10 + (*text - '0');
        } else {
            return -1;
        }
    }
    return part == 2 && parts[1] < 100 && parts[2] < 100 ? parts[0] * 10000 + parts[1] * 100 + parts[2] : -1;
}

constexpr int32_t VERSION_NUMBER = VersionNumber(TOLVANE_VERSION);
static_assert(VERSION_NUMBER >= 0, "TOLVANE_VERSION is MAJOR.MINOR.PATCH, MINOR and PATCH below 100");

} // namespace

const char *SB_CDECL SB_GetVersion(void)
{
    return TOLVANE_VERSION;
}

int32_t SB_CDECL SB_GetVersionNumber(void)
{
    return VERSION_NUMBER;
}
