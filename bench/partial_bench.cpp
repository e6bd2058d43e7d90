// What keeping a download for a later run costs (Google Benchmark): the check value of every block,
// computed on each piece as it is written, and reading a kept partial back at the next start
// (every block checked; from the page cache, so that it measures the checks and not the disk).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/https_client.h"
#include "update/partial.h"

namespace {

using namespace quill;

// Check values over pieces of the HTTPS client's size.
void BlockCheckPieces(benchmark::State& state) {
  std::vector<char> buf(kHttpsPieceSize);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + 7);
  BlockCheck check(0);
  for (auto _ : state) check.update(buf.data(), buf.size());
  benchmark::DoNotOptimize(check.finish());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(buf.size()));
}
BENCHMARK(BlockCheckPieces);

// Reopening a kept partial of Arg MiB: the record read and every block read and checked.
void ReopenKeptPartial(benchmark::State& state) {
  char folder[] = "/tmp/quillmere-partial-bench.XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string target = std::string(folder) + "/binasset_4k.exe";
  const uint64_t size = static_cast<uint64_t>(state.range(0)) * kPartialBlock;
  const PartialIdentity id{"binasset_4k.exe", "https://localhost/x", "2.0", "\"v\"", size + 1};
  {
    Result<KeptPartial> p = KeptPartial::begin(target, id);
    std::vector<char> buf(kHttpsPieceSize, 'q');
    for (uint64_t at = 0; at < size; at += buf.size()) p.value.append(buf.data(), buf.size());
    p.value.keep();
  }
  for (auto _ : state) {
    std::optional<KeptPartial> kept = KeptPartial::reopen(target, id.url, id.version, {});
    if (!kept || kept->held() != size) state.SkipWithError("not reopened whole");
    benchmark::DoNotOptimize(kept);
  }
  dropPartial(target);
  ::rmdir(folder);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(ReopenKeptPartial)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
