# Unpacks a package and checks what a game maker gets: exactly the expected files, an updater.exe
# built for ORIGIN (and holding none of the texts of FORBIDDEN, '|'-separated, when given) with its manifest, every DLL that
# updater.exe or the two SDL DLLs import either in the package or part of Windows, every function
# that updater.exe imports from them exported, the font and the licences.
# Usage: cmake -DZIP=<zip> -DOBJDUMP=<objdump> -DWRESTOOL=<wrestool> -DSOURCE=<repo> -DFONT=<ttf>
#              -DORIGIN=<origin> [-DFORBIDDEN=<text>] -DSCRATCH=<folder> -P check-package.cmake
cmake_minimum_required(VERSION 3.25)
set(errors "")
macro(fail text)
  string(APPEND errors "\n  ${text}")
endmacro()

if(NOT EXISTS ${ZIP})
  message(FATAL_ERROR "${ZIP} is missing (cmake --build --preset windows --target package)")
endif()
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ZIP} WORKING_DIRECTORY ${SCRATCH}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${ZIP}")
endif()

file(GLOB_RECURSE found RELATIVE ${SCRATCH} ${SCRATCH}/*)
list(SORT found)
set(expected README-updater.txt SDL2.dll SDL2_ttf.dll font/Uroob-Regular_modified.ttf
    licenses/BUILD-INFO.txt licenses/FreeType-FTL.txt licenses/GPL-3.txt licenses/SDL2.txt
    licenses/SDL2_ttf.txt licenses/Uroob-font.txt updater.exe)
list(SORT expected)
if(NOT found STREQUAL expected)
  fail("files: ${found}\n  expected: ${expected}")
endif()

file(STRINGS ${SOURCE}/cmake/windows/system-dlls.txt system REGEX "^[^#]")
# objdump's import table: "DLL Name: X" followed by the functions taken from X.
function(read_imports file prefix)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump -p ${file} failed")
  endif()
  string(REGEX REPLACE "\n" ";" lines "${dump}")
  set(dlls "")
  set(current "")
  set(in_exports OFF)
  set(exports "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^\tDLL Name: (.+)$")
      string(TOLOWER "${CMAKE_MATCH_1}" current)
      list(APPEND dlls ${current})
      set(${prefix}_FROM_${current} "")
    elseif(current AND line MATCHES "^\t[0-9a-f]+\t +[0-9]+ +([A-Za-z_][A-Za-z0-9_]*)$")
      list(APPEND ${prefix}_FROM_${current} ${CMAKE_MATCH_1})
    elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(in_exports ON)
    elseif(in_exports AND line MATCHES "^\t\\[ *[0-9]+\\] (.+)$")
      list(APPEND exports ${CMAKE_MATCH_1})
    else()
      if(NOT line MATCHES "^\t")
        set(current "")
        set(in_exports OFF)
      endif()
    endif()
  endforeach()
  set(${prefix}_DLLS ${dlls} PARENT_SCOPE)
  set(${prefix}_EXPORTS ${exports} PARENT_SCOPE)
  foreach(dll IN LISTS dlls)
    set(${prefix}_FROM_${dll} ${${prefix}_FROM_${dll}} PARENT_SCOPE)
  endforeach()
endfunction()

read_imports(${SCRATCH}/updater.exe exe)
read_imports(${SCRATCH}/SDL2.dll sdl)
read_imports(${SCRATCH}/SDL2_ttf.dll ttf)
foreach(who exe sdl ttf)
  foreach(dll IN LISTS ${who}_DLLS)
    list(FIND system ${dll} at)
    if(at EQUAL -1 AND NOT (dll STREQUAL "sdl2.dll" AND NOT who STREQUAL "sdl")
       AND NOT (dll STREQUAL "sdl2_ttf.dll" AND who STREQUAL "exe"))
      fail("${who}: imports ${dll}, which is neither in the package nor part of Windows")
    endif()
  endforeach()
endforeach()
foreach(dll sdl2.dll sdl2_ttf.dll)
  if(NOT dll IN_LIST exe_DLLS)
    fail("updater.exe does not import ${dll}")
  endif()
endforeach()
if(NOT exe_FROM_sdl2.dll OR NOT exe_FROM_sdl2_ttf.dll)
  fail("no functions read from updater.exe's imports")
endif()
foreach(fn IN LISTS exe_FROM_sdl2.dll)
  if(NOT fn IN_LIST sdl_EXPORTS)
    fail("updater.exe imports ${fn}, which SDL2.dll does not export")
  endif()
endforeach()
foreach(fn IN LISTS exe_FROM_sdl2_ttf.dll)
  if(NOT fn IN_LIST ttf_EXPORTS)
    fail("updater.exe imports ${fn}, which SDL2_ttf.dll does not export")
  endif()
endforeach()

file(READ ${SCRATCH}/updater.exe exe_bytes HEX)
string(HEX "${ORIGIN}" origin_hex)
string(FIND "${exe_bytes}" "${origin_hex}" at)
if(at EQUAL -1)
  fail("updater.exe does not hold its origin ${ORIGIN}")
endif()
string(REPLACE "|" ";" forbidden "${FORBIDDEN}")
foreach(text IN LISTS forbidden)
  string(HEX "${text}" forbidden_hex)
  string(FIND "${exe_bytes}" "${forbidden_hex}" at)
  if(NOT at EQUAL -1)
    fail("updater.exe holds ${text}")
  endif()
endforeach()

# The manifest (administrator rights) is still in the packaged, stripped updater.exe.
set(EXE ${SCRATCH}/updater.exe)
set(EXPECTED ${SOURCE}/cmake/windows/updater.manifest)
include(${CMAKE_CURRENT_LIST_DIR}/check-manifest.cmake)

file(SHA256 ${SCRATCH}/font/Uroob-Regular_modified.ttf font_sum)
file(SHA256 ${FONT} source_sum)
if(NOT font_sum STREQUAL source_sum)
  fail("font/Uroob-Regular_modified.ttf is not ${FONT}")
endif()
foreach(check
    "licenses/SDL2.txt|This software is provided 'as-is'"
    "licenses/SDL2_ttf.txt|This software is provided 'as-is'"
    "licenses/FreeType-FTL.txt|The FreeType Project LICENSE"
    "licenses/Uroob-font.txt|License: OFL-1.1"
    "licenses/GPL-3.txt|GNU GENERAL PUBLIC LICENSE"
    "licenses/BUILD-INFO.txt|libsdl2 "
    "README-updater.txt|talks only to ${ORIGIN}\n"
    "README-updater.txt|Content-Length, in no transfer coding"
    "README-updater.txt|.exe.sig"
    "README-updater.txt|\"chunks\":1"
    "README-updater.txt|If-Range")
  string(REPLACE "|" ";" check "${check}")
  list(GET check 0 name)
  list(GET check 1 text)
  file(READ ${SCRATCH}/${name} content)
  string(FIND "${content}" "${text}" at)
  if(at EQUAL -1)
    fail("${name} does not hold \"${text}\"")
  endif()
endforeach()

# The text for the game maker has Windows line ends (file(READ) above does not show them).
file(READ ${SCRATCH}/README-updater.txt readme HEX)
if(NOT readme MATCHES "0d0a" OR readme MATCHES "^(..)*([^0].|0[^d])0a")
  fail("README-updater.txt does not end its lines in CR LF")
endif()

file(SIZE ${ZIP} size)
message(STATUS "${ZIP}: ${size} bytes")
if(errors)
  message(FATAL_ERROR "${ZIP}:${errors}")
endif()
