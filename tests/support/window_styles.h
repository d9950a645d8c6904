// The class style and window style a window was made with, where the window
// manager tells them: on Windows, not from our own layer, which keeps them to
// itself.
#ifndef TOLVANE_TESTS_SUPPORT_WINDOW_STYLES_H
#define TOLVANE_TESTS_SUPPORT_WINDOW_STYLES_H

#include "platform/win32.h"

// true with both styles set; false where they cannot be told.
bool WindowStyles(HWND window, UINT *class_style, DWORD *window_style);

// true with *allowed set to whether the window asked to take `message` from
// processes of lower integrity; false where that cannot be told (Windows
// keeps a window's message filter to itself).
bool WindowAllowsMessage(HWND window, UINT message, bool *allowed);

#endif
