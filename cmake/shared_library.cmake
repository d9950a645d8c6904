# The shared library: the public C API (formats, sample buffer, sending and
# receiving halves, utilities, the callback receiver) as one library that
# other languages load: libtolvane.so.MAJOR (with that SONAME) on Linux,
# tolvane.dll with its import library libtolvane.dll.a on Windows.
#
# It is made of the static libraries' objects and exports exactly the functions that
# the public headers declare (on Linux also those of the Win32 layer, which
# is the platform there as user32 and kernel32 are on Windows: a receiver on
# the module's own calls, examples/receiver_raw.c, makes its window and runs
# its message loop with them, in the same layer as the library's callback
# receivers); everything else stays inside. On Linux the library's own calls
# bind inside it (-Bsymbolic-functions below). The list is read from the headers when CMake configures:
# a version script on Linux, a .def file on Windows. On Windows the C and C++
# runtimes are linked in, so the DLL needs no DLL beside the system's.

# The headers of the library's own functions: the public ones of utils/ and
# messaging/ (cmake/public_headers.cmake), so that a header added there is
# exported too. Those with only static inline helpers and macros add nothing.
set(TOLVANE_API_HEADERS ${TOLVANE_PUBLIC_HEADERS})
list(FILTER TOLVANE_API_HEADERS INCLUDE REGEX "^(utils|messaging)/")

# The functions `header` declares: lines that begin with a return type and
# name a function of the module's prefixes (static inline helpers and macros
# are not functions of the library); for the layer's header, its WINAPI ones.
function(tolvane_declared_functions header out)
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} lines)
    set(names)
    foreach(line IN LISTS lines)
        if(line MATCHES "^(static|typedef|#)")
            continue()
        endif()
        if(line MATCHES "^[A-Za-z_][A-Za-z0-9_ *]*[ *]((SB|UTL)_[A-Za-z0-9_]+)\\(")
            list(APPEND names ${CMAKE_MATCH_1})
        elseif(line MATCHES "WINAPI ([A-Za-z0-9_]+)\\(")
            list(APPEND names ${CMAKE_MATCH_1})
        endif()
    endforeach()
    set(${out} ${names} PARENT_SCOPE)
endfunction()

set(tolvane_exports)
set(tolvane_export_headers ${TOLVANE_API_HEADERS})
if(NOT WIN32)
    list(APPEND tolvane_export_headers platform/posix/win32_layer.h)
endif()
foreach(header IN LISTS tolvane_export_headers)
    tolvane_declared_functions(${header} names)
    list(APPEND tolvane_exports ${names})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${header})
endforeach()
list(REMOVE_DUPLICATES tolvane_exports)
list(SORT tolvane_exports)

# The static libraries' objects go into the shared one too, so their code
# must be position-independent.
set_target_properties(tolvane_utils tolvane_messaging PROPERTIES POSITION_INDEPENDENT_CODE ON)
if(TARGET tolvane_platform AND NOT WIN32)
    set_target_properties(tolvane_platform PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()

# The target is tolvane_shared (the sender program is "tolvane"); its file and
# the name in the CMake package are tolvane.
add_library(tolvane_shared SHARED $<TARGET_OBJECTS:tolvane_messaging> $<TARGET_OBJECTS:tolvane_utils>)
target_include_directories(tolvane_shared INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tolvane>)
if(WIN32)
    set(tolvane_def "LIBRARY tolvane.dll\nEXPORTS\n")
    foreach(name IN LISTS tolvane_exports)
        string(APPEND tolvane_def "    ${name}\n")
    endforeach()
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tolvane.def CONTENT "${tolvane_def}")
    target_sources(tolvane_shared PRIVATE ${PROJECT_BINARY_DIR}/tolvane.def)
    target_link_libraries(tolvane_shared PRIVATE tolvane_platform)
    # tolvane.dll beside libtolvane.dll.a; the runtimes (libgcc, libstdc++,
    # winpthread) linked in, and nothing exported but the .def's names.
    set_target_properties(tolvane_shared PROPERTIES PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")
    target_link_options(tolvane_shared PRIVATE -static -static-libgcc -static-libstdc++ LINKER:--exclude-all-symbols)
else()
    set(tolvane_script "{\n  global:\n")
    foreach(name IN LISTS tolvane_exports)
        string(APPEND tolvane_script "    ${name};\n")
    endforeach()
    string(APPEND tolvane_script "  local: *;\n};\n")
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tolvane.map CONTENT "${tolvane_script}")
    find_package(Threads REQUIRED)
    target_sources(tolvane_shared PRIVATE $<TARGET_OBJECTS:tolvane_platform>)
    target_link_libraries(tolvane_shared PRIVATE Threads::Threads)
    # -Bsymbolic-functions: the library's calls of its own functions (the
    # layer's Sleep, GetTickCount, CreateThread ... and the module's SB_ and
    # UTL_ ones) bind to its own definitions when it is linked, not through
    # the PLT to whatever the program defines under the same name (a Windows
    # port's shim often has a Sleep of its own). The names stay exported for
    # the program's own calls.
    target_link_options(tolvane_shared PRIVATE LINKER:--version-script=${PROJECT_BINARY_DIR}/tolvane.map
                                               LINKER:-Bsymbolic-functions)
    if(TOLVANE_SANITIZE STREQUAL "")
        target_link_options(tolvane_shared PRIVATE LINKER:--no-undefined)  # the sanitizers' runtimes come with the program
    endif()
    set_target_properties(tolvane_shared PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                             LINK_DEPENDS ${PROJECT_BINARY_DIR}/tolvane.map)
endif()
set_target_properties(tolvane_shared PROPERTIES OUTPUT_NAME tolvane EXPORT_NAME tolvane)
