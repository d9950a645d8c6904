/*
 * Has no directory to redirect, so a call changes nothing.
 */
#include "tests/support/window_directory.h"

void UseOwnWindowDirectory()
{
}
