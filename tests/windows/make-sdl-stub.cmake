# Writes a stub DLL source for every function of a .def file, so that updater.exe can be started
# under Wine, where no SDL2 is installed. Every function returns 0 (null, success), except SDL_Init,
# which fails with SDL_GetError's text "stub SDL2: no video", so a start-up stops early and
# predictably.
# Usage: cmake -DDEF=<file.def> -DOUT=<file.cpp> -P make-sdl-stub.cmake
file(STRINGS ${DEF} lines)
set(body "// Generated from ${DEF}.\n#include <cstdint>\n\n")
foreach(line ${lines})
  if(line MATCHES "^[ \t]+((SDL|TTF)_[A-Za-z0-9_]+)[ \t]*$")
    set(fn ${CMAKE_MATCH_1})
    if(fn STREQUAL "SDL_Init")
      string(APPEND body "extern \"C\" __declspec(dllexport) int SDL_Init() { return -1; }\n")
    elseif(fn STREQUAL "SDL_GetError")
      string(APPEND body "extern \"C\" __declspec(dllexport) const char* SDL_GetError() {\n"
                         "  return \"stub SDL2: no video\";\n}\n")
    else()
      string(APPEND body "extern \"C\" __declspec(dllexport) std::intptr_t ${fn}() { return 0; }\n")
    endif()
  endif()
endforeach()
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
