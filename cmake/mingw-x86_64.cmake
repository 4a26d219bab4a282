# Cross toolchain for the 64-bit Windows build (ZODezazo.dll for x64):
# mingw-w64 for x86_64 from Debian's packages. Use with
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZODEZAZO_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
