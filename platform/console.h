// Text that a program shows its user when asked for it (--version, --help),
// wherever the user can see it. C++ only.
#ifndef TOLVANE_PLATFORM_CONSOLE_H
#define TOLVANE_PLATFORM_CONSOLE_H

// Writes `text` (lines ending in '\n') to the program's standard output when
// it has one that takes it. A Windows program of the GUI subsystem has none
// when started from a console without redirection: the text then goes to the
// console of the program that started it, and when there is none (started
// from the desktop) into a message box titled `title`, which waits for the
// user. True when the text was shown.
bool ShowProgramText(const char *title, const char *text);

#endif
