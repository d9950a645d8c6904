// Receivers for the probe to find: one built on the receiving half as it is,
// and some with one fault each. Used by the probe's tests in one process and by
// planted_receiver, a program that shows one to tolvane-probe.
#ifndef TOLVANE_TESTS_PROBE_PLANTED_RECEIVERS_H
#define TOLVANE_TESTS_PROBE_PLANTED_RECEIVERS_H

#include <string>

#include "platform/win32.h"

enum class Fault { None, FillLevelForFreeSpace, StoresTrailingBytes, DiesOnShortMessages, BoundlessFreeSpace,
                   BoundlessFreeSpaceOnceFilled, SwapsFreeSpaceAndFillLevel, AnswersOneShort, NeverAnswers };

// A window of the new class `class_name` with a SampleBuffer of its own
// (22050 samples/s, 2 channels), answering as `fault` says; null when it could
// not be made. A DiesOnShortMessages receiver destroys its window on the first
// short message, as a crashed process would vanish. AnswersOneShort answers
// its free space and every block one frame short. NeverAnswers keeps every
// message for a minute (in a process of its own only). With `consumes`, a
// thread reads the ring at the stream's pace, every 5 ms.
HWND MakePlantedReceiver(const std::string &class_name, Fault fault, bool consumes = false);
void DestroyPlantedReceiver(HWND window);

// The largest cbData the planted receiver's window was sent so far.
size_t PlantedReceiverLargestMessage(HWND window);

// From now on a planted receiver's window that is destroyed (closed, or dead
// of its fault) ends the thread's message loop.
void PlantedReceiversQuitWhenDestroyed();

// "none", "fill-level-for-free-space", "stores-trailing-bytes", "dies-on-short-messages",
// "boundless-free-space", "boundless-free-space-once-filled", "swaps-free-space-and-fill-level",
// "answers-one-short", "never-answers".
bool FaultFromName(const std::string &name, Fault *fault);

#endif
