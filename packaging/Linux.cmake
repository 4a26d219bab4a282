# The Linux installation and its Debian package: `cmake --install` puts
#   <libdir>/libZODezazo.so.<version>      the component (SONAME libZODezazo.so.<major>)
#   <libdir>/libZODezazoGuids.a            the interface identifiers a host compiles in
#   <bindir>/zodezazo                      the tool
#   <includedir>/zodezazo/                 the host's headers: ZODezazo.h and what it includes
#   <libdir>/pkgconfig/zodezazo.pc         Cflags and Libs for a host
#   <libdir>/libZODezazoApp.so.<version>   the application's kit (SONAME libZODezazoApp.so.1)
#   <includedir>/zodezazo/zodezazo_app.h   its C interface
#   <libdir>/pkgconfig/zodezazo-app.pc     Cflags and Libs for the application
# and `cpack -G DEB` makes the .deb of the same files. The package installs
# below CMAKE_INSTALL_PREFIX, the prefix the pkg-config file names, so a
# package for the system is configured with -DCMAKE_INSTALL_PREFIX=/usr
# (scripts/package-deb.sh).
include(GNUInstallDirs)

set_target_properties(ZODezazo PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

# The identifiers live in no shared library (the component exports only C
# functions), so a host links them statically, as a Windows host links uuid:
# IID_IUploadStream, CLSID_Controller and the system interfaces' IIDs.
add_library(zodezazo_host_guids STATIC
  ${ZODEZAZO_TRACKING_DIR}/UploadController/UploadStream.cpp
  ${ZODEZAZO_TRACKING_DIR}/ComRuntime/ComGuids_posix.cpp
)
target_include_directories(zodezazo_host_guids PRIVATE ${ZODEZAZO_TRACKING_DIR})
set_target_properties(zodezazo_host_guids PROPERTIES OUTPUT_NAME ZODezazoGuids)

install(TARGETS ZODezazo LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ZODezazoApp LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS zodezazo_host_guids ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TARGET zodezazo)
  install(TARGETS zodezazo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The host's headers keep the folders they include each other by.
set(zodezazo_include ${CMAKE_INSTALL_INCLUDEDIR}/zodezazo)
install(FILES ${PROJECT_SOURCE_DIR}/sdk/linux/ZODezazo.h DESTINATION ${zodezazo_include})
install(FILES ${ZODEZAZO_TRACKING_DIR}/AppKit/zodezazo_app.h DESTINATION ${zodezazo_include})
install(FILES ${ZODEZAZO_TRACKING_DIR}/UploadController/UploadStream.h DESTINATION ${zodezazo_include}/UploadController)
install(FILES ${ZODEZAZO_TRACKING_DIR}/ComRuntime/Com.h ${ZODEZAZO_TRACKING_DIR}/ComRuntime/ComTypes_posix.h
              ${ZODEZAZO_TRACKING_DIR}/ComRuntime/Activation.h DESTINATION ${zodezazo_include}/ComRuntime)
install(FILES ${ZODEZAZO_TRACKING_DIR}/Platform/Export.h ${ZODEZAZO_TRACKING_DIR}/Platform/WinTypes_posix.h
        DESTINATION ${zodezazo_include}/Platform)

# The pkg-config file names the prefix it is installed below, so it is
# written at install time: `cmake --install --prefix DIR` gets DIR.
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/zodezazo.pc.in\" \"${PROJECT_BINARY_DIR}/zodezazo.pc\" @ONLY)
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/zodezazo-app.pc.in\" \"${PROJECT_BINARY_DIR}/zodezazo-app.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/zodezazo.pc ${PROJECT_BINARY_DIR}/zodezazo-app.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The sample host, built here as a host builds it (ZODezazo.h and the two
# libraries), so that a change that breaks the installed headers breaks the
# build.
add_executable(zodezazo_linux_sample_host ${PROJECT_SOURCE_DIR}/sdk/linux/SampleHost.cpp)
target_include_directories(zodezazo_linux_sample_host PRIVATE ${PROJECT_SOURCE_DIR}/sdk/linux ${ZODEZAZO_TRACKING_DIR})
target_link_libraries(zodezazo_linux_sample_host PRIVATE ZODezazo zodezazo_host_guids)

# The sample application, built as an application builds it: C, the kit's
# header and library alone.
add_executable(zodezazo_sample_app ${PROJECT_SOURCE_DIR}/sdk/SampleApp.c)
target_link_libraries(zodezazo_sample_app PRIVATE ZODezazoApp)
set_target_properties(zodezazo_sample_app PROPERTIES OUTPUT_NAME SampleApp C_STANDARD 99 C_EXTENSIONS OFF)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zodezazo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZODezazo")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZODezazo upload component: shared library, host headers, the application kit and the zodezazo tool")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# CPack installs with DESTDIR into its staging folder, so that the prefix the
# install rules see is the package's own.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ZODezazo developers <zodezazo@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The build type keeps debug information; the package ships without it.
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps names what the library and the tool link (libssl3,
# libcurl4, libpugixml1v5, ...); the package's own library it finds in the
# staging folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR})
include(CPack)
