# Debian packages with CPack, one per install component:
#   mirelo214k-2  the plug-in alone, what goes onto the controller (lib/krv/plugins);
#   libkrvhost1   the host framework library, libkrvhost.so.1, that devhost links;
#   devhost       devhost, its man pages, service unit, logrotate snippet, default
#                 configuration, documentation and examples;
#   fieldsim      the Modbus TCP simulator, a test tool kept out of the production package;
#   krvhost-dev   headers, the libkrvhost.so link, pkg-config file, CMake package config and an
#                 example plug-in, for another plug-in or host program.
# Each carries /usr/share/doc/PACKAGE/copyright (DEP-5) and changelog.Debian.gz, and a lintian
# overrides file for what lintian flags on purpose. Run from a build configured for the
# target: native for amd64, with cmake/toolchain-armhf.cmake for armhf (scripts/package does
# both). Dependencies come from dpkg-shlibdeps; in a cross build it reads the :armhf libraries
# that multiarch installs.

# Whoever answers for the packages. lintian refuses a host that is no domain (localhost, a
# bare name); the default is a reserved domain, so that mail never reaches a stranger, and a
# release build sets the team's real address.
set(mirelo_deb_placeholder "Mirelo integration team <integration@mirelo.example.org>")
set(MIRELO_DEB_MAINTAINER "${mirelo_deb_placeholder}"
    CACHE STRING "Maintainer of the Debian packages: Name <address>")
if(MIRELO_DEB_MAINTAINER STREQUAL mirelo_deb_placeholder)
  message(STATUS "packages: maintainer ${MIRELO_DEB_MAINTAINER}, a placeholder "
                 "(-DMIRELO_DEB_MAINTAINER=\"Name <address>\" for a release)")
endif()
set(MIRELO_DEB_RELEASE 1)
set(MIRELO_DEB_VERSION ${PROJECT_VERSION}-${MIRELO_DEB_RELEASE})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirelo214k-2)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MIRELO_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin libkrvhost devhost fieldsim dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MIRELO_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped, as Debian ships programs; the build tree keeps its debug information.
set(CPACK_STRIP_FILES ON)
# libkrvhost.so.1 is in another package than devhost, and not installed when dpkg-shlibdeps
# reads devhost: it finds the build's; devhost's dependency on libkrvhost1 is given below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})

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
# cpack writes ldconfig calls into the library package's scripts; Debian uses the ldconfig
# trigger instead (debian/libkrvhost1/triggers), so those scripts are taken out again.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/deb_drop_ldconfig_scripts.cmake)

# The documents every package carries: the copyright, the changelog (gzip -n: no time stamp
# in it, so two builds give the same bytes) and the lintian overrides when there are any.
set(deb_doc_dir ${CMAKE_CURRENT_BINARY_DIR}/deb-doc)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog.in ${deb_doc_dir}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${deb_doc_dir}/changelog.Debian.gz
  COMMAND ${GZIP} -9nkf ${deb_doc_dir}/changelog.Debian
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog.in
  COMMENT "changelog.Debian.gz" VERBATIM)
add_custom_target(deb_changelog ALL DEPENDS ${deb_doc_dir}/changelog.Debian.gz)
set(deb_package_plugin mirelo214k-2)
set(deb_package_libkrvhost libkrvhost${MIRELO_KRVHOST_SOVERSION})
set(deb_package_devhost devhost)
set(deb_package_fieldsim fieldsim)
set(deb_package_dev krvhost-dev)
foreach(component plugin libkrvhost devhost fieldsim dev)
  set(pkg ${deb_package_${component}})
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/debian/copyright ${deb_doc_dir}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${component})
  set(overrides ${CMAKE_CURRENT_SOURCE_DIR}/debian/${pkg}.lintian-overrides)
  if(EXISTS ${overrides})
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
            RENAME ${pkg} COMPONENT ${component})
  endif()
endforeach()

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME mirelo214k-2)
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION
    "mirelo214k_2 device-driver plug-in (Modbus TCP poller)
The plug-in for the site controller: mirelo214k_2.so in /usr/lib/krv/plugins.
It needs only the standard C and C++ runtime; libmodbus, jsoncpp and the host
framework come from the host process that loads it.")

set(CPACK_DEBIAN_LIBKRVHOST_PACKAGE_NAME ${deb_package_libkrvhost})
set(CPACK_DEBIAN_LIBKRVHOST_PACKAGE_SECTION libs)
# Only libkrvhost1 has a library with a soname, so only it gets a shlibs file (cpack warns that
# the plug-in has none: a plug-in is loaded by path, not linked against).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBKRVHOST_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/libkrvhost1/triggers)
set(CPACK_DEBIAN_LIBKRVHOST_DESCRIPTION
    "KRV host framework library
The host side of the KRV device plug-in interface: the controller and device
base classes and the host services that device plug-ins call. Host programs
such as devhost link it; it brings libmodbus and jsoncpp into the process,
where a loaded plug-in finds them.")

set(CPACK_DEBIAN_DEVHOST_PACKAGE_NAME devhost)
set(CPACK_DEBIAN_DEVHOST_PACKAGE_DEPENDS "${deb_package_libkrvhost} (= ${MIRELO_DEB_VERSION})")
set(CPACK_DEBIAN_DEVHOST_PACKAGE_RECOMMENDS "mirelo214k-2, logrotate")
set(CPACK_DEBIAN_DEVHOST_PACKAGE_SUGGESTS "fieldsim")
set(CPACK_DEBIAN_DEVHOST_PACKAGE_SECTION net)
# The site's own configuration as conffiles (an upgrade keeps what the site changed), and the
# maintainer scripts that tell systemd of the unit, as dh_installsystemd --no-enable writes
# them: installing enables nothing, an upgrade restarts a devhost that runs, a removal stops it.
set(CPACK_DEBIAN_DEVHOST_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/devhost/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/devhost/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/devhost/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/devhost/postrm)
set(CPACK_DEBIAN_DEVHOST_DESCRIPTION
    "bench host for KRV device plug-ins, run as a systemd service
devhost loads device plug-ins and drives their devices as the site controller
does, with a history of every record and events as JSON lines; it runs as the
systemd service devhost, under a dynamic user in a hardened sandbox.")

set(CPACK_DEBIAN_FIELDSIM_PACKAGE_NAME fieldsim)
set(CPACK_DEBIAN_FIELDSIM_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FIELDSIM_DESCRIPTION
    "Modbus TCP simulator of a mirelo214k_2 field device
fieldsim plays a mirelo214k_2 field device over Modbus TCP, with faults on
demand (closed connections, exceptions, silence, malformed frames, delays), for
testing devhost and the plug-in without the device.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME krvhost-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
string(JOIN ", " CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${deb_package_libkrvhost} (= ${MIRELO_DEB_VERSION})"
       libjsoncpp-dev libmodbus-dev libboost-dev libboost-date-time-dev)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "KRV host framework: headers for device plug-ins and host programs
The device plug-in interface and the host services (include/krv), the link
for -lkrvhost, a pkg-config file (krvhost), a CMake package config
(find_package(krvhost)) and an example plug-in.")

include(CPack)
