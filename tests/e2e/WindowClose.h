// Kept apart from the tests: Xlib's macros (None, Bool, Status) collide with GoogleTest's names.
#pragma once

#include <string>

// Sends window the WM_DELETE_WINDOW request a window manager sends when the user closes it.
bool sendCloseRequest(const std::string& display, unsigned long window);
