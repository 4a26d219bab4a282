# What the whole Windows build shares, for x86 (cmake/mingw-i686.cmake) or x64
# (cmake/mingw-x86_64.cmake). Included by the root CMakeLists.txt when WIN32,
# before the subsystem folders, which wire their own Windows-only pieces under
# if(WIN32): the system libraries of the platform layer in Tracking/Platform,
# ZODezazo.dll with its resources, exports, proxy and stub and release copy in
# Tracking/UploadController, the host SDK's sample host in sdk/, GoogleTest
# built for Windows in tests/, the Windows-only tests in tests/Windows.
#
# What is here: the choice of width and what follows from it, the Wine runner
# through which CTest runs the cross-built programs, the widl helpers that
# make type libraries and interface headers, and the aggregate target
# zodezazo_windows, to which each folder adds what it builds for Windows;
# scripts/test-windows.sh builds everything and runs the tests under Wine.

# One source, two DLLs: the same CLSID, ProgID and type library for both;
# each registers in the registry view of its own width. What differs is the
# type library's system kind, Wine's configuration (a 64-bit one runs both
# kinds of programs) and the decoration of the exported names.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ZODEZAZO_WINDOWS_BITS 32)
  set(ZODEZAZO_WIDL_TARGET --win32)
  set(ZODEZAZO_WINEARCH win32)
  set(ZODEZAZO_STDOLE_HINT /usr/lib/i386-linux-gnu/wine/i386-windows)
  # __stdcall names carry the size of their arguments on x86.
  set(ZODEZAZO_STDCALL_0 "@0")
  set(ZODEZAZO_STDCALL_12 "@12")
elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ZODEZAZO_WINDOWS_BITS 64)
  set(ZODEZAZO_WIDL_TARGET --win64)
  set(ZODEZAZO_WINEARCH win64)
  set(ZODEZAZO_STDOLE_HINT /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
  set(ZODEZAZO_STDCALL_0 "")
  set(ZODEZAZO_STDCALL_12 "")
else()
  message(FATAL_ERROR "The Windows build is for x86 or x64: use cmake/mingw-i686.cmake or cmake/mingw-x86_64.cmake")
endif()
if(ZODEZAZO_SANITIZE)
  message(FATAL_ERROR "mingw-w64 has no AddressSanitizer or UndefinedBehaviorSanitizer: the sanitizer runs are the Linux build's")
endif()

option(ZODEZAZO_BUILD_WINDOWS_TESTS "Build the Windows-only tests of tests/Windows (with ZODEZAZO_BUILD_TESTS)" ON)

# The DLL, the sample host and the Windows-only tests; each folder adds its own.
add_custom_target(zodezazo_windows)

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
find_path(ZODEZAZO_STDOLE_DIR stdole2.tlb PATHS ${ZODEZAZO_STDOLE_HINT} NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)

# zodezazo_add_type_library(TARGET IDL OUTPUT): OUTPUT (a .tlb) made from IDL
# by widl, and a target of that name that makes it.
function(zodezazo_add_type_library target idl output)
  if(NOT ZODEZAZO_WIDL OR NOT ZODEZAZO_WINE_IDL_DIR OR NOT ZODEZAZO_STDOLE_DIR)
    message(FATAL_ERROR "widl, Wine's IDL files or stdole2.tlb not found (scripts/install-windows-deps.sh)")
  endif()
  get_filename_component(idl_dir ${idl} DIRECTORY)
  get_filename_component(idl_file ${idl} NAME)
  # From the IDL's folder with the bare name, as the headers below: the
  # type library is shipped too.
  add_custom_command(OUTPUT ${output}
    COMMAND ${ZODEZAZO_WIDL} ${ZODEZAZO_WIDL_TARGET} -I${ZODEZAZO_WINE_IDL_DIR} -L${ZODEZAZO_STDOLE_DIR} -t -o ${output} ${idl_file}
    WORKING_DIRECTORY ${idl_dir}
    DEPENDS ${idl}
    COMMENT "Compiling the type library ${output}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${output})
endfunction()

# zodezazo_add_idl_header(TARGET IDL FOLDER): the C and C++ declarations of
# IDL (<name>_h.h) and the definitions of its identifiers (<name>_i.c) in
# FOLDER, made by widl as a host's build would make them, and a target of
# that name that makes them. widl writes the path it was given into the
# files' first lines, and these files are shipped: it runs in the IDL's own
# folder and is given the bare file name, so that no folder of the build
# machine ends up in a host developer's header.
function(zodezazo_add_idl_header target idl folder)
  get_filename_component(name ${idl} NAME_WE)
  get_filename_component(idl_dir ${idl} DIRECTORY)
  get_filename_component(idl_file ${idl} NAME)
  add_custom_command(OUTPUT ${folder}/${name}_h.h ${folder}/${name}_i.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${ZODEZAZO_WIDL} ${ZODEZAZO_WIDL_TARGET} -I${ZODEZAZO_WINE_IDL_DIR} -h -H ${folder}/${name}_h.h
            -u -U ${folder}/${name}_i.c ${idl_file}
    WORKING_DIRECTORY ${idl_dir}
    DEPENDS ${idl}
    COMMENT "Declaring the interfaces of ${idl}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${folder}/${name}_h.h ${folder}/${name}_i.c)
endfunction()
