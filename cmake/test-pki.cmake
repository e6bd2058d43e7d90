# The throw-away PKI of the tests (scripts/make-test-pki), made once per build tree in
# <build>/test-pki (and again in a tree whose PKI has no server-names.txt, made before the proxy
# tests' name was among them); QUILLMERE_TEST_PKI names that folder.
set(QUILLMERE_TEST_PKI ${CMAKE_BINARY_DIR}/test-pki)
if(NOT EXISTS ${QUILLMERE_TEST_PKI}/server-names.txt)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/make-test-pki ${QUILLMERE_TEST_PKI}
                  RESULT_VARIABLE pki_result)
  if(NOT pki_result EQUAL 0)
    message(FATAL_ERROR "Could not make the test certificates")
  endif()
endif()
