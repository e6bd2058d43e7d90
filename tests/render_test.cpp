// The progress screen read back pixel by pixel from a real SDL renderer in a 1000 x 700 window.

#include <SDL.h>
#include <SDL_ttf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/render.h"
#include "app/state.h"
#include "sdl_window.h"

namespace {

using quill::VerifUpdate;

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}
constexpr Rgb kBackground{20, 20, 20};
constexpr Rgb kBar{220, 220, 220};

// Brings up SDL as start-up does, once for all tests, and renders each frame into a target texture
// so that it can be read back after render() has presented it.
class Screen : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(sdl.open(), "");
    target = SDL_CreateTexture(sdl.renderer, SDL_PIXELFORMAT_RGBA8888, SDL_TEXTUREACCESS_TARGET,
                               1000, 700);
    ASSERT_NE(target, nullptr) << SDL_GetError();
  }
  void TearDown() override {
    SDL_DestroyTexture(target);
    sdl.close();
  }
  testsupport::SdlWindow sdl;
  SDL_Texture* target = nullptr;
};
Screen* screen = static_cast<Screen*>(testing::AddGlobalTestEnvironment(new Screen));

class Frame {
 public:
  explicit Frame(const VerifUpdate* record, const std::string& status = "") {
    quill::statusText = status;
    SDL_SetRenderTarget(screen->sdl.renderer, screen->target);
    quill::render(record);
    pixels_.resize(1000 * 700);
    SDL_RenderReadPixels(screen->sdl.renderer, nullptr, SDL_PIXELFORMAT_RGBA8888, pixels_.data(),
                         1000 * 4);
    SDL_SetRenderTarget(screen->sdl.renderer, nullptr);
  }
  Rgb at(int x, int y) const {
    uint32_t p = pixels_[static_cast<size_t>(y) * 1000 + static_cast<size_t>(x)];
    return {static_cast<uint8_t>(p >> 24), static_cast<uint8_t>(p >> 16),
            static_cast<uint8_t>(p >> 8)};
  }
  // Width of the run of bar-coloured pixels that starts at x on row y.
  int runFrom(int x, int y) const {
    int w = 0;
    while (x + w < 1000 && at(x + w, y) == kBar) ++w;
    return w;
  }

 private:
  std::vector<uint32_t> pixels_;
};

std::unique_ptr<VerifUpdate> record(double total, double received, double written) {
  auto r = std::make_unique<VerifUpdate>();
  r->total_size = total;
  r->received_size = received;
  r->writed_size = written;
  return r;
}

// Both bars' frames at the listed coordinates, with one empty pixel between frame and bar area.
// A fill that runs past its area covers the ring on its rows; `ringRowsClear` is false then.
void expectFrames(const Frame& f, bool ringRowsClear = true) {
  for (int top : {364, 398}) {
    int t = top - 2;
    for (int x = 198; x <= 801; ++x) {
      ASSERT_EQ(f.at(x, t), kBar) << x << "," << t;
      ASSERT_EQ(f.at(x, t + 27), kBar) << x << "," << t + 27;
    }
    for (int y = t; y < t + 28; ++y) {
      ASSERT_EQ(f.at(198, y), kBar) << 198 << "," << y;
      ASSERT_EQ(f.at(801, y), kBar) << 801 << "," << y;
    }
    // The empty ring between frame and bar area.
    for (int x = 199; x <= 800; ++x) {
      ASSERT_EQ(f.at(x, t + 1), kBackground) << x;
      ASSERT_EQ(f.at(x, t + 26), kBackground) << x;
    }
    for (int y = t + 1; y <= t + 26; ++y) {
      if (!ringRowsClear && y >= top && y < top + 24) continue;
      ASSERT_EQ(f.at(199, y), kBackground) << y;
      ASSERT_EQ(f.at(800, y), kBackground) << y;
    }
    // Outside the frames.
    if (ringRowsClear) {
      EXPECT_EQ(f.at(197, top), kBackground);
      EXPECT_EQ(f.at(802, top), kBackground);
    }
  }
}

TEST(ProgressScreen, BackgroundAndFramesWithoutARecord) {
  Frame f(nullptr);
  for (auto [x, y] : {std::pair{0, 0}, {999, 699}, {500, 100}, {0, 699}, {999, 0}}) {
    EXPECT_EQ(f.at(x, y), kBackground) << x << "," << y;
  }
  expectFrames(f);
  EXPECT_EQ(f.runFrom(200, 370), 0);
  EXPECT_EQ(f.runFrom(200, 404), 0);
}

TEST(ProgressScreen, FillWidthsFollowTheRatios) {
  struct Case {
    double total, received, written;
    int fill1, fill2;
  } cases[] = {
      {0, 0, 0, 600, 600},     // a completion record: both full
      {1000, 500, 0, 300, 0},  // half received, nothing written
      {100000, 100000, 100000, 600, 600},
      {1000, 1500, 0, 800, 0},  // ratio 1.5: 900 wide, past its frame up to the window's edge
      {3, 1, 2, 200, 400},
  };
  for (const Case& c : cases) {
    auto r = record(c.total, c.received, c.written);
    Frame f(r.get());
    expectFrames(f, c.fill1 <= 600);
    EXPECT_EQ(f.runFrom(200, 370), c.fill1) << c.total << " " << c.received;
    EXPECT_EQ(f.runFrom(200, 404), c.fill2) << c.total << " " << c.written;
    EXPECT_EQ(f.at(200, 364), c.fill1 > 0 ? kBar : kBackground) << "fill starts at (200, 364)";
    EXPECT_EQ(f.at(200, 387), c.fill1 > 0 ? kBar : kBackground) << "fill is 24 rows high";
  }
  // 1.5 x 600 = 900: from 200 the fill covers the right frame and the rest of the row.
  auto over = record(1000, 1500, 0);
  Frame f(over.get());
  EXPECT_EQ(f.at(999, 370), kBar);
  EXPECT_EQ(f.at(999, 404), kBackground);
}

TEST(ProgressScreen, NegativeFillsAreDrawnAsSdlDrawsThem) {
  // No announced length: total -1, so the ratio is negative and so is the fill's width.
  auto r = record(-1, 10, 0);
  Frame f(r.get());
  expectFrames(f, false);
  EXPECT_EQ(f.runFrom(200, 370), 0) << "nothing right of the bar's start";
  // SDL draws a rectangle of negative width towards the left of its origin.
  EXPECT_EQ(f.at(100, 370), kBar);
  EXPECT_EQ(f.at(0, 370), kBar);
}

TEST(ProgressScreen, StatusLineIsCentredInItsBox) {
  const std::string text = "verifing update";
  int tw = 0, th = 0;
  ASSERT_EQ(TTF_SizeUTF8(quill::style.font, text.c_str(), &tw, &th), 0);
  Frame f(nullptr, text);
  int minX = 1000, maxX = -1, minY = 700, maxY = -1;
  for (int y = 0; y < 700; ++y) {
    if (y >= 360) break;  // the bars start below the box
    for (int x = 0; x < 1000; ++x) {
      if (f.at(x, y) == kBackground) continue;
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
    }
  }
  ASSERT_GE(maxX, 0) << "no text drawn";
  // The texture is placed at x = (1000 - tw) / 2, y = 303 + 1; glyphs lie inside it.
  int left = (1000 - tw) / 2;
  EXPECT_GE(minX, left);
  EXPECT_LE(minX, left + 3) << "left edge near " << left;
  EXPECT_LE(maxX, left + tw);
  EXPECT_GE(maxX, left + tw - 4);
  EXPECT_GE(minY, 304);
  EXPECT_LE(minY, 304 + th / 2);
  EXPECT_LT(maxY, 304 + th);
  EXPECT_GE(minY, 280);
  EXPECT_LE(maxY, 350) << "inside the box (0, 280, 1000, 70)";
}

TEST(ProgressScreen, EmptyStatusDrawsNoText) {
  Frame f(nullptr, "");
  for (int y = 280; y < 350; ++y) {
    for (int x = 0; x < 1000; ++x) ASSERT_EQ(f.at(x, y), kBackground) << x << "," << y;
  }
}

TEST(ProgressScreen, VerticalOffsetFollowsWindowHeight) {
  // trunc32(max(H / 1080, 0.5) * 3): 1 below 540 and at 700, 3 at 1080.
  for (auto [h, want] : {std::pair{400, 1}, {700, 1}, {1080, 3}}) {
    double q = h / 1080.0;
    EXPECT_EQ(quill::trunc32((q >= 0.5 ? q : 0.5) * 3.0), want) << h;
  }
  EXPECT_EQ(quill::trunc32(280 + (70 - 1000 / 45.0) * 0.5), 303);
  EXPECT_EQ(quill::trunc32(-0.9), 0);
  EXPECT_EQ(quill::trunc32(2147483647.9), 2147483647);
  EXPECT_EQ(quill::trunc32(2147483648.0), INT32_MIN);
  EXPECT_EQ(quill::trunc32(-1e300), INT32_MIN);
  EXPECT_EQ(quill::trunc32(std::nan("")), INT32_MIN);
}

}  // namespace
