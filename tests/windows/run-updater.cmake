# Runs updater.exe under Wine and checks its exit status and what it wrote.
# Usage: cmake -DWINE_RUN=<wine-run> -DEXE=<updater.exe> -DSTUB_DIR=<dir> "-DARGS=a;b"
#              -DSTATUS=<n> -DSTDOUT=<regex> -DSTDERR=<regex> -P run-updater.cmake
# STUB_DIR (a Windows path) holds the stub SDL2.dll and SDL2_ttf.dll.
set(ENV{WINEPATH} "${STUB_DIR}")
execute_process(COMMAND ${WINE_RUN} ${EXE} ${ARGS} OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE rc TIMEOUT 120)
message(STATUS "exit status ${rc}\n--- stdout\n${out}--- stderr\n${err}---")
if(NOT rc STREQUAL "${STATUS}")
  message(FATAL_ERROR "expected exit status ${STATUS}, got ${rc}")
endif()
if(NOT out MATCHES "${STDOUT}")
  message(FATAL_ERROR "standard output does not match ${STDOUT}")
endif()
if(NOT err MATCHES "${STDERR}")
  message(FATAL_ERROR "standard error does not match ${STDERR}")
endif()
