/* What SDL2's public headers need to know about a 64-bit Windows target built with MinGW-w64.
 * Debian's SDL_config.h includes <SDL2/_real_SDL_config.h>, whose only copy on the build machine
 * describes Linux; this one takes its place on the Windows include path. */
#ifndef QUILLMERE_WINDOWS_REAL_SDL_CONFIG_H
#define QUILLMERE_WINDOWS_REAL_SDL_CONFIG_H

#include "SDL_platform.h"

#if !defined(__WIN32__) || !defined(_WIN64)
#error "This SDL configuration is for 64-bit Windows only"
#endif

#define SIZEOF_VOIDP 8

/* The C library of MinGW-w64. */
#define HAVE_LIBC 1
#define STDC_HEADERS 1
#define HAVE_STDARG_H 1
#define HAVE_STDDEF_H 1
#define HAVE_STDINT_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_STDIO_H 1
#define HAVE_STDLIB_H 1
#define HAVE_MALLOC_H 1
#define HAVE_STRING_H 1
#define HAVE_WCHAR_H 1
#define HAVE_CTYPE_H 1
#define HAVE_MATH_H 1
#define HAVE_FLOAT_H 1
#define HAVE_SIGNAL_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_ALLOCA 1
#define HAVE_M_PI 1

#endif
