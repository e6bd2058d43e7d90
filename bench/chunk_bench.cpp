// What chunk indexes cost and save, on a large component and an edited copy of it:
//
//   chunk_bench make DIR MIB     writes DIR/old.bin (MIB MiB of pseudo-random bytes, as compressed
//                                assets are) and DIR/new.bin: 16 scattered 4 KiB edits, a 256 KiB
//                                insertion and a 128 KiB removal
//   chunk_bench plan OLD INDEX   reads INDEX (the new file's <name>.exe.chunks), scans OLD with its
//                                parameters as an updater would scan its installed build, and
//                                prints what would be fetched (the missing chunks, merged into
//                                ranges) and the scan's speed and memory
//   chunk_bench sweep OLD NEW    the same for several average chunk sizes, indexing NEW in process
//   chunk_bench hashes MIB       per-core speed of the parts of a scan, in memory: the cut points
//                                with XXH3 chunk hashes, XXH3 alone, SHA-256 alone over the same
//                                chunks
//
// Every speed is bytes over the thread's CPU time ("per core"), read from a warm page cache (each
// file is read once before it is timed).

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "formats/chunk_index.h"
#include "formats/chunking.h"
#include "formats/signature.h"

namespace {

using namespace quill;

constexpr uint64_t kMiB = 1024 * 1024;

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double wallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "chunk_bench: %s\n", why.c_str());
  std::exit(1);
}

// SplitMix64: reproducible bytes, fast enough to write a GiB in seconds.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  void fill(char* out, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      uint64_t v = next();
      std::memcpy(out + i, &v, std::min<size_t>(8, n - i));
    }
  }
};

void writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(path + ": " + std::strerror(errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
}

int openOrFail(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) fail(path + ": " + std::strerror(errno));
  return fd;
}

ReadFunction fileReader(int fd) {
  return [fd](uint8_t* data, size_t size) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, data, size);
      if (n >= 0) return Result<size_t>::success(static_cast<size_t>(n));
      if (errno != EINTR) return Result<size_t>::failure(std::strerror(errno));
    }
  };
}

// Reads a file once so that the timed reading finds it in the page cache.
void warm(const std::string& path) {
  int fd = openOrFail(path, O_RDONLY);
  std::vector<char> buf(kChunkScanBlockSize);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

int make(const std::string& dir, uint64_t mib) {
  const uint64_t size = mib * kMiB;
  std::vector<char> old(size);
  Random random{1};
  random.fill(old.data(), old.size());
  int fd = openOrFail(dir + "/old.bin", O_WRONLY | O_CREAT | O_TRUNC);
  writeAll(fd, old.data(), old.size(), dir + "/old.bin");
  ::close(fd);

  // The edits, in file order: 16 overwrites of 4 KiB spread over the file, one insertion of
  // 256 KiB at 30 % and one removal of 128 KiB at 70 %.
  struct Edit {
    uint64_t at;
    uint64_t remove;
    uint64_t insert;
  };
  std::vector<Edit> edits;
  for (uint64_t k = 0; k < 16; ++k) {
    uint64_t at = (2 * k + 1) * size / 32 + random.next() % (size / 64);
    edits.push_back({at, 4096, 4096});
  }
  edits.push_back({size * 3 / 10 + 12345, 0, 256 * 1024});
  edits.push_back({size * 7 / 10 + 54321, 128 * 1024, 0});
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });

  fd = openOrFail(dir + "/new.bin", O_WRONLY | O_CREAT | O_TRUNC);
  uint64_t from = 0;
  std::vector<char> fresh;
  for (const Edit& e : edits) {
    writeAll(fd, old.data() + from, e.at - from, "new.bin");
    fresh.resize(e.insert);
    random.fill(fresh.data(), fresh.size());
    writeAll(fd, fresh.data(), fresh.size(), "new.bin");
    from = e.at + e.remove;
    std::printf("edit at %" PRIu64 ": %" PRIu64 " bytes out, %" PRIu64 " new bytes in\n", e.at,
                e.remove, e.insert);
  }
  writeAll(fd, old.data() + from, size - from, "new.bin");
  ::close(fd);
  return 0;
}

struct Scan {
  AssemblyPlan plan;
  double cpu = 0;
  double wall = 0;
  uint64_t bytes = 0;
  size_t chunks = 0;
};

// Scans the old file with the index's parameters, offering every chunk, and plans the new file.
Scan scanAndPlan(const std::string& oldPath, const ChunkIndex& index) {
  warm(oldPath);
  Scan s;
  ChunkFinder finder(index);
  int fd = openOrFail(oldPath, O_RDONLY);
  double c0 = cpuSeconds();
  double w0 = wallSeconds();
  auto scanned = scanChunks(index.params, fileReader(fd), [&](const Chunk& c) {
    finder.offer(0, c);
    ++s.chunks;
  });
  s.cpu = cpuSeconds() - c0;
  s.wall = wallSeconds() - w0;
  ::close(fd);
  if (!scanned.ok()) fail(oldPath + ": " + *scanned.error);
  s.bytes = scanned.value;
  s.plan = finder.plan();
  return s;
}

double gib(double bytes) {
  return bytes / (1024.0 * 1024 * 1024);
}

int plan(const std::string& oldPath, const std::string& indexPath) {
  long rssBefore = peakRssKiB();
  std::string bytes;
  {
    int fd = openOrFail(indexPath, O_RDONLY);
    std::vector<char> buf(kChunkScanBlockSize);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes.append(buf.data(), n);
    ::close(fd);
  }
  auto index = decodeChunkIndex(bytes);
  if (!index.ok()) fail(indexPath + ": " + *index.error);
  Scan s = scanAndPlan(oldPath, index.value);
  long rssAfter = peakRssKiB();
  const ChunkIndex& ix = index.value;
  uint64_t fetched = s.plan.fetchBytes + bytes.size();
  std::printf("file %" PRIu64 " bytes, %zu chunks (mean %.0f), params %u/%u/%u/%u\n", ix.length,
              ix.chunks.size(), ix.chunks.empty() ? 0.0 : double(ix.length) / ix.chunks.size(),
              ix.params.minSize, ix.params.avgSize, ix.params.maxSize, ix.params.normalization);
  std::printf("index %zu bytes (%.3f %% of the file)\n", bytes.size(),
              100.0 * bytes.size() / double(ix.length));
  std::printf("fetch %" PRIu64 " bytes in %zu ranges, found locally %" PRIu64 " bytes\n",
              s.plan.fetchBytes, s.plan.fetchRanges, s.plan.localBytes);
  std::printf("fetched with the index %" PRIu64 " bytes (%.3f %% of the file)\n", fetched,
              100.0 * fetched / double(ix.length));
  std::printf("scan of the old file %" PRIu64
              " bytes, %zu chunks: %.2f GiB/s per core (CPU %.3f s),"
              " %.2f GiB/s wall\n",
              s.bytes, s.chunks, gib(s.bytes) / s.cpu, s.cpu, gib(s.bytes) / s.wall);
  std::printf("peak RSS %.1f MiB, of which index, scan and plan added %.1f MiB\n",
              rssAfter / 1024.0, (rssAfter - rssBefore) / 1024.0);
  std::printf("RESULT fetched %" PRIu64 " index %zu ranges %zu scan_gibs %.3f rss_added_kib %ld\n",
              fetched, bytes.size(), s.plan.fetchRanges, gib(s.bytes) / s.cpu,
              rssAfter - rssBefore);
  return 0;
}

ChunkIndex indexOf(const std::string& path, const ChunkParams& params) {
  warm(path);
  ChunkIndexBuilder builder(params);
  int fd = openOrFail(path, O_RDONLY);
  std::vector<char> buf(kChunkScanBlockSize);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) builder.update(buf.data(), n);
  ::close(fd);
  return builder.finish(Sha256Digest{});
}

int sweep(const std::string& oldPath, const std::string& newPath) {
  std::printf(
      "| average | min / max | chunks (mean) | index | fetch (ranges) | fetched with the "
      "index | scan GiB/s per core |\n");
  std::printf("|---:|---|---:|---:|---:|---:|---:|\n");
  for (uint32_t avg : {8u << 10, 16u << 10, 32u << 10, 64u << 10, 128u << 10}) {
    ChunkParams params{avg / 4, avg, avg * 4, 2};
    ChunkIndex index = indexOf(newPath, params);
    size_t indexBytes = encodeChunkIndex(index).size();
    Scan s = scanAndPlan(oldPath, index);
    uint64_t fetched = s.plan.fetchBytes + indexBytes;
    std::printf("| %u KiB | %u / %u KiB | %zu (%.0f) | %zu (%.3f %%) | %" PRIu64 " (%zu) | %" PRIu64
                " (%.3f %%) | %.2f |\n",
                avg / 1024, avg / 4 / 1024, avg * 4 / 1024, index.chunks.size(),
                double(index.length) / index.chunks.size(), indexBytes,
                100.0 * indexBytes / double(index.length), s.plan.fetchBytes, s.plan.fetchRanges,
                fetched, 100.0 * fetched / double(index.length), gib(s.bytes) / s.cpu);
    std::fflush(stdout);
  }
  return 0;
}

int hashes(uint64_t mib) {
  std::vector<char> data(mib * kMiB);
  Random random{7};
  random.fill(data.data(), data.size());
  const ChunkParams params = kDefaultChunkParams;
  // Cut points and XXH3 chunk hashes, as a scan does, in scan-sized blocks.
  std::vector<Chunk> chunks;
  double c0 = cpuSeconds();
  ChunkScanner scanner(params);
  for (size_t at = 0; at < data.size(); at += kChunkScanBlockSize) {
    scanner.update(data.data() + at, std::min(kChunkScanBlockSize, data.size() - at), chunks);
  }
  scanner.finish(chunks);
  double scan = cpuSeconds() - c0;
  // XXH3 alone over the same chunks.
  uint64_t sink = 0;
  c0 = cpuSeconds();
  for (const Chunk& c : chunks) sink ^= chunkHash(data.data() + c.offset, c.length);
  double xxh3 = cpuSeconds() - c0;
  // SHA-256 (the system's, as the updater has it) over the same chunks, one digest each.
  c0 = cpuSeconds();
  for (const Chunk& c : chunks) {
    Sha256 sha;
    sha.update(data.data() + c.offset, c.length);
    sink ^= sha.finish().value[0];
  }
  double sha = cpuSeconds() - c0;
  double gear = scan - xxh3;
  double size = static_cast<double>(data.size());
  std::printf("| part (%" PRIu64 " MiB in memory, %zu chunks) | GiB/s per core |\n", mib,
              chunks.size());
  std::printf("|---|---:|\n");
  std::printf("| cut points with XXH3-64 chunk hashes (the scan) | %.2f |\n", gib(size) / scan);
  std::printf("| XXH3-64 alone | %.2f |\n", gib(size) / xxh3);
  std::printf("| SHA-256 alone, one digest per chunk | %.2f |\n", gib(size) / sha);
  std::printf("| cut points alone (scan less XXH3) | %.2f |\n", gib(size) / gear);
  std::printf("| cut points with SHA-256 chunk hashes (scan less XXH3 plus SHA-256) | %.2f |\n",
              gib(size) / (gear + sha));
  std::printf("RESULT scan %.3f xxh3 %.3f sha256 %.3f gear %.3f gear_sha %.3f (%" PRIx64 ")\n",
              gib(size) / scan, gib(size) / xxh3, gib(size) / sha, gib(size) / gear,
              gib(size) / (gear + sha), sink & 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "make") return make(a[1], std::strtoull(a[2].c_str(), nullptr, 10));
  if (a.size() == 3 && a[0] == "plan") return plan(a[1], a[2]);
  if (a.size() == 3 && a[0] == "sweep") return sweep(a[1], a[2]);
  if (a.size() == 2 && a[0] == "hashes") return hashes(std::strtoull(a[1].c_str(), nullptr, 10));
  std::fprintf(stderr,
               "usage: chunk_bench make DIR MIB | plan OLD INDEX | sweep OLD NEW | hashes MIB\n");
  return 2;
}
