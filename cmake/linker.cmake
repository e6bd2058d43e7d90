# LLVM's lld links the debug and sanitizer builds' forty-odd programs (each test program, the
# updater, the server, the tools) in a third to a half of GNU ld's time; a build from nothing (CI,
# a fresh clone) links every one of them. QUILLMERE_LLD=OFF, or no lld on the machine, links with
# the compiler's default linker. Not for the Windows cross build, whose MinGW linker stays, nor for
# the asan preset: linked by lld, its render tests end with LeakSanitizer reports of blocks made in
# an X library that SDL loads and unloads again (an unknown module, which no suppression can name),
# where GNU ld's programs end clean.
include_guard(GLOBAL)

option(QUILLMERE_LLD "Link with lld when it is installed (faster links)" ON)

if(QUILLMERE_LLD AND NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld QUILLMERE_HAVE_LLD)
  if(QUILLMERE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
