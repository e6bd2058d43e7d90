// The font set's start-up cost: opening the 398 sizes. "PerSizeFromFile" is how the set opened
// them before (TTF_OpenFont, which reads and parses the file anew for each size); "StyleLoadFont"
// is the program's own Style::loadFont. Closing is not timed.

#include <SDL.h>
#include <SDL_ttf.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/font_set.h"

namespace {

const std::string kPath = std::string("font/") + quill::kFontName + ".ttf";

void PerSizeFromFile(benchmark::State& state) {
  std::vector<TTF_Font*> fonts;
  for (auto _ : state) {
    for (int size = quill::kFirstFontSize; size < quill::kEndFontSize; ++size) {
      fonts.push_back(TTF_OpenFont(kPath.c_str(), size));
    }
    state.PauseTiming();
    for (TTF_Font* f : fonts) {
      if (f == nullptr) {
        state.SkipWithError("a size did not open");
        break;
      }
      TTF_CloseFont(f);
    }
    fonts.clear();
    state.ResumeTiming();
  }
  state.counters["sizes"] = quill::kEndFontSize - quill::kFirstFontSize;
}

void StyleLoadFont(benchmark::State& state) {
  quill::Style style;
  for (auto _ : state) {
    style.loadFont();
    state.PauseTiming();
    for (auto& [size, font] : style.fonts) {
      if (font == nullptr) {
        state.SkipWithError("a size did not open");
        break;
      }
    }
    style.closeFonts();
    state.ResumeTiming();
  }
  state.counters["sizes"] = static_cast<double>(style.fonts.size());
}

// One size, to show what each of the 398 costs.
void OneSizeFromFile(benchmark::State& state) {
  for (auto _ : state) {
    TTF_Font* f = TTF_OpenFont(kPath.c_str(), 22);
    state.PauseTiming();
    if (f == nullptr) state.SkipWithError("did not open");
    TTF_CloseFont(f);
    state.ResumeTiming();
  }
}

BENCHMARK(PerSizeFromFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(StyleLoadFont)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(OneSizeFromFile)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The font lives in font/ of the build folder, where the updater finds it too.
  if (chdir(QUILLMERE_BUILD_DIR) != 0) {
    std::perror(QUILLMERE_BUILD_DIR);
    return 1;
  }
  if (TTF_Init() != 0) {
    std::fprintf(stderr, "TTF_Init: %s\n", TTF_GetError());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TTF_Quit();
  return 0;
}
