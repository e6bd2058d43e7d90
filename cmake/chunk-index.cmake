# quillmere_chunks: content-defined chunking and the chunk index format (updater/chunking.cpp,
# updater/chunk_index.cpp). Part of the updater's core, and all that quillmere-dist needs of it to
# write a release's indexes; included from both, and from the Windows tests' native build of the
# server, which has no updater core.
include_guard(GLOBAL)

get_filename_component(QUILLMERE_CHUNK_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../updater ABSOLUTE)
set(QUILLMERE_CHUNK_SOURCES ${QUILLMERE_CHUNK_SOURCE_DIR}/formats/chunking.cpp
                            ${QUILLMERE_CHUNK_SOURCE_DIR}/formats/chunk_index.cpp)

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
else()
  find_path(QUILLMERE_XXHASH_INCLUDE_DIR xxhash.h)
  if(NOT QUILLMERE_XXHASH_INCLUDE_DIR)
    message(FATAL_ERROR "xxhash.h not found (Debian package libxxhash-dev)")
  endif()
endif()

add_library(quillmere_chunks STATIC ${QUILLMERE_CHUNK_SOURCES})
if(WIN32)
  # updater/process.h would shadow the C runtime's <process.h> (see windows-exe.cmake): the
  # updater's folder is searched for quoted includes only.
  target_compile_options(quillmere_chunks PUBLIC "SHELL:-iquote ${QUILLMERE_CHUNK_SOURCE_DIR}")
else()
  target_include_directories(quillmere_chunks PUBLIC ${QUILLMERE_CHUNK_SOURCE_DIR})
endif()
target_include_directories(quillmere_chunks SYSTEM PRIVATE ${QUILLMERE_XXHASH_INCLUDE_DIR})
target_compile_options(quillmere_chunks PRIVATE ${QUILLMERE_WARNINGS})
