/*
 * Starts SDL, SDL_ttf, a window, a renderer and the fonts in that order, and takes them down again
 * in close(). The up_ flag says the libraries need quitting and fonts_ says the fonts need
 * closing, so open() can call close() from a half-built state and still undo just what was done.
 */
#include "sdl_window.h"

#include <SDL_ttf.h>

#include "app/font_set.h"
#include "app/render.h"
#include "app/state.h"

namespace testsupport {

std::string SdlWindow::open() {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return std::string("SDL_Init: ") + SDL_GetError();
  up_ = true;
  if (TTF_Init() != 0) {
    std::string why = std::string("TTF_Init: ") + TTF_GetError();
    // close() would also call TTF_Quit(), which has no matching start here, so this path undoes
    // SDL alone.
    SDL_Quit();
    up_ = false;
    return why;
  }
  quill::windowWidth = 1000;
  quill::windowHeight = 700;
  window = SDL_CreateWindow("Quillmere", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1000, 700,
                            SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
  if (window == nullptr) {
    std::string why = std::string("SDL_CreateWindow: ") + SDL_GetError();
    close();
    return why;
  }
  renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
  if (renderer == nullptr) {
    std::string why = std::string("SDL_CreateRenderer: ") + SDL_GetError();
    close();
    return why;
  }
  SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
  quill::canva = new quill::Canva{renderer};
  quill::style.loadFont();  // from font/ in the working folder
  fonts_ = true;
  quill::style.selectFont(quill::windowWidth);
  return "";
}

void SdlWindow::close() {
  if (!up_) return;
  if (fonts_) quill::style.closeFonts();
  fonts_ = false;
  // The renderer goes before the window it draws into, and both before SDL itself quits.
  if (renderer != nullptr) SDL_DestroyRenderer(renderer);
  if (window != nullptr) SDL_DestroyWindow(window);
  renderer = nullptr;
  window = nullptr;
  TTF_Quit();
  SDL_Quit();
  up_ = false;
}

}  // namespace testsupport
