# What the Win32 build (WIN32, normally through cmake/mingw-i686.cmake)
# needs beyond the common build: a self-contained DLL, GoogleTest built for
# the target, and the test programs run under Wine.

if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  message(FATAL_ERROR "the Win32 build of the extension is 32-bit: use cmake/mingw-i686.cmake")
endif()

# C99 printf and scanf from the mingw runtime, so formats behave as they do
# on the other platform.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)

# libgcc, libstdc++ and winpthread go into each binary: the DLL needs only
# the system's own DLLs beside it.
add_link_options(-static)

# Windows Sockets 1.1.
link_libraries(wsock32)

# Test programs run under Wine, in a Wine prefix inside the build directory.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/win32/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)

# Test files that exercise what only the other platform has: every
# <name>_posix_test.cpp (file modes, symbolic links, the implementation in
# platform/posix), and the notify tests, which start POSIX processes and
# peers; tests/win32 covers their Windows side.
set(BRIMLY_WIN32_SKIPPED_TESTS
    .*_posix_test[.]cpp
    notify/virus_scan_test[.]cpp
    notify/mail_test[.]cpp
    notify/attachment_test[.]cpp)

# Every test source of the Win32 build sees setenv and unsetenv.
function(brimly_win32_test_support)
  if(TARGET brimly_test_support)
    target_compile_options(brimly_test_support PUBLIC
      -include ${CMAKE_SOURCE_DIR}/tests/support/win32/posix_env.h)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL brimly_win32_test_support)

# The extension's DLL: brimly.dll, its exports named by brimly.def.
function(brimly_win32_dll target)
  set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "" LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/entry/brimly.def)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/entry/brimly.def)
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

if(BRIMLY_TESTS)
  # Debian's libgtest-dev ships the sources; build them for the target.
  set(googletest_src /usr/src/googletest)
  if(NOT EXISTS ${googletest_src}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${googletest_src} (Debian package libgtest-dev)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${googletest_src} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Third-party code: the project's warning flags are not its own. The
  # GTest:: names come with these sources.
  foreach(lib gtest gtest_main gmock gmock_main)
    set_target_properties(${lib} PROPERTIES COMPILE_OPTIONS "")
  endforeach()
endif()
