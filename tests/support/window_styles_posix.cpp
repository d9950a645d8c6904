/*
 * Answers that the styles are unknown and leaves both outputs untouched.
 */
#include "tests/support/window_styles.h"

bool WindowStyles(HWND, UINT *, DWORD *)
{
    return false;
}
