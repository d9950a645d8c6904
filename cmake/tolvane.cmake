# Project-wide compiler settings shared by every preset.

macro(tolvane_strict_warnings)
    add_compile_options(
        -Wall -Wextra -Werror
        $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>
        $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes>
    )
endmacro()

# The tone generator and every conversion must give the same results on the
# 32-bit target as natively: doubles stay IEEE doubles (SSE2). Time stamps do
# not use the FPU at all (utils/utl_extended80.cpp).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "i[3-6]86")
    add_compile_options(-msse2 -mfpmath=sse)
endif()

# Sanitizer builds: TOLVANE_SANITIZE is "address" (with undefined behaviour),
# "thread", or "fuzz" (libFuzzer's coverage with address and undefined
# behaviour checks; clang only). The fuzz build shortens the intake's pauses
# for room to nothing, so that a block that never fits costs no time.
set(TOLVANE_SANITIZE "" CACHE STRING "Sanitizer to build with: address, thread or fuzz")
if(TOLVANE_SANITIZE STREQUAL "fuzz")
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    add_compile_definitions(SB_INTAKE_WAIT_MS=0)
elseif(TOLVANE_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(TOLVANE_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT TOLVANE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "TOLVANE_SANITIZE must be empty, address, thread or fuzz")
endif()
