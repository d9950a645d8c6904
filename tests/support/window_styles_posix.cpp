/*
 * Answers message filter queries from the window layer; style queries fail, leaving their outputs
 * untouched.
 */
#include "tests/support/window_styles.h"

bool WindowStyles(HWND, UINT *, DWORD *)
{
    return false;
}

bool WindowAllowsMessage(HWND window, UINT message, bool *allowed)
{
    *allowed = LayerMessageFilterAllows(window, message) != FALSE;
    return true;
}
