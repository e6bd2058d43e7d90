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
    set(QUILLMERE_SIGNATURE_TEXT
        "Signed releases\n---------------\nThis updater.exe was built with a release key: it installs a component only when\n<name>.exe.sig, served beside <name>.exe, is that key's signature of the file and of the\nversion text announced for it. quillmere-sign sign makes the six .sig files from the release\nfolder; publish them with the .exe files, before versions.json. A missing or wrong signature\nkeeps the old component (the log names it), and the game still starts.")
  else()
    set(QUILLMERE_SIGNATURE_TEXT
        "Signed releases\n---------------\nThis updater.exe was built without a release key: it asks for no signature, and .sig files\non the server are not read. Built with -DQUILLMERE_RELEASE_PUBLIC_KEY=public.pem, it installs\nonly components signed with that key's private half (quillmere-sign sign writes <name>.exe.sig\nbeside each <name>.exe), so that no one who takes over the server can make players run their\nprogram.")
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
