# The release public key (QUILLMERE_RELEASE_PUBLIC_KEY): a PEM file holding the EC P-256 public key
# whose private half signs the releases. It is read and checked here, with the openssl command of
# the build machine, and its uncompressed point is built into the program. Anything else (a missing
# or unreadable file, a private key, another kind of key or curve) stops the configure step: an
# updater built with a key it cannot use would refuse every update, or with none would check
# nothing.
#
# quillmere_release_key(<path> <work dir> <built-in var> <point var> <hex var>) sets:
#   <built-in var>  true or false (C++)
#   <point var>     the 65 bytes as a C initializer list ("0x04, 0x6b, ..."), "0" without a key
#   <hex var>       the same bytes in lower-case hexadecimal, empty without a key
#
# Also runs as a script, for tests and tools:
#   cmake -DQUILLMERE_RELEASE_PUBLIC_KEY=<file> -DOUT=<file> -P cmake/release-key.cmake
# writes the point in hexadecimal to OUT, or fails as the configure step would.

function(quillmere_release_key path work built_in_var point_var hex_var)
  if(path STREQUAL "")
    set(${built_in_var} false PARENT_SCOPE)
    set(${point_var} "0" PARENT_SCOPE)
    set(${hex_var} "" PARENT_SCOPE)
    return()
  endif()
  set(what "QUILLMERE_RELEASE_PUBLIC_KEY (${path})")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${what}: no such file")
  endif()
  if(IS_DIRECTORY "${path}")
    message(FATAL_ERROR "${what}: is a folder, not a PEM public key file")
  endif()
  find_program(QUILLMERE_OPENSSL NAMES openssl)
  if(NOT QUILLMERE_OPENSSL)
    message(FATAL_ERROR "${what}: reading the key needs the openssl command (Debian package openssl)")
  endif()

  file(MAKE_DIRECTORY "${work}")
  set(der "${work}/release-key.der")
  file(REMOVE "${der}")
  execute_process(COMMAND ${QUILLMERE_OPENSSL} pkey -pubin -in "${path}" -outform DER -out "${der}"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REGEX REPLACE "\n.*" "" err "${err}")
    if(err MATCHES "^Can't open")
      message(FATAL_ERROR "${what}: cannot be read (openssl: ${err})")
    endif()
    # A private key in its place is the likeliest mistake, and the one worth saying plainly.
    file(STRINGS "${path}" private REGEX "PRIVATE KEY-----" LIMIT_COUNT 1)
    if(private)
      message(FATAL_ERROR "${what}: holds a private key. Give the public key (public.pem); the "
                          "private key stays offline and never goes near a build")
    endif()
    message(FATAL_ERROR "${what}: cannot be read as a PEM public key (openssl: ${err})")
  endif()
  file(READ "${der}" hex HEX)
  # SubjectPublicKeyInfo: the algorithm id-ecPublicKey (1.2.840.10045.2.1), then the curve.
  set(ec_oid "06072a8648ce3d0201")
  set(p256_oid "06082a8648ce3d030107")
  if(NOT hex MATCHES "^30[0-9a-f]+${ec_oid}${p256_oid}")
    if(hex MATCHES "2a864886f70d010101")
      set(kind "an RSA key")
    elseif(hex MATCHES "${ec_oid}")
      set(kind "an EC key on another curve")
    else()
      set(kind "another kind of key")
    endif()
    message(FATAL_ERROR "${what}: is ${kind}; the release key must be an EC key on the P-256 curve "
                        "(prime256v1, secp256r1)")
  endif()
  # The same key with its point uncompressed, whatever form the file has it in.
  execute_process(COMMAND ${QUILLMERE_OPENSSL} pkey -pubin -in "${path}" -outform DER -out "${der}"
                          -ec_conv_form uncompressed
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  file(READ "${der}" hex HEX)
  file(REMOVE "${der}")
  set(prefix "3059301306072a8648ce3d020106082a8648ce3d030107034200")
  string(LENGTH "${hex}" length)
  if(NOT rc EQUAL 0 OR NOT length EQUAL 182 OR NOT hex MATCHES "^${prefix}04")
    message(FATAL_ERROR "${what}: the P-256 point cannot be read uncompressed (openssl: ${err})")
  endif()
  string(SUBSTRING "${hex}" 52 130 point)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${point}")
  string(REGEX REPLACE ", $" "" bytes "${bytes}")
  set(${built_in_var} true PARENT_SCOPE)
  set(${point_var} "${bytes}" PARENT_SCOPE)
  set(${hex_var} "${point}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED OUT)
    message(FATAL_ERROR "usage: cmake -DQUILLMERE_RELEASE_PUBLIC_KEY=<file> -DOUT=<file> -P release-key.cmake")
  endif()
  get_filename_component(OUT "${OUT}" ABSOLUTE)
  get_filename_component(out_dir "${OUT}" DIRECTORY)
  quillmere_release_key("${QUILLMERE_RELEASE_PUBLIC_KEY}" "${out_dir}" built_in point hex)
  file(WRITE "${OUT}" "${hex}")
endif()
