# Runs when installing (install(SCRIPT)): the service unit, the logrotate snippet and the default
# configuration. A /usr install (the packages) puts configuration into /etc; any other prefix
# into PREFIX/etc, so that an install into a private folder never writes outside it. The unit
# names the programs and the configuration where this install puts them.
# Expects MIRELO_PACKAGING_DIR (this folder), MIRELO_BINDIR (relative bin folder) and
# MIRELO_SERVICE_TMP (a folder of the build tree for the configured files: an install script
# runs in whatever folder `cmake --install` was started from, which is not ours to write to).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc /etc)
else()
  set(etc "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(BINDIR "${CMAKE_INSTALL_PREFIX}/${MIRELO_BINDIR}")
set(SYSCONFDIR "${etc}")

# A folder of this install's own: two installs of one build tree at once (into two prefixes, as
# the tests do) must not configure into each other's files.
string(MD5 prefix_hash "${CMAKE_INSTALL_PREFIX}")
string(RANDOM LENGTH 8 salt)
set(out "${MIRELO_SERVICE_TMP}/${prefix_hash}-${salt}")
configure_file("${MIRELO_PACKAGING_DIR}/devhost.service.in" "${out}/devhost.service" @ONLY)
configure_file("${MIRELO_PACKAGING_DIR}/devhost.logrotate.in" "${out}/devhost" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${out}/devhost.service")
file(INSTALL DESTINATION "${etc}/logrotate.d" TYPE FILE FILES "${out}/devhost")
file(INSTALL DESTINATION "${etc}/devhost" TYPE FILE FILES "${MIRELO_PACKAGING_DIR}/site.json")
file(REMOVE_RECURSE "${out}")
