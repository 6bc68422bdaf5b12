# Man pages, written as man pages in man/ (groff man macros, the version filled in here) and
# gzipped for share/man/manN. Sets MIRELO_MAN_PAGES to what will be installed, as
# share/man/manN/PAGE.N.gz paths relative to the prefix, and MIRELO_MAN_SOURCES to the
# configured pages (for the tests that render them).
set(man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
set(MIRELO_MAN_PAGES "")
set(MIRELO_MAN_SOURCES "")
set(man_component_devhost.1 devhost)
set(man_component_devhost.json.5 devhost)
set(man_component_fieldsim.1 fieldsim)
set(man_outputs "")
foreach(page devhost.1 devhost.json.5 fieldsim.1)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  configure_file(man/${page}.in ${man_dir}/${page} @ONLY)
  add_custom_command(OUTPUT ${man_dir}/${page}.gz
    COMMAND ${GZIP} -9nkf ${man_dir}/${page}
    DEPENDS ${man_dir}/${page}
    COMMENT "Man page ${page}" VERBATIM)
  install(FILES ${man_dir}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${man_component_${page}})
  list(APPEND man_outputs ${man_dir}/${page}.gz)
  list(APPEND MIRELO_MAN_PAGES ${CMAKE_INSTALL_MANDIR}/man${section}/${page}.gz)
  list(APPEND MIRELO_MAN_SOURCES ${man_dir}/${page})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_outputs})
