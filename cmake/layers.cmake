# The updater's layers, one library each, from the bottom up:
#   quillmere_base      updater/base      results, the log, channels, big-endian numbers
#   quillmere_platform  updater/platform  files, processes, wide text
#   quillmere_formats   updater/formats   components, the version answer, chunking and the chunk
#                                         index, signatures
#   quillmere_net       updater/net       the HTTPS interface, its two clients, header rules
#   quillmere_update    updater/update    the update engine
#   updater_core        updater/app       the window, the loop, the sequencer (CMakeLists.txt)
# Each links only the layers below it, and every source includes "layer/file.h" from the updater's
# folder, so that a file's layer shows in each include (cmake/check-layers.cmake holds the rule).
# Platform units are picked by suffix, so that no source needs an #ifdef to choose its platform.
#
# base, platform and formats are all that quillmere-dist and quillmere-sign need: this file is
# included from their folders too, and from the Windows tests' native build of the server, which
# has no updater.
include_guard(GLOBAL)

get_filename_component(QUILLMERE_UPDATER_DIR ${CMAKE_CURRENT_LIST_DIR}/../updater ABSOLUTE)

function(quillmere_layer_sources out folder)
  file(GLOB sources CONFIGURE_DEPENDS ${QUILLMERE_UPDATER_DIR}/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "-(posix|curl)\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "-(win32|winhttp)\\.cpp$")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# A layer's library: its folder's sources, the updater's folder as include root, and the layers
# (and libraries) it stands on.
function(quillmere_layer target folder)
  quillmere_layer_sources(sources ${folder})
  add_library(${target} STATIC ${sources})
  if(WIN32)
    # The include root holds no header a system one could be shadowed by (the layer folders are
    # named in every include), but it is still searched for quoted includes only.
    target_compile_options(${target} PUBLIC "SHELL:-iquote ${QUILLMERE_UPDATER_DIR}")
  else()
    target_include_directories(${target} PUBLIC ${QUILLMERE_UPDATER_DIR})
  endif()
  target_compile_options(${target} PRIVATE ${QUILLMERE_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARGN})
endfunction()

find_package(Threads REQUIRED)
if(WIN32)
  set(QUILLMERE_SYSTEM_DEFINITIONS quillmere_windows_deps)
else()
  set(QUILLMERE_SYSTEM_DEFINITIONS)
endif()

quillmere_layer(quillmere_base base Threads::Threads ${QUILLMERE_SYSTEM_DEFINITIONS})
quillmere_layer(quillmere_platform platform quillmere_base)

# The chunk hash is xxHash's XXH3, from Debian's libxxhash-dev used as a header-only library, so
# nothing ships for it. On Windows its folder (/usr/include) must not be on the include path
# (glibc's headers would shadow MinGW-w64's): a folder holding only a link to the header takes its
# place.
if(WIN32)
  set(QUILLMERE_XXHASH_INCLUDE_DIR ${CMAKE_BINARY_DIR}/windows-deps/xxhash)
  file(MAKE_DIRECTORY ${QUILLMERE_XXHASH_INCLUDE_DIR})
  if(NOT EXISTS /usr/include/xxhash.h)
    message(FATAL_ERROR "xxhash.h not found in /usr/include (Debian package libxxhash-dev)")
  endif()
  if(NOT EXISTS ${QUILLMERE_XXHASH_INCLUDE_DIR}/xxhash.h)
    file(CREATE_LINK /usr/include/xxhash.h ${QUILLMERE_XXHASH_INCLUDE_DIR}/xxhash.h SYMBOLIC)
  endif()
  quillmere_layer(quillmere_formats formats quillmere_platform)
else()
  find_path(QUILLMERE_XXHASH_INCLUDE_DIR xxhash.h)
  if(NOT QUILLMERE_XXHASH_INCLUDE_DIR)
    message(FATAL_ERROR "xxhash.h not found (Debian package libxxhash-dev)")
  endif()
  # libcrypto for SHA-256 and ECDSA.
  find_package(OpenSSL REQUIRED)
  quillmere_layer(quillmere_formats formats quillmere_platform OpenSSL::Crypto)
endif()
target_include_directories(quillmere_formats SYSTEM PRIVATE ${QUILLMERE_XXHASH_INCLUDE_DIR})

# The upward-include check, once per build tree: a build that includes a layer above fails here.
if(NOT TARGET quillmere_layer_check)
  file(GLOB_RECURSE QUILLMERE_LAYER_FILES CONFIGURE_DEPENDS ${QUILLMERE_UPDATER_DIR}/*.h
       ${QUILLMERE_UPDATER_DIR}/*.cpp)
  set(stamp ${CMAKE_BINARY_DIR}/generated/layers.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${QUILLMERE_UPDATER_DIR} -DSTAMP=${stamp}
            -P ${CMAKE_CURRENT_LIST_DIR}/check-layers.cmake
    DEPENDS ${QUILLMERE_LAYER_FILES} ${CMAKE_CURRENT_LIST_DIR}/check-layers.cmake
    COMMENT "Checking that each layer of the updater includes only below itself")
  add_custom_target(quillmere_layer_check ALL DEPENDS ${stamp})
  add_dependencies(quillmere_base quillmere_layer_check)
endif()
