/**
 * @file
 * The one place that chooses the platform. On Windows the system's own
 * <windows.h> is the platform; elsewhere our small Win32 layer supplies the
 * same names for the subset the code uses (platform/posix/).
 *
 * Everything above the platform includes this header and uses Win32 names as
 * they are; no other file tests _WIN32.
 */
#ifndef TOLVANE_PLATFORM_WIN32_H
#define TOLVANE_PLATFORM_WIN32_H

#ifdef _WIN32
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#  include <mmsystem.h>  /* waveOut, left out by WIN32_LEAN_AND_MEAN */
#  include <mmreg.h>     /* WAVE_FORMAT_IEEE_FLOAT */
#else
#  include "platform/posix/win32_layer.h"
#endif

/** The audio output's depth: how many 10 ms buffers a player keeps queued
   at waveOut, and how long the system's output holds frames after them. Our
   layer hands each buffer straight to its sound server, which it asks to
   hold 30 ms (platform/posix/wave_out.cpp); Windows' own mixer, and under
   Wine its driver to the sound server, run on a period of their own and
   need a buffer more (with three, Wine's ran dry), and hold about as much
   (the delay heard under Wine at the floor, less the ring's and the four
   buffers' part). */
#ifdef _WIN32
#  define PLATFORM_WAVEOUT_BUFFERS 4  /**< 10 ms buffers a player keeps queued at waveOut */
#  define PLATFORM_WAVEOUT_HOLD_MS 30 /**< milliseconds the system's output holds after them */
#else
#  define PLATFORM_WAVEOUT_BUFFERS 3  /**< 10 ms buffers a player keeps queued at waveOut */
#  define PLATFORM_WAVEOUT_HOLD_MS 30 /**< milliseconds the sound server holds after them */
#endif

/** Pixels from one line of a program's status text to the next: line n is
   drawn with TextOutA at y = STATUS_LINE_HEIGHT * n. */
#define STATUS_LINE_HEIGHT 16

#endif
