# What `cmake --install` puts where, the CMake package and the pkg-config file
# through which a receiving application uses the module, and the packages
# that CPack makes of it all (a .deb of the Linux build, a .zip of each
# Windows build).
#
#   bin/                         the programs this build has (and tolvane.dll)
#   include/tolvane/             utils/, messaging/ and platform/ public headers
#   lib/                         static libraries of the utilities, the module
#                                and (not on Windows) the Win32 layer; the
#                                shared library (libtolvane.so.MAJOR, or the
#                                DLL's import library libtolvane.dll.a)
#   lib/cmake/Tolvane/           find_package(Tolvane): Tolvane::utils,
#                                Tolvane::messaging, Tolvane::platform, and
#                                Tolvane::tolvane, the shared library
#   lib/pkgconfig/tolvane.pc     the same for pkg-config; tolvane-shared.pc
#                                for the shared library
#   lib/python3/dist-packages/tolvane/   the Python package (python/)
#   share/tolvane/cmake/         (Windows builds) the cross toolchain file that
#                                builds against this tree
#   share/doc/tolvane/, share/man/man1/   README, copyright, the API reference
#                                and the manual pages (docs/CMakeLists.txt)

include(CMakePackageConfigHelpers)

# Folders the install makes get these modes whatever the installer's umask
# (under umask 000 they were writable by everyone). Set before any install().
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(TOLVANE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tolvane)
set(TOLVANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tolvane)

# ---- Programs: a build that lacks one (the 64-bit Windows build has no sender)
# installs the others.
foreach(program tolvane tolvane-receiver tolvane-probe)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
    endif()
endforeach()

# ---- Libraries and headers.
set_target_properties(tolvane_utils PROPERTIES EXPORT_NAME utils)
set_target_properties(tolvane_messaging PROPERTIES EXPORT_NAME messaging)
set_target_properties(tolvane_platform PROPERTIES EXPORT_NAME platform)
install(TARGETS tolvane_platform tolvane_utils tolvane_messaging EXPORT TolvaneTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
# A stripped install (cmake --install --strip, and CPack's .deb) strips only
# programs and shared libraries; the static libraries lose their debugging
# information too (the layer's was 8 MB of it), keeping the symbols a link needs.
if(CMAKE_STRIP)
    foreach(library tolvane_platform tolvane_utils tolvane_messaging)
        get_target_property(kind ${library} TYPE)
        if(NOT kind STREQUAL "STATIC_LIBRARY")
            continue()  # on Windows the platform is the system's libraries
        endif()
        install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${library}>\"
                    COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT development)
    endforeach()
endif()
if(TARGET tolvane_shared)
    install(TARGETS tolvane_shared EXPORT TolvaneTargets
            RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT programs NAMELINK_COMPONENT development
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()

# The public headers: TOLVANE_PUBLIC_HEADERS (cmake/public_headers.cmake), each
# in its folder under include/tolvane/.
foreach(header IN LISTS TOLVANE_PUBLIC_HEADERS)
    get_filename_component(folder ${header} DIRECTORY)
    install(FILES ${header} DESTINATION ${TOLVANE_INSTALL_INCLUDEDIR}/${folder} COMPONENT development)
endforeach()
if(NOT WIN32)
    # On Windows platform/win32.h takes <windows.h>; elsewhere our layer.
    install(FILES platform/posix/win32_layer.h
            DESTINATION ${TOLVANE_INSTALL_INCLUDEDIR}/platform/posix COMPONENT development)
endif()

# ---- The CMake package. The libraries are C++ inside: CMake links a program
# that uses them with the C++ runtime, so its project enables CXX too.
if(WIN32)
    set(TOLVANE_PACKAGE_NEEDS_THREADS OFF)
else()
    set(TOLVANE_PACKAGE_NEEDS_THREADS ON)
endif()
install(EXPORT TolvaneTargets NAMESPACE Tolvane:: FILE TolvaneTargets.cmake
        DESTINATION ${TOLVANE_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(cmake/TolvaneConfig.cmake.in ${PROJECT_BINARY_DIR}/TolvaneConfig.cmake
                              INSTALL_DESTINATION ${TOLVANE_INSTALL_CMAKEDIR})
# 0.x: a new minor version may change the interface. The file also refuses a
# package of another pointer size (a 32-bit install for a 64-bit program).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TolvaneConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TolvaneConfig.cmake ${PROJECT_BINARY_DIR}/TolvaneConfigVersion.cmake
        DESTINATION ${TOLVANE_INSTALL_CMAKEDIR} COMPONENT development)

# ---- The cross toolchain of a Windows build, so that a receiving application
# builds against the installed tree with nothing else from the source tree:
# -DCMAKE_TOOLCHAIN_FILE=PREFIX/share/tolvane/cmake/toolchain-i686-w64-mingw32.cmake
# (x86_64-w64-mingw32 for the 64-bit build). The toolchain file needs the two
# files beside it.
if(WIN32 AND TOLVANE_MINGW_PREFIX)
    set(TOLVANE_INSTALL_TOOLCHAINDIR ${CMAKE_INSTALL_DATADIR}/tolvane/cmake)
    install(FILES cmake/toolchain-${TOLVANE_MINGW_PREFIX}.cmake cmake/mingw-w64.cmake
            DESTINATION ${TOLVANE_INSTALL_TOOLCHAINDIR} COMPONENT development)
    install(PROGRAMS cmake/wine-run DESTINATION ${TOLVANE_INSTALL_TOOLCHAINDIR} COMPONENT development)
endif()

# ---- pkg-config. The prefix is found from the file's own place, so the file
# stays right wherever the tree is installed (--prefix, a package, DESTDIR).
if(WIN32)
    # -static: no runtime DLL beside the system's; -pthread: the posix thread
    # model the libraries are built with (the toolchain's -posix compilers).
    set(TOLVANE_PC_SYSTEM_LIBS "-luser32 -lgdi32 -lkernel32 -lwinmm -lstdc++ -static -pthread")
    set(TOLVANE_PC_PLATFORM_LIB "")
else()
    set(TOLVANE_PC_SYSTEM_LIBS "-pthread -lstdc++ -lm")
    if(TOLVANE_HAVE_PULSE AND CMAKE_DL_LIBS)
        string(APPEND TOLVANE_PC_SYSTEM_LIBS " -l${CMAKE_DL_LIBS}")  # the layer loads the sound library
    endif()
    set(TOLVANE_PC_PLATFORM_LIB "-ltolvane_platform")
endif()
file(RELATIVE_PATH TOLVANE_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(cmake/tolvane.pc.in ${PROJECT_BINARY_DIR}/tolvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tolvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
if(TARGET tolvane_shared)
    configure_file(cmake/tolvane-shared.pc.in ${PROJECT_BINARY_DIR}/tolvane-shared.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/tolvane-shared.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
            COMPONENT development)
endif()

# ---- The Python package, with the way from its folder to the shared library
# of its own installation.
if(TARGET tolvane_shared)
    set(TOLVANE_PYTHON_INSTALLDIR ${CMAKE_INSTALL_LIBDIR}/python3/dist-packages/tolvane)
    if(WIN32)
        set(tolvane_library_place ${CMAKE_INSTALL_BINDIR}/tolvane.dll)
    else()
        set(tolvane_library_place ${CMAKE_INSTALL_LIBDIR}/libtolvane.so.${PROJECT_VERSION_MAJOR})
    endif()
    file(RELATIVE_PATH TOLVANE_PYTHON_TO_LIBRARY /prefix/${TOLVANE_PYTHON_INSTALLDIR} /prefix/${tolvane_library_place})
    configure_file(python/tolvane/_place.py.in ${PROJECT_BINARY_DIR}/python/_place.py @ONLY)
    install(DIRECTORY python/tolvane/ DESTINATION ${TOLVANE_PYTHON_INSTALLDIR} COMPONENT python
            FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
    install(FILES ${PROJECT_BINARY_DIR}/python/_place.py DESTINATION ${TOLVANE_PYTHON_INSTALLDIR} COMPONENT python)
endif()

# ---- CPack.
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "Tolvane developers")
set(CPACK_PACKAGE_CONTACT "Tolvane developers <tolvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Test sender for receiving applications of WM_COPYDATA audio blocks, with the audio message module")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES OFF)
if(WIN32)
    # tolvane-VERSION-win32.zip from the 32-bit build, -win64.zip from a 64-bit one.
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_SYSTEM_NAME win64)
    else()
        set(CPACK_SYSTEM_NAME win32)
    endif()
    set(CPACK_GENERATOR ZIP)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION devel)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # The receivers' /play loads the sound server's library when it is asked
    # to play (the layer's wave-out), so it is no dependency of the programs' links.
    if(TOLVANE_HAVE_PULSE)
        set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libpulse0)
    endif()
    set(CPACK_STRIP_FILES ON)  # the programs of the .deb without their debugging symbols
endif()
include(CPack)
