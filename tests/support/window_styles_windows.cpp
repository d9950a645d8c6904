/*
 * Reads both styles through the window manager's getters; filter queries return false and leave
 * *allowed unwritten.
 */
#include "tests/support/window_styles.h"

bool WindowStyles(HWND window, UINT *class_style, DWORD *window_style)
{
    *class_style = static_cast<UINT>(GetClassLongA(window, GCL_STYLE));
    *window_style = static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE));
    return true;
}

bool WindowAllowsMessage(HWND, UINT, bool *)
{
    return false;
}
