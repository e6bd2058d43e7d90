# Makes the zip a game maker ships. Usage:
#   cmake -DEXE=<updater.exe> -DSTRIP=<strip> -DDLL_DIR=<folder of scripts/build-windows-deps --into>
#         -DFONT=<ttf> -DFONT_LICENSE=<file> -DGPL=<file> -DREADME=<README-updater.txt>
#         -DSTAGE=<scratch folder> -DOUT=<zip> -P make-package.cmake
# The zip's entries have a fixed date and order, so the same inputs give the same zip.
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/font ${STAGE}/licenses)
# Without its symbols (half its size; the static C++ runtime brings debugging sections).
execute_process(COMMAND ${STRIP} --strip-all -o ${STAGE}/updater.exe ${EXE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not strip ${EXE}")
endif()
file(COPY_FILE ${DLL_DIR}/SDL2.dll ${STAGE}/SDL2.dll)
file(COPY_FILE ${DLL_DIR}/SDL2_ttf.dll ${STAGE}/SDL2_ttf.dll)
file(COPY_FILE ${FONT} ${STAGE}/font/Uroob-Regular_modified.ttf)
file(COPY_FILE ${DLL_DIR}/LICENSE-SDL2.txt ${STAGE}/licenses/SDL2.txt)
file(COPY_FILE ${DLL_DIR}/LICENSE-SDL2_ttf.txt ${STAGE}/licenses/SDL2_ttf.txt)
file(COPY_FILE ${DLL_DIR}/LICENSE-FreeType.txt ${STAGE}/licenses/FreeType-FTL.txt)
file(COPY_FILE ${DLL_DIR}/BUILD-INFO.txt ${STAGE}/licenses/BUILD-INFO.txt)
file(COPY_FILE ${FONT_LICENSE} ${STAGE}/licenses/Uroob-font.txt)
file(COPY_FILE ${GPL} ${STAGE}/licenses/GPL-3.txt)
# Windows line ends for the one text meant to be opened on the game maker's machine.
file(READ ${README} text)
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${STAGE}/README-updater.txt "${text}")

set(entries updater.exe SDL2.dll SDL2_ttf.dll README-updater.txt font/Uroob-Regular_modified.ttf
    licenses/SDL2.txt licenses/SDL2_ttf.txt licenses/FreeType-FTL.txt licenses/Uroob-font.txt
    licenses/GPL-3.txt licenses/BUILD-INFO.txt)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT}.tmp --format=zip --mtime=2000-01-01
                        ${entries}
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not write ${OUT}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
