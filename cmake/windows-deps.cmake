# What the core needs on Windows, as one INTERFACE target: quillmere_windows_deps.
#
# SDL2 and SDL2_ttf: Debian has no Windows build of them. The headers are Debian's (libsdl2-dev,
# libsdl2-ttf-dev) with our own Windows _real_SDL_config.h; the import libraries are made by
# dlltool from our .def files, which list the functions the program calls. SDL2.dll and
# SDL2_ttf.dll ship beside the game.

if(NOT CMAKE_CXX_COMPILER MATCHES "mingw32")
  message(FATAL_ERROR "The Windows build uses MinGW-w64: configure with the windows preset "
                      "(toolchain cmake/mingw-w64-x86_64.cmake)")
endif()
if(NOT QUILLMERE_CA_BUNDLE STREQUAL "")
  # WinHTTP verifies against the system's certificate store; a PEM bundle would be silently
  # ignored, so refuse it rather than build something that trusts other roots than asked.
  message(FATAL_ERROR "QUILLMERE_CA_BUNDLE is not supported on Windows: add the CA to the system's "
                      "Trusted Root store instead")
endif()

set(QUILLMERE_WINDOWS_DIR ${CMAKE_SOURCE_DIR}/cmake/windows)
set(QUILLMERE_SDL_INCLUDE_DIR /usr/include/SDL2 CACHE PATH "SDL2 and SDL2_ttf headers (Debian)")
if(NOT EXISTS ${QUILLMERE_SDL_INCLUDE_DIR}/SDL.h OR NOT EXISTS ${QUILLMERE_SDL_INCLUDE_DIR}/SDL_ttf.h)
  message(FATAL_ERROR "SDL2 headers not found in ${QUILLMERE_SDL_INCLUDE_DIR} "
                      "(Debian packages libsdl2-dev, libsdl2-ttf-dev)")
endif()

find_program(QUILLMERE_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
find_program(QUILLMERE_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)

set(QUILLMERE_IMPORT_LIB_DIR ${CMAKE_BINARY_DIR}/windows-deps)
set(QUILLMERE_IMPORT_LIBS "")
foreach(dll SDL2 SDL2_ttf)
  set(lib ${QUILLMERE_IMPORT_LIB_DIR}/lib${dll}.dll.a)
  add_custom_command(
    OUTPUT ${lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILLMERE_IMPORT_LIB_DIR}
    COMMAND ${QUILLMERE_DLLTOOL} --input-def ${QUILLMERE_WINDOWS_DIR}/${dll}.def
            --dllname ${dll}.dll --output-lib ${lib}
    DEPENDS ${QUILLMERE_WINDOWS_DIR}/${dll}.def
    COMMENT "Import library for ${dll}.dll")
  list(APPEND QUILLMERE_IMPORT_LIBS ${lib})
endforeach()
add_custom_target(quillmere_import_libs DEPENDS ${QUILLMERE_IMPORT_LIBS})

# nlohmann-json is header-only, but its package points at /usr/include, which must never be on
# the Windows include path (glibc's headers would shadow MinGW-w64's). A folder holding only a
# link to its headers takes that place; find_package then finds the target already defined.
set(QUILLMERE_JSON_INCLUDE_DIR ${CMAKE_BINARY_DIR}/windows-deps/include)
file(MAKE_DIRECTORY ${QUILLMERE_JSON_INCLUDE_DIR})
if(NOT EXISTS ${QUILLMERE_JSON_INCLUDE_DIR}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${QUILLMERE_JSON_INCLUDE_DIR}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QUILLMERE_JSON_INCLUDE_DIR}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${QUILLMERE_JSON_INCLUDE_DIR})
set(nlohmann_json_DIR /usr/share/cmake/nlohmann_json CACHE PATH "" FORCE)

add_library(quillmere_windows_deps INTERFACE)
target_include_directories(quillmere_windows_deps SYSTEM INTERFACE
  ${QUILLMERE_WINDOWS_DIR}/include ${QUILLMERE_SDL_INCLUDE_DIR})
target_compile_definitions(quillmere_windows_deps INTERFACE
  # No SDL2main: main() is ours and calls SDL_SetMainReady().
  SDL_MAIN_HANDLED
  # The W functions by default; UTF-8 inside, UTF-16 at the system boundary.
  UNICODE _UNICODE
  WIN32_LEAN_AND_MEAN NOMINMAX
  # Windows 7 and later.
  _WIN32_WINNT=0x0601 WINVER=0x0601
  # localtime_r from MinGW-w64's time.h (_POSIX_C_SOURCE would also bring it, but breaks its
  # thread headers).
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# Import libraries by path, between -Bdynamic and -Bstatic: the program links with -static, under
# which -lSDL2 would not take a .dll.a.
target_link_libraries(quillmere_windows_deps INTERFACE
  -Wl,-Bdynamic ${QUILLMERE_IMPORT_LIBS} -Wl,-Bstatic
  winhttp crypt32 ws2_32 shell32 bcrypt)
add_dependencies(quillmere_windows_deps quillmere_import_libs)
