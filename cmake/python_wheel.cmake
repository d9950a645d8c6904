# The Python package as a wheel that carries this build's shared library
# (python/build_wheel.py): py3-none-linux_x86_64 with libtolvane.so.0,
# py3-none-win32 and py3-none-win_amd64 with tolvane.dll of that bitness,
# into wheel/ of the build folder. Debian's python3 has setuptools and wheel
# (python3-setuptools, python3-wheel); without them, or in a sanitizer's
# build, whose library no plain interpreter loads, no wheel is made.

file(STRINGS ${PROJECT_SOURCE_DIR}/python/tolvane/_version.py tolvane_python_version REGEX "^VERSION = ")
if(NOT tolvane_python_version STREQUAL "VERSION = \"${PROJECT_VERSION}\"")
    message(FATAL_ERROR "python/tolvane/_version.py says ${tolvane_python_version}: the project is ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/tolvane/_version.py)

if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(tolvane_wheel_platform win32)
elseif(WIN32)
    set(tolvane_wheel_platform win_amd64)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|aarch64)$")
    set(tolvane_wheel_platform linux_${CMAKE_SYSTEM_PROCESSOR})
endif()

find_program(TOLVANE_WHEEL_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(TOLVANE_WHEEL_PYTHON)
    execute_process(COMMAND ${TOLVANE_WHEEL_PYTHON} -c "import setuptools.build_meta, wheel.bdist_wheel"
                    RESULT_VARIABLE tolvane_wheel_backend OUTPUT_QUIET ERROR_QUIET)
endif()

if(TARGET tolvane_shared AND tolvane_wheel_platform AND TOLVANE_SANITIZE STREQUAL "")
    if(TOLVANE_WHEEL_PYTHON AND tolvane_wheel_backend EQUAL 0)
        set(TOLVANE_WHEEL_NAME tolvane-${PROJECT_VERSION}-py3-none-${tolvane_wheel_platform}.whl)
        set(TOLVANE_WHEEL ${PROJECT_BINARY_DIR}/wheel/${TOLVANE_WHEEL_NAME})
        file(GLOB tolvane_python_modules CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/tolvane/*.py)
        add_custom_command(OUTPUT ${TOLVANE_WHEEL}
                           COMMAND ${TOLVANE_WHEEL_PYTHON} ${PROJECT_SOURCE_DIR}/python/build_wheel.py
                                   --library $<TARGET_FILE:tolvane_shared> --out ${PROJECT_BINARY_DIR}/wheel
                                   --strip ${CMAKE_STRIP} --expect ${TOLVANE_WHEEL_NAME}
                           DEPENDS tolvane_shared ${tolvane_python_modules} ${PROJECT_SOURCE_DIR}/python/build_wheel.py
                                   ${PROJECT_SOURCE_DIR}/python/setup.py ${PROJECT_SOURCE_DIR}/python/pyproject.toml
                           COMMENT "Building the Python wheel ${TOLVANE_WHEEL_NAME}" VERBATIM)
        add_custom_target(python_wheel ALL DEPENDS ${TOLVANE_WHEEL})
    else()
        message(STATUS "No Python wheel: /usr/bin/python3 with setuptools and wheel was not found "
                       "(python3-setuptools, python3-wheel)")
    endif()
endif()
