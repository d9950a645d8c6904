// Runs a function on a thread made by the operating system's own call
// (CreateThread on Windows, pthread_create elsewhere), not through a language
// runtime that might set the FPU up first; waits for it to end.
#ifndef TOLVANE_TESTS_SUPPORT_OS_THREAD_H
#define TOLVANE_TESTS_SUPPORT_OS_THREAD_H

void RunOnOsThread(void (*function)(void *), void *argument);

#endif
