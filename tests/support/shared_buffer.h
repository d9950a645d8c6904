// One SampleBuffer for the whole process (22050 samples/s, two channels),
// made on first use with the utilities prepared: for fuzz harnesses, which
// call into the module many times and set the state they need themselves.
#ifndef TOLVANE_TESTS_SUPPORT_SHARED_BUFFER_H
#define TOLVANE_TESTS_SUPPORT_SHARED_BUFFER_H

#include "messaging/sb_buffer.h"
#include "utils/utl.h"

inline SampleBuffer *SharedBuffer()
{
    static SampleBuffer *buffer = [] {
        UTL_Init();
        SampleBuffer *made = nullptr;
        SB_Create(&made, 22050.0, 2);
        return made;
    }();
    return buffer;
}

#endif
