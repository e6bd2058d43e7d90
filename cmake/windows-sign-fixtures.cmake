# Signatures made by quillmere-sign on the build machine, for the Windows test that checks them
# with CNG under Wine (tests/windows/signature_win_test.cpp): the command is built natively from
# this same tree (unoptimised: it signs a few small files, and compiling the core is the cost),
# then makes two key pairs and signs one small release with each.

include(ExternalProject)

if(QUILLMERE_NATIVE_BUILD)
  # A native build of this tree made already (scripts/test passes its asan build): its command.
  set(QUILLMERE_NATIVE_SIGN ${QUILLMERE_NATIVE_BUILD}/tools/sign/quillmere-sign)
  if(NOT EXISTS ${QUILLMERE_NATIVE_SIGN})
    message(FATAL_ERROR "QUILLMERE_NATIVE_BUILD=${QUILLMERE_NATIVE_BUILD} has no tools/sign/quillmere-sign")
  endif()
  set(QUILLMERE_NATIVE_SIGN_DEPENDS ${QUILLMERE_NATIVE_SIGN})
else()
  set(QUILLMERE_NATIVE_TOOLS ${CMAKE_BINARY_DIR}/native-tools)
  set(QUILLMERE_NATIVE_SIGN ${QUILLMERE_NATIVE_TOOLS}/tools/sign/quillmere-sign)
  ExternalProject_Add(native_sign
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${QUILLMERE_NATIVE_TOOLS}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE= -DQUILLMERE_TESTS=OFF
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${QUILLMERE_NATIVE_TOOLS} --target quillmere-sign -j 2
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${QUILLMERE_NATIVE_SIGN})
  set(QUILLMERE_NATIVE_SIGN_DEPENDS native_sign ${QUILLMERE_NATIVE_SIGN})
endif()

set(QUILLMERE_SIGN_FIXTURES ${CMAKE_BINARY_DIR}/sign-fixtures)
add_custom_command(
  OUTPUT ${QUILLMERE_SIGN_FIXTURES}/stamp
  COMMAND ${CMAKE_COMMAND} -DSIGN=${QUILLMERE_NATIVE_SIGN} -DOUT=${QUILLMERE_SIGN_FIXTURES}
          -P ${CMAKE_SOURCE_DIR}/cmake/make-sign-fixtures.cmake
  DEPENDS ${QUILLMERE_NATIVE_SIGN_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/make-sign-fixtures.cmake
          ${CMAKE_SOURCE_DIR}/cmake/release-key.cmake
  COMMENT "Signing the test release with quillmere-sign")
add_custom_target(sign_fixtures DEPENDS ${QUILLMERE_SIGN_FIXTURES}/stamp)

# The test program is made by tests/windows/CMakeLists.txt; name the fixtures to it once that
# directory has been read.
function(quillmere_wire_sign_fixtures)
  if(TARGET signature_win_test)
    add_dependencies(signature_win_test sign_fixtures)
    target_compile_definitions(signature_win_test PRIVATE
                               WINTEST_SIGN_FIXTURES="Z:${QUILLMERE_SIGN_FIXTURES}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quillmere_wire_sign_fixtures)
