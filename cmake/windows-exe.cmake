# The Windows updater.exe: its manifest resource, the static runtimes, and the check of its
# imports. Also the Windows platform-layer tests, which run under Wine.

enable_language(RC)

# The application manifest (administrator rights at every start) as resource 1 of type 24.
set(QUILLMERE_MANIFEST ${CMAKE_SOURCE_DIR}/cmake/windows/updater.manifest)
configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/updater.rc.in ${CMAKE_BINARY_DIR}/generated/updater.rc
               @ONLY)
set(QUILLMERE_UPDATER_RC ${CMAKE_BINARY_DIR}/generated/updater.rc)
set_source_files_properties(${QUILLMERE_UPDATER_RC} PROPERTIES OBJECT_DEPENDS ${QUILLMERE_MANIFEST})
target_sources(updater PRIVATE ${QUILLMERE_UPDATER_RC})

# C and C++ runtimes and winpthread linked in: the only DLLs left are the system's, SDL2.dll and
# SDL2_ttf.dll.
function(quillmere_windows_static target)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${QUILLMERE_OBJDUMP} -DEXE=$<TARGET_FILE:${target}>
            -P ${CMAKE_SOURCE_DIR}/cmake/windows/check-imports.cmake
    VERBATIM)
endfunction()
quillmere_windows_static(updater)

include(${CMAKE_SOURCE_DIR}/cmake/windows-package.cmake)

option(QUILLMERE_WINDOWS_TESTS "Build the Windows platform-layer tests, run under Wine" OFF)
if(QUILLMERE_WINDOWS_TESTS)
  enable_testing()
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests-windows)
endif()
