/** @file
    A compile-time check that reads the same in C11 and C++, for pinning the
    size and field offsets of every fixed-layout record. */
#ifndef TOLVANE_UTILS_LAYOUT_ASSERT_H
#define TOLVANE_UTILS_LAYOUT_ASSERT_H

#ifdef __cplusplus
#define UTL_LAYOUT_ASSERT(condition, what) static_assert(condition, what)
#else
/** Stops the build with the text `what` unless the constant `condition` holds:
    static_assert in C++, _Static_assert in C11. */
#define UTL_LAYOUT_ASSERT(condition, what) _Static_assert(condition, what)
#endif

#endif
