# The 32-bit Windows build: what only it needs, wired here so that the
# subsystem folders stay the same for both platforms. Included by the root
# CMakeLists.txt when WIN32, after the subsystem libraries exist.
#
# What is wired so far: the platform layer with its registry helpers, the
# settings library with its CryptoAPI and MSXML backends, and the tests of
# tests/Windows (the Windows-only ones and the portable ones of tests/Platform
# and tests/Settings). The aggregate target zodezazo_windows builds exactly
# that; scripts/test-windows.sh builds it and runs the tests under Wine.

if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  message(FATAL_ERROR "The Windows build is the 32-bit DLL: use cmake/mingw-i686.cmake as the toolchain file")
endif()
if(ZODEZAZO_SANITIZE)
  message(FATAL_ERROR "mingw-w64 has no AddressSanitizer or UndefinedBehaviorSanitizer: the sanitizer runs are the Linux build's")
endif()

set(ZODEZAZO_WINDOWS_TARGETS zodezazo_platform zodezazo_registry zodezazo_settings)

# The system libraries behind the platform layer's Windows files: the shell
# (SHGetFolderPathA) and COM and OLE Automation (BSTRs, Platform/Com.h).
# mingw links most of them by default; naming them keeps that from mattering.
target_link_libraries(zodezazo_platform PUBLIC shell32 ole32 oleaut32)

option(ZODEZAZO_BUILD_WINDOWS_TESTS "Build the Windows-only tests of tests/Windows" ON)

# ---------------------------------------------------------------- Wine ----
# Cross-built programs run under Wine: CTest and GoogleTest's discovery go
# through a wrapper that keeps Wine's configuration (WINEPREFIX) inside this
# build folder and makes it on first use, so that nothing of the user's own
# ~/.wine is read or changed.
if(CMAKE_CROSSCOMPILING)
  find_program(ZODEZAZO_WINE NAMES wine)
  if(ZODEZAZO_WINE)
    set(ZODEZAZO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH
        "Wine configuration in which the cross-built programs run")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
                   @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
  else()
    message(WARNING "wine not found: the Windows tests can be built but not run (scripts/install-windows-deps.sh)")
  endif()
endif()

# --------------------------------------------------------- Type library ----
# widl compiles an interface definition into a type library. The IDL files
# that definitions import (oaidl.idl, ocidl.idl) come with Wine's development
# files (libwine-dev), stdole2.tlb for importlib() with Wine itself.
find_path(ZODEZAZO_WINE_IDL_DIR oaidl.idl PATHS /usr/include/wine/wine/windows NO_CMAKE_FIND_ROOT_PATH)
find_path(ZODEZAZO_STDOLE_DIR stdole2.tlb PATHS /usr/lib/i386-linux-gnu/wine/i386-windows /usr/lib/wine/i386-windows
          NO_CMAKE_FIND_ROOT_PATH)

# zodezazo_add_type_library(TARGET IDL OUTPUT): OUTPUT (a .tlb) made from IDL
# by widl, and a target of that name that makes it.
function(zodezazo_add_type_library target idl output)
  if(NOT ZODEZAZO_WIDL OR NOT ZODEZAZO_WINE_IDL_DIR OR NOT ZODEZAZO_STDOLE_DIR)
    message(FATAL_ERROR "widl, Wine's IDL files or stdole2.tlb not found (scripts/install-windows-deps.sh)")
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND ${ZODEZAZO_WIDL} --win32 -I${ZODEZAZO_WINE_IDL_DIR} -L${ZODEZAZO_STDOLE_DIR} -t -o ${output} ${idl}
    DEPENDS ${idl}
    COMMENT "Compiling the type library ${output}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${output})
endfunction()

# ------------------------------------------------------------ GoogleTest ----
# Debian ships GoogleTest's source; it is built here with the cross compiler.
# A small package configuration then lets tests/CMakeLists.txt's
# find_package(GTest) find these targets as it finds the system's on Linux.
if(ZODEZAZO_BUILD_TESTS OR ZODEZAZO_BUILD_WINDOWS_TESTS)
  set(ZODEZAZO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source, built for the target")
  if(NOT EXISTS ${ZODEZAZO_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest source in ${ZODEZAZO_GOOGLETEST_SOURCE} (Debian package googletest)")
  endif()
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # With mingw there is one C runtime, so no choice of CRT is needed.
  add_subdirectory(${ZODEZAZO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  set(ZODEZAZO_GTEST_CONFIG_DIR ${CMAKE_BINARY_DIR}/cmake/gtest)
  file(WRITE ${ZODEZAZO_GTEST_CONFIG_DIR}/GTestConfig.cmake
       "# GoogleTest is built inside this project (cmake/WindowsBuild.cmake).\n"
       "foreach(t GTest::gtest GTest::gtest_main GTest::gmock GTest::gmock_main)\n"
       "  if(NOT TARGET \${t})\n"
       "    set(GTest_FOUND FALSE)\n"
       "    set(GTest_NOT_FOUND_MESSAGE \"\${t} is not built in this project\")\n"
       "    return()\n"
       "  endif()\n"
       "endforeach()\n")
  file(WRITE ${ZODEZAZO_GTEST_CONFIG_DIR}/GTestConfigVersion.cmake
       "set(PACKAGE_VERSION ${GOOGLETEST_VERSION})\n"
       "set(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
  set(GTest_DIR ${ZODEZAZO_GTEST_CONFIG_DIR} CACHE PATH "GoogleTest built for the target" FORCE)
endif()

# The shared test helpers (tests/support) use the POSIX setenv/unsetenv, which
# the Windows C runtime spells _putenv_s: once tests/CMakeLists.txt has made
# zodezazo_test_support, it gets the compatibility shim of tests/Windows.
if(ZODEZAZO_BUILD_TESTS)
  function(zodezazo_windows_test_support_shim)
    if(TARGET zodezazo_test_support)
      set(shim ${CMAKE_SOURCE_DIR}/tests/Windows/support)
      target_sources(zodezazo_test_support PRIVATE ${shim}/PosixEnv.cpp)
      target_include_directories(zodezazo_test_support PRIVATE ${shim})
      target_compile_options(zodezazo_test_support PRIVATE -include ${shim}/PosixEnv.h)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zodezazo_windows_test_support_shim)
endif()

# ---------------------------------------------------------- Windows tests ----
# The Windows platform files get tests of their own, run under Wine: what the
# system itself does (named mutexes across processes, the debugger output,
# "\" paths, the version query) cannot be shown by the Linux tests.
if(ZODEZAZO_BUILD_WINDOWS_TESTS AND EXISTS ${CMAKE_SOURCE_DIR}/tests/Windows/CMakeLists.txt)
  enable_testing()
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/Windows ${CMAKE_BINARY_DIR}/tests/Windows)
  list(APPEND ZODEZAZO_WINDOWS_TARGETS ${ZODEZAZO_WINDOWS_TEST_PROGRAMS})
endif()

add_custom_target(zodezazo_windows DEPENDS ${ZODEZAZO_WINDOWS_TARGETS})
