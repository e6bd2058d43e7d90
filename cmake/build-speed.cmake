# What makes a build from nothing (CI, a fresh clone) take minutes less: precompiled headers for
# the large third-party headers that nearly every source of a target includes (SDL, gtest,
# cpp-httplib, Boost.Asio and Beast, nlohmann/json, OpenSSL), and LLVM's lld as the linker, which
# links the debug and sanitizer builds' test programs in a fraction of GNU ld's time. Neither
# changes what is built: QUILLMERE_PCH=OFF builds every source on its own includes alone (which
# shows a missing #include), and without lld the system's linker links.
include_guard(GLOBAL)

option(QUILLMERE_PCH "Precompile the large third-party headers (faster builds)" ON)
option(QUILLMERE_LLD "Link with lld when it is installed (faster links)" ON)

if(QUILLMERE_LLD AND NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld QUILLMERE_HAVE_LLD)
  if(QUILLMERE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# ccache caches a source compiled against a precompiled header only when told that the header's
# macros and time stamps may be trusted (its "sloppiness"); a launcher of ccache is given that.
if(QUILLMERE_PCH AND NOT WIN32)
  foreach(lang C CXX)
    set(launcher "${CMAKE_${lang}_COMPILER_LAUNCHER}")
    if(launcher MATCHES "ccache" AND NOT launcher MATCHES "CCACHE_SLOPPINESS")
      set(CMAKE_${lang}_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${launcher})
    endif()
  endforeach()
endif()

# quillmere_pch(<target> <header>...): <target> precompiles these headers and includes them first
# in each of its sources. Not on Windows: there SDL.h renames main.
function(quillmere_pch target)
  if(QUILLMERE_PCH AND NOT WIN32)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# quillmere_pch_reuse(<target> <from>): <target> uses the headers that <from> precompiled. Both
# must be compiled with the same flags; a precompiled header that does not fit would be skipped
# quietly, hence -Winvalid-pch (an error under -Werror).
function(quillmere_pch_reuse target from)
  if(QUILLMERE_PCH AND NOT WIN32)
    target_precompile_headers(${target} REUSE_FROM ${from})
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
endfunction()
