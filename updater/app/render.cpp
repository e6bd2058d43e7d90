/*
 * Turns the download record and the shared program state into a comparable frame, then paints that
 * frame as two framed bars and a status line. frameOf takes the snapshot and computes the fill
 * widths; draw lays out the window from it and presents the result. The text is still drawn with
 * the shared font, font size and window height rather than the frame's copies, so a frame should
 * be drawn before those change.
 */
#include "app/render.h"

#include <SDL.h>
#include <SDL_ttf.h>

#include <cmath>
#include <cstdint>
#include <mutex>

#include "app/sdl_error.h"
#include "app/state.h"
#include "base/log.h"

namespace quill {
namespace {

// Sums of pixel coordinates wrap like 32-bit integers instead of overflowing.
int32_t add32(int32_t a, int32_t b) {
  // Unsigned addition is defined on overflow where signed is not: INT32_MIN plus -2 gives
  // 2147483646.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Paints with the renderer's current draw colour, which the caller sets first.
void fill(SDL_Renderer* r, int32_t x, int32_t y, int32_t w, int32_t h) {
  SDL_Rect rect{x, y, w, h};
  SDL_RenderFillRect(r, &rect);
}

uint64_t presented = 0;

// A framed bar: the frame one pixel outside an empty border around the bar area, then the fill.
void drawBar(SDL_Renderer* r, int32_t x0, int32_t t, int32_t bw, int32_t bh, int32_t fillWidth) {
  // With x0 = 200 and bw = 600 the frame spans 198 to 801, leaving columns 199 and 800 empty.
  fill(r, add32(x0, -2), add32(t, -2), add32(bw, 4), 1);
  fill(r, add32(x0, -2), add32(add32(t, bh), 1), add32(bw, 4), 1);
  fill(r, add32(x0, -2), add32(t, -2), 1, add32(bh, 4));
  fill(r, add32(add32(x0, bw), 1), add32(t, -2), 1, add32(bh, 4));
  fill(r, x0, t, fillWidth, bh);
}

}  // namespace

int trunc32(double v) {
  // The negated test also catches NaN, for which both comparisons are false. The lower bound lets
  // through -2147483648.5, which truncates to a valid INT32_MIN.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

void renderTextCentered(const std::string& text, double x, double y, double w, double h) {
  if (text.empty() || style.font == nullptr) return;

  int tw = 0;
  SDL_Surface* surface = nullptr;
  {
    // One lock covers measuring and rasterising, the two uses of the font; the texture work below
    // runs without it.
    std::unique_lock<std::shared_mutex> lock(style.lock);
    int measuredW = 0;
    int measuredH = 0;
    // A failed measurement leaves tw at 0, so the text is still drawn but starts at the middle of
    // the box.
    if (TTF_SizeUTF8(style.font, text.c_str(), &measuredW, &measuredH) != 0) {
      logf("Impossible de mesurer la taille du texte :\"%v\" %v\n", text, TTF_GetError());
    } else {
      tw = measuredW;
    }
    surface = TTF_RenderUTF8_Blended(style.font, text.c_str(), textColor);
    if (surface == nullptr) {
      logf("Impossible de rendre le texte en surface :\"%v\" %v\n", text, TTF_GetError());
      return;
    }
  }

  SDL_Renderer* renderer = canva->renderer;
  SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer, surface);
  if (texture == nullptr) {
    logf("Impossible de créer une texture à partir de la surface : %v\n", SDL_GetError());
    SDL_FreeSurface(surface);
    return;
  }
  int texW = 0;
  int texH = 0;
  if (SDL_QueryTexture(texture, nullptr, nullptr, &texW, &texH) < 0) {
    logf("Impossible d'obtenir les dimensions de la texture : %v\n", sdlStatusError());
    SDL_DestroyTexture(texture);
    SDL_FreeSurface(surface);
    return;
  }

  double q = static_cast<double>(windowHeight) / 1080.0;
  // Scales a 3-pixel downward nudge, with a floor of one half: a height of 700 gives 0.648, hence
  // 1 pixel.
  double s = q >= 0.5 ? q : 0.5;
  SDL_Rect target{
      trunc32(x + (w - tw) * 0.5),
      add32(trunc32(y + (h - style.fontSize) * 0.5), trunc32(s * 3.0)),
      texW,
      texH,
  };
  if (SDL_RenderCopy(renderer, texture, nullptr, &target) < 0) {
    logf("Impossible de copier la texture sur le renderer : %v\n", sdlStatusError());
  }
  SDL_DestroyTexture(texture);
  SDL_FreeSurface(surface);
}

Frame frameOf(const VerifUpdate* record) {
  double a = 0;
  double b = 0;
  if (record != nullptr) {
    double total = record->total_size.load();
    double received = record->received_size.load();
    double written = record->writed_size.load();
    // A total of zero shows both bars full and avoids the division; a null record leaves them
    // empty.
    if (total != 0) {
      a = received / total;
      b = written / total;
    } else {
      a = b = 1;
    }
  }
  // Must match the bar width in draw, or a complete download would not fill its frame. At width
  // 1000 it is 600, so half received gives 300.
  const double bw = static_cast<double>(trunc32(0.6 * static_cast<double>(windowWidth)));
  return Frame{
      .windowWidth = windowWidth,
      .windowHeight = windowHeight,
      .fill1 = trunc32(a * bw),
      .fill2 = trunc32(b * bw),
      .status = statusText,
      .font = style.font,
      .fontSize = style.fontSize,
  };
}

void draw(const Frame& frame) {
  SDL_Renderer* r = canva->renderer;
  const double W = static_cast<double>(frame.windowWidth);
  const double H = static_cast<double>(frame.windowHeight);

  // Clears with whatever colour is current; the background below covers the whole window anyway.
  SDL_RenderClear(r);
  SDL_SetRenderDrawColor(r, 20, 20, 20, 255);
  fill(r, 0, 0, static_cast<int32_t>(frame.windowWidth), static_cast<int32_t>(frame.windowHeight));

  const int32_t x0 = trunc32(0.2 * W);
  const int32_t y0 = trunc32(0.52 * H);
  const int32_t bw = trunc32(0.6 * W);
  const int32_t bh = trunc32(0.035 * H);
  const int32_t gap = trunc32(0.015 * H);
  // At height 700 the bar is 24 and the gap 10, putting the second bar 34 pixels below the first.
  const int32_t y1 = add32(add32(y0, bh), gap);

  SDL_SetRenderDrawColor(r, 220, 220, 220, 255);
  drawBar(r, x0, y0, bw, bh, frame.fill1);
  drawBar(r, x0, y1, bw, bh, frame.fill2);

  renderTextCentered(frame.status, 0.0, 0.4 * H, W, 0.1 * H);
  SDL_RenderPresent(r);
  ++presented;
}

void render(const VerifUpdate* record) {
  draw(frameOf(record));
}

uint64_t framesPresented() {
  return presented;
}

}  // namespace quill
