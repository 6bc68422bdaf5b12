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
# devhost(1)'s OPTIONS come from devhost's option table, as `devhost --man-options` prints them.
set(DEVHOST_OPTIONS "@DEVHOST_OPTIONS@")
string(REPLACE ";" "|" man_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
foreach(page devhost.1 devhost.json.5 fieldsim.1)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  if(page STREQUAL "devhost.1" AND TARGET devhost)
    configure_file(man/${page}.in ${man_dir}/${page}.in @ONLY)
    add_custom_command(OUTPUT ${man_dir}/${page}
      COMMAND ${CMAKE_COMMAND} -DDEVHOST=$<TARGET_FILE:devhost>
              "-DEMULATOR=${man_emulator}"
              -DIN_FILE=${man_dir}/${page}.in -DOPTIONS_FILE=${man_dir}/devhost-options.man
              -DOUT_FILE=${man_dir}/${page} -P ${CMAKE_CURRENT_SOURCE_DIR}/IncludeManOptions.cmake
      DEPENDS devhost ${man_dir}/${page}.in ${CMAKE_CURRENT_SOURCE_DIR}/IncludeManOptions.cmake
      COMMENT "Man page ${page}, its options from devhost's table" VERBATIM)
  else()
    configure_file(man/${page}.in ${man_dir}/${page} @ONLY)
  endif()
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
