# Man pages for devhost and fieldsim, made at build time by help2man from the programs' own
# --help and --version, gzipped for share/man/man1. In a cross build the programs run through
# CMAKE_CROSSCOMPILING_EMULATOR (help2man is handed a small script that starts them there).
# Sets MIRELO_MAN_PAGES to the pages that will be installed.
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
set(MIRELO_MAN_PAGES "")
if(NOT HELP2MAN OR NOT GZIP)
  message(STATUS "man pages skipped: help2man (Debian package help2man) or gzip not found")
  return()
endif()
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(STATUS "man pages skipped: cross build without CMAKE_CROSSCOMPILING_EMULATOR")
  return()
endif()

set(man_names_devhost "bench host that drives device plug-ins as the site controller does")
set(man_names_fieldsim "Modbus TCP simulator of a mirelo214k_2 field device, with faults")
set(man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${man_dir})
foreach(tool devhost fieldsim)
  if(CMAKE_CROSSCOMPILING)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    file(WRITE ${man_dir}/run.tmp/${tool}
         "#!/bin/sh\nexec ${emulator} '$<TARGET_FILE:${tool}>' \"$@\"\n")
    file(GENERATE OUTPUT ${man_dir}/run/${tool} INPUT ${man_dir}/run.tmp/${tool}
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
    set(program ${man_dir}/run/${tool})
  else()
    set(program $<TARGET_FILE:${tool}>)
  endif()
  set(extra ${CMAKE_CURRENT_SOURCE_DIR}/${tool}.h2m)
  add_custom_command(
    OUTPUT ${man_dir}/${tool}.1.gz
    COMMAND ${HELP2MAN} --no-info --section=1 --name=${man_names_${tool}}
            "--manual=User Commands" --include=${extra}
            --output=${man_dir}/${tool}.1 ${program}
    COMMAND ${GZIP} -9nf ${man_dir}/${tool}.1
    DEPENDS ${tool} ${extra}
    COMMENT "Man page ${tool}(1)"
    VERBATIM)
  list(APPEND MIRELO_MAN_PAGES ${man_dir}/${tool}.1.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${MIRELO_MAN_PAGES})
install(FILES ${MIRELO_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT devhost)
