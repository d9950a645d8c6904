/* The public headers of the utilities and the message module, compiled as C11
   with -pedantic: a receiving application written in C uses exactly these. */

#include "messaging/sb_buffer.h"
#include "messaging/sb_formats.h"
#include "messaging/sb_wire.h"
#include "utils/extended80.h"
#include "utils/utl.h"

/* 0 when every step behaves; otherwise the number of the first failing step. */
int tolvane_c_api_walkthrough(void)
{
    SampleBuffer *buffer = NULL;
    const int16_t samples[4] = {32767, -32767, 0, 16384};
    float left[2] = {0.0f, 0.0f};
    float right[2] = {0.0f, 0.0f};
    float *const columns[2] = {left, right};
    Extended80 stamp;

    UTL_Init();
    if (SB_Create(&buffer, 22050.0, 2) != 1 || buffer == NULL) {
        return 1;
    }
    if (SB_WriteInt16(buffer, 2, 2, samples) != 2 || SB_FillLevel(buffer) != 2) {
        return 2;
    }
    if (SB_ReadFloat(buffer, 2, left, right) != 2 || left[0] != 1.0f || right[0] != -1.0f || left[1] != 0.0f) {
        return 3;
    }
    right[0] = 0.0f;
    if (SB_WriteInt16(buffer, 1, 2, samples) != 1 || SB_ReadChannels(buffer, 1, 2, columns) != 1 ||
        right[0] != -1.0f) {
        return 3;
    }
    buffer->header.num_frames = 8192;
    if (SB_MsgDataBytes(&buffer->header) != 32768) {
        return 4;
    }
    stamp = UTL_CalendarToUnix(2000, 1, 1, 0, 0, 0.0);
    buffer->header.time_stamp = stamp;
    if (UTL_Ext80Compare(buffer->header.time_stamp, UTL_Ext80FromInt64(946684800)) != 0) {
        return 5;
    }
    SB_Destroy(&buffer);
    if (buffer != NULL) {
        return 6;
    }
    return 0;
}
