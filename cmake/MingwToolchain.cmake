# What both Windows toolchains share (cmake/mingw-i686.cmake for the 32-bit
# DLL, cmake/mingw-x86_64.cmake for the 64-bit one, which set
# CMAKE_SYSTEM_PROCESSOR and ZODEZAZO_MINGW_TRIPLE and include this file).
#
# The posix flavour of the compiler is chosen because it gives the C++
# standard library its threads (std::thread, std::mutex) through winpthreads;
# everything is linked statically so that the DLL and the test programs run
# under Wine, or on a bare Windows, with no runtime DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)

find_program(CMAKE_C_COMPILER NAMES ${ZODEZAZO_MINGW_TRIPLE}-gcc-posix ${ZODEZAZO_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZODEZAZO_MINGW_TRIPLE}-g++-posix ${ZODEZAZO_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZODEZAZO_MINGW_TRIPLE}-windres REQUIRED)
# widl compiles the interface definition into the type library and the
# interface header; it comes with mingw-w64-tools.
find_program(ZODEZAZO_WIDL NAMES ${ZODEZAZO_MINGW_TRIPLE}-widl widl)

set(CMAKE_FIND_ROOT_PATH /usr/${ZODEZAZO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No libgcc_s_dw2-1.dll (libgcc_s_seh-1.dll on x64), libstdc++-6.dll or
# libwinpthread-1.dll at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The cross-built programs run under Wine, both for CTest and for GoogleTest's
# test discovery. cmake/WindowsBuild.cmake replaces this with a wrapper that
# keeps Wine's configuration inside the build folder.
# The 64-bit programs need Wine's 64-bit loader (Debian's "wine" starts the
# 32-bit one), which also runs 32-bit programs in its configuration.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  find_program(ZODEZAZO_WINE NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
else()
  find_program(ZODEZAZO_WINE NAMES wine)
endif()
if(ZODEZAZO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZODEZAZO_WINE})
endif()

# The oldest system the DLL supports is Windows 7, which is also what a fresh
# Wine configuration reports; nothing newer may slip in through the headers.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
