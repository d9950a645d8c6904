# The public headers, one a line: installed under include/tolvane/ (install.cmake)
# and documented in the API reference (docs/), which fails on any undocumented
# function, record, field or constant in them. Paths from the source root.
set(TOLVANE_PUBLIC_HEADERS
    utils/extended80.h
    utils/layout_assert.h
    utils/utl.h
    messaging/sb_buffer.h
    messaging/sb_callback.h
    messaging/sb_formats.h
    messaging/sb_receive.h
    messaging/sb_send.h
    messaging/sb_version.h
    messaging/sb_wire.h
    platform/win32.h
)
