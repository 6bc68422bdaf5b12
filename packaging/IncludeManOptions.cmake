# Puts devhost's OPTIONS section, as `devhost --man-options` prints it from the option table,
# into a hand-written man page: the line "@DEVHOST_OPTIONS@" of IN_FILE is replaced by the file
# OPTIONS_FILE, and the result written to OUT_FILE.
#   cmake -DIN_FILE=devhost.1.in -DOPTIONS_FILE=options.man -DOUT_FILE=devhost.1 -P IncludeManOptions.cmake
# With DEVHOST (and EMULATOR, its words joined by "|", for a cross build), OPTIONS_FILE is made first by
# running DEVHOST --man-options.
if(DEFINED DEVHOST)
  string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
  execute_process(COMMAND ${EMULATOR} ${DEVHOST} --man-options OUTPUT_FILE "${OPTIONS_FILE}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${DEVHOST} --man-options failed: ${status}")
  endif()
endif()
foreach(var IN_FILE OPTIONS_FILE OUT_FILE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "IncludeManOptions.cmake needs -D${var}=...")
  endif()
endforeach()
file(READ "${IN_FILE}" page)
file(READ "${OPTIONS_FILE}" options)
string(FIND "${page}" "@DEVHOST_OPTIONS@\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${IN_FILE} has no line @DEVHOST_OPTIONS@")
endif()
string(REPLACE "@DEVHOST_OPTIONS@\n" "${options}" page "${page}")
file(WRITE "${OUT_FILE}" "${page}")
