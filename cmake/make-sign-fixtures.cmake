# Makes the signed test release that the Windows signature test reads, with the quillmere-sign
# built for the build machine.
# Usage: cmake -DSIGN=<quillmere-sign> -DOUT=<folder> -P make-sign-fixtures.cmake
#
# OUT/key.hex          the public key's point, read the way the configure step reads it
# OUT/release/         six components, versions.json, and their signatures by that key
# OUT/other-release/   the same release signed by another key
# OUT/older-release/   the same release signed by the key as release 41 (the others are 42)

include(${CMAKE_CURRENT_LIST_DIR}/release-key.cmake)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${rc}\n${out}${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/release)
run(${SIGN} keygen --out ${OUT}/keys)
run(${SIGN} keygen --out ${OUT}/other-keys)

# Small components, one of them several hash blocks and CNG pieces long.
foreach(name updater application binaudio binasset_4k binasset_high binasset_low)
  file(WRITE ${OUT}/release/${name}.exe "MZ ${name}\n")
endforeach()
string(REPEAT "0123456789abcdef" 20000 big)
file(APPEND ${OUT}/release/binasset_4k.exe "${big}")
# Version texts as the updater reads them, one with a line break, a NUL and a tab, one not ASCII.
file(WRITE ${OUT}/release/versions.json
     "{\"U\":\"1.0.0\",\"A\":\"2.0\\n\\u0000\\tbeta\",\"Ba\":\"3 \\u00e9\\u65e5\",\"Ba4\":\"4.0\","
     "\"BaH\":\"5\",\"BaL\":\"6\"}")
file(COPY ${OUT}/release/ DESTINATION ${OUT}/other-release)
file(COPY ${OUT}/release/ DESTINATION ${OUT}/older-release)
run(${SIGN} sign --key ${OUT}/keys/private.pem --release ${OUT}/release --number 42)
run(${SIGN} sign --key ${OUT}/other-keys/private.pem --release ${OUT}/other-release --number 42)
run(${SIGN} sign --key ${OUT}/keys/private.pem --release ${OUT}/older-release --number 41)
run(${SIGN} verify --key ${OUT}/keys/public.pem --release ${OUT}/release)

quillmere_release_key(${OUT}/keys/public.pem ${OUT} built_in point hex)
file(WRITE ${OUT}/key.hex "${hex}")
file(WRITE ${OUT}/stamp "")
