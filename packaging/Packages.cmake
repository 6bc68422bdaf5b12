# Debian packages with CPack, one per install component:
#   mirelo214k-2  the plug-in alone, what goes onto the controller (lib/krv/plugins);
#   devhost       devhost, fieldsim, libkrvhost.so, man pages, service unit, logrotate snippet,
#                 default configuration and examples;
#   krvhost-dev   headers, pkg-config file and CMake package config for another plug-in.
# Run from a build configured for the target: native for amd64, with
# cmake/toolchain-armhf.cmake for armhf (scripts/package does both). Dependencies come from
# dpkg-shlibdeps; in a cross build it reads the :armhf libraries that multiarch installs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirelo214k-2)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "mirelo214k_2 developers <mirelo214k_2@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin devhost dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stripped, as Debian ships programs; the build tree keeps its debug information.
set(CPACK_STRIP_FILES ON)
# libkrvhost.so ships in the devhost package itself: dpkg-shlibdeps finds it there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${MIRELO_INSTALL_LIBDIR})

if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm"
     AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
    set(deb_arch armhf)
  else()
    message(STATUS "packages: no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
    set(deb_arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
# dpkg-shlibdeps, started by cpack, takes the target architecture from the environment: the
# :armhf shlibs and symbols files and the cross objdump.
set(MIRELO_DEB_HOST_ARCH ${deb_arch})
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cpack_project.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/cpack_project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack_project.cmake)

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME mirelo214k-2)
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION
    "mirelo214k_2 device-driver plug-in (Modbus TCP poller)
The plug-in for the site controller: mirelo214k_2.so in /usr/lib/krv/plugins. It needs only
the standard C and C++ runtime; libmodbus, jsoncpp and the host framework come from the host
process that loads it.")

set(CPACK_DEBIAN_DEVHOST_PACKAGE_NAME devhost)
set(CPACK_DEBIAN_DEVHOST_PACKAGE_RECOMMENDS "mirelo214k-2, logrotate")
set(CPACK_DEBIAN_DEVHOST_PACKAGE_SECTION net)
# The site's own configuration as conffiles (an upgrade keeps what the site changed), and the
# maintainer scripts that tell systemd of the unit.
set(CPACK_DEBIAN_DEVHOST_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/conffiles ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_DEVHOST_DESCRIPTION
    "bench host for KRV device plug-ins, and a Modbus TCP simulator
devhost loads device plug-ins and drives their devices as the site controller does, with a
history of every record and events as JSON lines; it runs as the systemd service devhost.
fieldsim plays a mirelo214k_2 field device over Modbus TCP, with faults on demand.
Also the host framework library libkrvhost.so that both link.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME krvhost-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
string(JOIN ", " CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "devhost (= ${PROJECT_VERSION}-1)"
       libjsoncpp-dev libmodbus-dev libboost-dev libboost-date-time-dev)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "KRV host framework: headers for device plug-ins and host programs
The device plug-in interface and the host services (include/krv), with a pkg-config file
(krvhost) and a CMake package config (find_package(krvhost)).")

include(CPack)
