// Keeps the windows of a test process to itself: on POSIX hosts windows meet
// through a socket directory, which this points at a fresh one; on Windows
// the desktop is shared and tests that need one class alone run serially.
#ifndef TOLVANE_TESTS_SUPPORT_WINDOW_DIRECTORY_H
#define TOLVANE_TESTS_SUPPORT_WINDOW_DIRECTORY_H

void UseOwnWindowDirectory();

#endif
