# Reads the manifest resource (type 24, id 1) out of a Windows executable and compares it with the
# expected file byte for byte.
# Usage: cmake -DWRESTOOL=<wrestool> -DEXE=<file.exe> -DEXPECTED=<file> -P check-manifest.cmake
execute_process(COMMAND ${WRESTOOL} -x --raw -t 24 -n 1 ${EXE} OUTPUT_VARIABLE actual
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wrestool could not read the manifest resource of ${EXE}")
endif()
file(READ ${EXPECTED} expected)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "Manifest resource of ${EXE} differs.\n--- expected\n${expected}\n--- found\n${actual}")
endif()
execute_process(COMMAND ${WRESTOOL} -l -t 24 ${EXE} OUTPUT_VARIABLE listing)
string(REGEX MATCHALL "--type=24" entries "${listing}")
list(LENGTH entries count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "Expected exactly one manifest resource in ${EXE}, found:\n${listing}")
endif()
message(STATUS "Manifest resource of ${EXE} matches ${EXPECTED}")
