# The Windows build, for x86 (cmake/mingw-i686.cmake) or x64
# (cmake/mingw-x86_64.cmake): what only it needs, wired here so that the
# subsystem folders stay the same for both platforms. Included by the root
# CMakeLists.txt when WIN32, after the subsystem libraries exist.
#
# What it adds: the system libraries behind the platform layer, the DLL
# ZODezazo.dll with its resources and exports, the Wine runner through which
# CTest runs the cross-built programs, GoogleTest built for Windows (so that
# the portable tests of tests/ build here as they do on Linux), and the tests
# of tests/Windows, which only this build has (regsvr32, a COM client, the
# DLL's resources). The aggregate target zodezazo_windows builds the DLL and
# the Windows-only tests; scripts/test-windows.sh builds everything and runs
# the tests under Wine.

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

set(ZODEZAZO_WINDOWS_TARGETS zodezazo_platform zodezazo_comruntime zodezazo_settings)

# The system libraries behind the platform layer's Windows files: the shell
# (SHGetFolderPathA) and COM and OLE Automation (BSTRs, ComRuntime/Com.h).
# mingw links most of them by default; naming them keeps that from mattering.
target_link_libraries(zodezazo_platform PUBLIC shell32 ole32 oleaut32)

option(ZODEZAZO_BUILD_WINDOWS_TESTS "Build the Windows-only tests of tests/Windows (with ZODEZAZO_BUILD_TESTS)" ON)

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
  add_custom_command(OUTPUT ${output}
    COMMAND ${ZODEZAZO_WIDL} ${ZODEZAZO_WIDL_TARGET} -I${ZODEZAZO_WINE_IDL_DIR} -L${ZODEZAZO_STDOLE_DIR} -t -o ${output} ${idl}
    DEPENDS ${idl}
    COMMENT "Compiling the type library ${output}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${output})
endfunction()

# zodezazo_add_idl_header(TARGET IDL FOLDER): the C and C++ declarations of
# IDL (<name>_h.h) and the definitions of its identifiers (<name>_i.c) in
# FOLDER, made by widl as a host's build would make them, and a target of
# that name that makes them.
function(zodezazo_add_idl_header target idl folder)
  get_filename_component(name ${idl} NAME_WE)
  add_custom_command(OUTPUT ${folder}/${name}_h.h ${folder}/${name}_i.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${ZODEZAZO_WIDL} ${ZODEZAZO_WIDL_TARGET} -I${ZODEZAZO_WINE_IDL_DIR} -h -H ${folder}/${name}_h.h
            -u -U ${folder}/${name}_i.c ${idl}
    DEPENDS ${idl}
    COMMENT "Declaring the interfaces of ${idl}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${folder}/${name}_h.h ${folder}/${name}_i.c)
endfunction()

# ---------------------------------------------------------------- The DLL ----
# ZODezazo.dll: the module shell of Tracking/UploadController (the same
# sources as libZODezazo.so on Linux), its entry point, its exports by the
# .def file and its resources. The registration script keeps LF line ends in
# the source tree, where editors and version control are free to touch them,
# and is given the CR LF line ends of a Windows text resource here.
set(ZODEZAZO_MODULE_DIR ${CMAKE_SOURCE_DIR}/Tracking/UploadController)
set(ZODEZAZO_MODULE_RESOURCE_DIR ${CMAKE_BINARY_DIR}/module-resources)
configure_file(${ZODEZAZO_MODULE_DIR}/ZODezazo.rgs ${ZODEZAZO_MODULE_RESOURCE_DIR}/ZODezazo.rgs
               @ONLY NEWLINE_STYLE CRLF)
configure_file(${ZODEZAZO_MODULE_DIR}/ZODezazo.def.in ${ZODEZAZO_MODULE_RESOURCE_DIR}/ZODezazo.def @ONLY)
zodezazo_add_type_library(zodezazo_type_library ${ZODEZAZO_MODULE_DIR}/ZODezazo.idl
                          ${ZODEZAZO_MODULE_RESOURCE_DIR}/ZODezazo.tlb)

# The proxy and stub of IUploadStream, made by widl from the interface
# definition and merged into the DLL (ProxyStub_win.cpp): hosts in other
# apartments and processes reach the Controller through them. The proxy
# code is compiled through ProxyStubCode_win.c, which gives it exception
# macros that GCC can compile.
set(ZODEZAZO_PROXY_DIR ${ZODEZAZO_MODULE_RESOURCE_DIR}/proxy)
add_custom_command(OUTPUT ${ZODEZAZO_PROXY_DIR}/ZODezazo_p.c ${ZODEZAZO_PROXY_DIR}/dlldata.c
                          ${ZODEZAZO_PROXY_DIR}/ZODezazo_h.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZODEZAZO_PROXY_DIR}
  COMMAND ${ZODEZAZO_WIDL} ${ZODEZAZO_WIDL_TARGET} -I${ZODEZAZO_WINE_IDL_DIR} -p -P ${ZODEZAZO_PROXY_DIR}/ZODezazo_p.c
          -h -H ${ZODEZAZO_PROXY_DIR}/ZODezazo_h.h ${ZODEZAZO_MODULE_DIR}/ZODezazo.idl
  COMMAND ${ZODEZAZO_WIDL} ${ZODEZAZO_WIDL_TARGET} -I${ZODEZAZO_WINE_IDL_DIR} --dlldata-only
          --dlldata=${ZODEZAZO_PROXY_DIR}/dlldata.c ${ZODEZAZO_MODULE_DIR}/ZODezazo.idl
  DEPENDS ${ZODEZAZO_MODULE_DIR}/ZODezazo.idl
  COMMENT "Making the proxy and stub of IUploadStream"
  VERBATIM)
add_library(zodezazo_proxy_stub OBJECT ${ZODEZAZO_MODULE_DIR}/ProxyStubCode_win.c ${ZODEZAZO_PROXY_DIR}/dlldata.c)
set_source_files_properties(${ZODEZAZO_MODULE_DIR}/ProxyStubCode_win.c PROPERTIES
  OBJECT_DEPENDS ${ZODEZAZO_PROXY_DIR}/ZODezazo_p.c)
target_include_directories(zodezazo_proxy_stub PRIVATE ${ZODEZAZO_PROXY_DIR})
target_compile_definitions(zodezazo_proxy_stub PRIVATE USE_COMPILER_EXCEPTIONS ENTRY_PREFIX=Prx)
target_compile_options(zodezazo_proxy_stub PRIVATE -w)

add_library(ZODezazo SHARED
  $<TARGET_OBJECTS:zodezazo_proxy_stub>
  ${ZODEZAZO_MODULE_DIR}/ProxyStub_win.cpp
  ${ZODEZAZO_MODULE_DIR}/Module.cpp
  ${ZODEZAZO_MODULE_DIR}/ClassFactory.cpp
  ${ZODEZAZO_MODULE_DIR}/Registration.cpp
  ${ZODEZAZO_MODULE_DIR}/DllMain_win.cpp
  ${ZODEZAZO_MODULE_DIR}/ZODezazo.rc
  ${ZODEZAZO_MODULE_RESOURCE_DIR}/ZODezazo.def
)
# windres finds the script, the type library and the manifest through the
# include folders; the resource object is made again when any of them changes.
target_include_directories(ZODezazo PRIVATE ${ZODEZAZO_MODULE_RESOURCE_DIR} ${ZODEZAZO_MODULE_DIR})
set_source_files_properties(${ZODEZAZO_MODULE_DIR}/ZODezazo.rc PROPERTIES OBJECT_DEPENDS
  "${ZODEZAZO_MODULE_RESOURCE_DIR}/ZODezazo.rgs;${ZODEZAZO_MODULE_RESOURCE_DIR}/ZODezazo.tlb;${ZODEZAZO_MODULE_DIR}/ZODezazo.manifest")
add_dependencies(ZODezazo zodezazo_type_library)
target_link_libraries(ZODezazo PRIVATE zodezazo_controller zodezazo_registration_script zodezazo_comruntime
                      advapi32 ole32 oleaut32 rpcrt4 uuid)
# "ZODezazo.dll", not "libZODezazo.dll"; no import library, since nothing
# links against an in-process server.
set_target_properties(ZODezazo PROPERTIES
  PREFIX ""
  OUTPUT_NAME ZODezazo
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/module
  LINK_DEPENDS ${ZODEZAZO_MODULE_RESOURCE_DIR}/ZODezazo.def)
target_link_options(ZODezazo PRIVATE "LINKER:--no-undefined")
list(APPEND ZODEZAZO_WINDOWS_TARGETS ZODezazo)

# ------------------------------------------------------ Release artefact ----
# What ships: the DLL stripped, its debug information in ZODezazo.dll.debug
# beside it, found again by the debug link that the DLL carries. The
# compiler names source and build folders relative to the project (the root
# CMakeLists.txt), so that no absolute path of the build machine is inside
# either file.
find_program(ZODEZAZO_OBJCOPY NAMES ${ZODEZAZO_MINGW_TRIPLE}-objcopy REQUIRED)
find_program(ZODEZAZO_STRIP NAMES ${ZODEZAZO_MINGW_TRIPLE}-strip REQUIRED)
set(ZODEZAZO_RELEASE_DIR ${CMAKE_BINARY_DIR}/release)
file(MAKE_DIRECTORY ${ZODEZAZO_RELEASE_DIR})
add_custom_command(OUTPUT ${ZODEZAZO_RELEASE_DIR}/ZODezazo.dll ${ZODEZAZO_RELEASE_DIR}/ZODezazo.dll.debug
  COMMAND ${ZODEZAZO_OBJCOPY} --only-keep-debug $<TARGET_FILE:ZODezazo> ${ZODEZAZO_RELEASE_DIR}/ZODezazo.dll.debug
  COMMAND ${ZODEZAZO_STRIP} --strip-all -o ${ZODEZAZO_RELEASE_DIR}/ZODezazo.dll $<TARGET_FILE:ZODezazo>
  COMMAND ${ZODEZAZO_OBJCOPY} --add-gnu-debuglink=ZODezazo.dll.debug ZODezazo.dll
  WORKING_DIRECTORY ${ZODEZAZO_RELEASE_DIR}
  DEPENDS ZODezazo
  COMMENT "Stripping ZODezazo.dll, its debug information beside it"
  VERBATIM)
add_custom_target(zodezazo_release ALL DEPENDS ${ZODEZAZO_RELEASE_DIR}/ZODezazo.dll)

# The installer's registry rows for this DLL, made from the registration
# script as the C++ table is (packaging/ZODezazo.wxs includes them).
set(ZODEZAZO_INSTALLER_ROWS ${CMAKE_BINARY_DIR}/installer/registry.wxi)
if(ZODEZAZO_WINDOWS_BITS EQUAL 64)
  set(installer_file_id ZODezazo64)
else()
  set(installer_file_id ZODezazo32)
endif()
add_custom_command(OUTPUT ${ZODEZAZO_INSTALLER_ROWS}
  COMMAND ${CMAKE_COMMAND} -DSCRIPT=${ZODEZAZO_MODULE_DIR}/ZODezazo.rgs -DOUTPUT=${ZODEZAZO_INSTALLER_ROWS}
          -DFORMAT=wxs "-DMODULE=[#${installer_file_id}]" -P ${CMAKE_SOURCE_DIR}/cmake/RegistrationTable.cmake
  DEPENDS ${ZODEZAZO_MODULE_DIR}/ZODezazo.rgs ${CMAKE_SOURCE_DIR}/cmake/RegistrationTable.cmake
  COMMENT "Making the installer's registry rows from ZODezazo.rgs"
  VERBATIM)
add_custom_target(zodezazo_installer_rows ALL DEPENDS ${ZODEZAZO_INSTALLER_ROWS})

# -------------------------------------------------------------- Host SDK ----
# What a host developer gets (sdk/README.md): the header and identifiers
# that widl makes from the interface definition, the type library, and the
# sample host, built here from the SDK's own files as a host would build it.
set(ZODEZAZO_SDK_DIR ${CMAKE_BINARY_DIR}/sdk)
zodezazo_add_idl_header(zodezazo_sdk_header ${ZODEZAZO_MODULE_DIR}/ZODezazo.idl ${ZODEZAZO_SDK_DIR}/include)
set_source_files_properties(${ZODEZAZO_SDK_DIR}/include/ZODezazo_i.c PROPERTIES GENERATED TRUE)
add_executable(zodezazo_sample_host ${CMAKE_SOURCE_DIR}/sdk/SampleHost.cpp ${ZODEZAZO_SDK_DIR}/include/ZODezazo_i.c)
target_include_directories(zodezazo_sample_host PRIVATE ${ZODEZAZO_SDK_DIR}/include)
target_link_libraries(zodezazo_sample_host PRIVATE ole32 oleaut32 uuid)
set_target_properties(zodezazo_sample_host PROPERTIES OUTPUT_NAME SampleHost
                      RUNTIME_OUTPUT_DIRECTORY ${ZODEZAZO_SDK_DIR})
add_dependencies(zodezazo_sample_host zodezazo_sdk_header zodezazo_type_library)
list(APPEND ZODEZAZO_WINDOWS_TARGETS zodezazo_sample_host zodezazo_release)

# ------------------------------------------------------------ GoogleTest ----
# Debian ships GoogleTest's source; it is built here with the cross compiler.
# A small package configuration then lets tests/CMakeLists.txt's
# find_package(GTest) find these targets as it finds the system's on Linux.
if(ZODEZAZO_BUILD_TESTS)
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

# ---------------------------------------------------------- Windows tests ----
# The Windows platform files and the DLL get tests of their own, run under
# Wine: what the system itself does (named mutexes across processes, the
# debugger output, "\" paths, regsvr32, COM activation, the DLL's resources)
# cannot be shown by the Linux tests. They use the helpers of tests/, so they
# come with the test suite.
if(ZODEZAZO_BUILD_TESTS AND ZODEZAZO_BUILD_WINDOWS_TESTS)
  enable_testing()
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/Windows ${CMAKE_BINARY_DIR}/tests/Windows)
  list(APPEND ZODEZAZO_WINDOWS_TARGETS ${ZODEZAZO_WINDOWS_TEST_PROGRAMS})
endif()

add_custom_target(zodezazo_windows DEPENDS ${ZODEZAZO_WINDOWS_TARGETS})
