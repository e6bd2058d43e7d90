# The package a game maker ships, quillmere-updater-<version>-win64.zip in the build folder:
#   cmake --build --preset windows --target package
# updater.exe, SDL2.dll and SDL2_ttf.dll (built from Debian's sources by scripts/build-windows-deps
# and kept in its cache outside the clone), the font, the licences, and README-updater.txt.

set(QUILLMERE_WINDOWS_DLL_DIR ${CMAKE_BINARY_DIR}/windows-dlls)
set(QUILLMERE_WINDOWS_DLLS ${QUILLMERE_WINDOWS_DLL_DIR}/SDL2.dll
    ${QUILLMERE_WINDOWS_DLL_DIR}/SDL2_ttf.dll)
# Run on every build: seconds when the cache has them, about ten minutes on 2 cores when not. Files
# are copied only when they changed, so nothing downstream is redone for nothing.
add_custom_target(windows_dlls
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-windows-deps --into ${QUILLMERE_WINDOWS_DLL_DIR}
  BYPRODUCTS ${QUILLMERE_WINDOWS_DLLS} ${QUILLMERE_WINDOWS_DLL_DIR}/BUILD-INFO.txt
  USES_TERMINAL
  COMMENT "SDL2.dll and SDL2_ttf.dll from Debian's sources (cached)")

# quillmere_windows_package(TARGET EXE_TARGET ZIP ORIGIN): a target that makes ZIP with the
# program EXE_TARGET as updater.exe, built for ORIGIN (named in the text for the game maker).
function(quillmere_windows_package target exe zip origin)
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/${target}-files)
  set(QUILLMERE_VERSION ${PROJECT_VERSION})
  set(QUILLMERE_DISTRIBUTION_ORIGIN ${origin})
  if(QUILLMERE_RELEASE_KEY_BUILT_IN)
    set(QUILLMERE_README_SIGNATURES [=[Signatures: this updater.exe was built with a release key. It installs a component only
if /distribution-windows/quillmere/<name>.exe.sig is served beside each <name>.exe (with its
Content-Length, at most 1 KiB), made by "quillmere-sign sign --number N" with the matching
private key for that component, the version text that /versions announces for it and the
release number N, which /versions must announce too ("release":N; quillmere-dist and its publish
command add it). So each release needs all six .sig files: updater.exe.sig, application.exe.sig,
binaudio.exe.sig, binasset_4k.exe.sig, binasset_high.exe.sig, binasset_low.exe.sig; sign again,
with a higher number, after any change to a file or to versions.json, and publish the .sig files
with the .exe files, before versions.json. The updater keeps the highest number it has installed
from in quillmere-release.txt in the game folder and never installs from a lower one: to go back
to older files, sign them as a new, higher release. A component whose signature is missing or
wrong, or whose release is older, is not replaced (one log line says why), and the game starts
as it is.]=])
  else()
    set(QUILLMERE_README_SIGNATURES [=[Signatures: this updater.exe was built without a release key, so it asks for no .sig file
and installs any file the server sends. An updater built with a release key
(-DQUILLMERE_RELEASE_PUBLIC_KEY=public.pem) instead needs /distribution-windows/quillmere/
<name>.exe.sig beside each of the six <name>.exe files, made by "quillmere-sign sign --number N"
for that component, the version text that /versions announces for it and the release number,
and replaces nothing without it.]=])
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/README-updater.txt.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}-README.txt @ONLY)
  add_custom_command(OUTPUT ${zip}
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${exe}> -DSTRIP=${CMAKE_STRIP}
            -DDLL_DIR=${QUILLMERE_WINDOWS_DLL_DIR}
            -DFONT=${QUILLMERE_FONT_SOURCE} -DFONT_LICENSE=${QUILLMERE_FONT_LICENSE}
            -DGPL=/usr/share/common-licenses/GPL-3
            -DREADME=${CMAKE_CURRENT_BINARY_DIR}/${target}-README.txt -DSTAGE=${stage}
            -DOUT=${zip} -P ${CMAKE_SOURCE_DIR}/cmake/windows/make-package.cmake
    DEPENDS ${exe} ${QUILLMERE_WINDOWS_DLLS} ${QUILLMERE_WINDOWS_DLL_DIR}/BUILD-INFO.txt
            ${CMAKE_CURRENT_BINARY_DIR}/${target}-README.txt
            ${CMAKE_SOURCE_DIR}/cmake/windows/make-package.cmake
    COMMENT "Package ${zip}")
  add_custom_target(${target} DEPENDS ${zip})
  add_dependencies(${target} windows_dlls)
endfunction()

set(QUILLMERE_PACKAGE ${CMAKE_BINARY_DIR}/quillmere-updater-${PROJECT_VERSION}-win64.zip)
quillmere_windows_package(package updater ${QUILLMERE_PACKAGE} ${QUILLMERE_DISTRIBUTION_ORIGIN})
