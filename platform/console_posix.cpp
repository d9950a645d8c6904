// Program text on POSIX hosts: standard output, always there.

#include "platform/console.h"

#include <cstdio>

bool ShowProgramText(const char *, const char *text)
{
    return std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
}
