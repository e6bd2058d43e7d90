/*
 * Builds the chunk indexes of a release folder and the files derived from them, and runs this as a
 * command. runIndex parses the options and calls indexRelease, which locks the folder, opens the
 * components, indexes each through indexReleaseFile and only then writes. After the indexes it
 * links each component and its index under the component's SHA-256, then writes the version
 * answer. The components stay open throughout, so what is linked is what was read. contentDigests
 * goes the other way and reads the digests back from the index headers without hashing. Failures
 * travel as results, which runIndex turns into exit codes.
 */
#include "index.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "posix_io.h"

namespace quilldist {

namespace {

// Lets unique_ptr free the OpenSSL context on every return path of indexReleaseFile.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Why an existing dir/name may not be replaced by an index: it is not a regular file. Empty when
// it may (or does not exist).
std::string obstacle(const std::string& dir, const std::string& name) {
  struct stat st {};
  // lstat looks at a symbolic link itself, not at its target. When it fails, for whatever reason,
  // nothing counts as being in the way.
  if (::lstat((dir + "/" + name).c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  return name + (S_ISLNK(st.st_mode) ? ": a symbolic link" : ": not a regular file") +
         " is in the way, left as it is";
}

// The size test asks for at least one character after the prefix: with the index name "a",
// "a.tmp-x" matches and "a.tmp-" does not.
bool isTemporaryOf(const std::string& file, const std::string& indexName) {
  std::string prefix = indexName + ".tmp-";
  return file.size() > prefix.size() && file.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// A single read feeds both the chunker and the SHA-256, so the chunks and the digest describe the
// same bytes. onRead may be empty; otherwise it gets the size of each block once that block has
// been processed.
quill::Result<quill::ChunkIndex> indexReleaseFile(
    const ReleaseFile& file, const std::string& name, const quill::ChunkParams& params,
    const std::function<void(uint64_t bytes)>& onRead) {
  using R = quill::Result<quill::ChunkIndex>;
  if (auto ok = quill::checkChunkParams(params); !ok.ok()) return R::failure(*ok.error);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return R::failure(name + ": cannot start SHA-256");
  }
  quill::ChunkIndexBuilder builder(params);
  // The block callback returns nothing, so a hashing failure is kept here and examined after the
  // read. Once false it stays false, and later blocks skip the hash.
  bool hashed = true;
  quill::Result<uint64_t> done = readInBlocks(
      file.fd.get(), name, quill::kChunkScanBlockSize, [&](const char* data, size_t size) {
        builder.update(data, size);
        hashed = hashed && EVP_DigestUpdate(sha.get(), data, size) == 1;
        if (onRead) onRead(size);
      });
  if (!done.ok()) return R::failure(*done.error);
  if (!hashed) return R::failure(name + ": cannot hash");
  // file.size came with the opened file, so one that grew or was cut short before the read ended
  // is caught here.
  if (done.value != file.size) return R::failure(name + ": changed while it was being indexed");
  quill::Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(sha.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return R::failure(name + ": cannot hash");
  }
  quill::ChunkIndex index = builder.finish(digest);
  // Every updater refuses a longer index (a component of some 200 GiB with the default chunking;
  // docs/formats.md): said here rather than written for nothing.
  const uint64_t indexSize =
      quill::kChunkIndexHeaderSize + uint64_t{index.chunks.size()} * quill::kChunkRecordSize;
  // An index of exactly the maximum size still passes. The size follows from the chunk count, so
  // this is known before anything is encoded.
  if (indexSize > quill::kMaxChunkIndexSize) {
    return R::failure(name + ": its chunk index would be " + std::to_string(indexSize) +
                      " bytes, more than the " +
                      std::to_string(quill::kMaxChunkIndexSize / (1024 * 1024)) +
                      " MiB that an updater reads");
  }
  return R::success(std::move(index));
}

// Tests for an obstacle again right before writing: indexing can take minutes after indexRelease's
// first look, and something may have taken the name meanwhile.
quill::Result<quill::Unit> writeFileBeside(const std::string& dir, const std::string& name,
                                           const std::string& content) {
  if (std::string why = obstacle(dir, name); !why.empty()) {
    return quill::Result<quill::Unit>::failure(why);
  }
  return writeFileAtomically(dir + "/" + name, content, 0644);
}

// A failure before the first index is written leaves the release as it was, apart from stale
// temporary files removed. A later failure returns at once and undoes nothing; the next run can go
// over the same ground, since it accepts an existing content folder and existing links.
quill::Result<std::vector<IndexedFile>> indexRelease(const std::string& releaseDir,
                                                     const quill::ChunkParams& params,
                                                     FileProgress* progress) {
  using R = quill::Result<std::vector<IndexedFile>>;
  if (auto ok = quill::checkChunkParams(params); !ok.ok()) return R::failure(*ok.error);
  Fd dir(::open(releaseDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return R::failure("release folder " + releaseDir + ": " + errnoText(errno));
  // The lock is on the folder's own descriptor, so no lock file appears in the release and the
  // lock cannot outlive the process. LOCK_NB makes a second run fail at once instead of waiting.
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
    return R::failure("release folder " + releaseDir + " is being indexed by another process");
  }

  // Every component and every index in the way checked before anything is written.
  std::vector<std::pair<std::string, ReleaseFile>> files;
  for (const quill::ComponentInfo& component : quill::kComponents) {
    std::string exe = componentFileName(component);
    auto opened = openReleaseFile(releaseDir, exe);
    if (const ReleaseProblem* p = problemOf(opened)) return R::failure(p->text());
    std::string why = obstacle(releaseDir, exe + quill::kChunkIndexSuffix);
    if (!why.empty()) return R::failure(why);
    files.emplace_back(exe, std::move(std::get<ReleaseFile>(opened)));
  }

  // Temporary files that an interrupted run left. fdopendir owns the copy only when it succeeds.
  const int listed = ::dup(dir.get());
  // A copy is listed because closedir closes the descriptor it was given, while dir is still
  // needed for unlinkat and for the lock. An flock belongs to the open file that both descriptors
  // share, so closing the copy does not release it.
  DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
  if (listing == nullptr && listed >= 0) ::close(listed);
  if (listing != nullptr) {
    // Names are collected first and removed after the listing is closed, because POSIX leaves open
    // what readdir returns for entries that change during a listing.
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(listing)) {
      for (const quill::ComponentInfo& component : quill::kComponents) {
        std::string indexName = componentFileName(component) + quill::kChunkIndexSuffix;
        if (isTemporaryOf(e->d_name, indexName)) stale.emplace_back(e->d_name);
      }
    }
    ::closedir(listing);
    // The lock held above means no other index run is still writing these. A file that cannot be
    // removed does not stop the run.
    for (const std::string& name : stale) ::unlinkat(dir.get(), name.c_str(), 0);
  }

  // Every index made before any is written: a release with one that no updater would read gets
  // none of them.
  std::vector<IndexedFile> done;
  // files, made, indexed and done run in step: entry i of each belongs to the same component, in
  // the order of kComponents. The loops below pair them by position, so a component must never be
  // skipped in just one of them.
  std::vector<std::string> made;
  std::vector<quill::Sha256Digest> indexed;
  if (progress != nullptr) {
    uint64_t bytes = 0;
    for (const auto& entry : files) bytes += entry.second.size;
    progress->plan(files.size(), bytes);
  }
  for (const auto& [exe, file] : files) {
    if (progress != nullptr) progress->begin(FileProgress::kIndex, exe, file.size);
    auto index = indexReleaseFile(file, exe, params, [&](uint64_t bytes) {
      if (progress != nullptr) progress->advance(bytes);
    });
    if (!index.ok()) return R::failure(*index.error);
    if (progress != nullptr) progress->end();
    made.push_back(quill::encodeChunkIndex(index.value));
    indexed.push_back(index.value.sha256);
    done.push_back(IndexedFile{exe + quill::kChunkIndexSuffix,
                               index.value.length,
                               index.value.chunks.size(),
                               made.back().size(),
                               {}});
  }
  for (size_t i = 0; i < done.size(); ++i) {
    if (auto w = writeFileBeside(releaseDir, done[i].name, made[i]); !w.ok()) {
      return R::failure(*w.error);
    }
  }

  // The same files at their content's address, as publish serves them and as an object store
  // takes them: sha256/<digest>, the very file indexed (linked from what was opened, whatever
  // the name holds now), and <digest>.chunks beside it. Addresses of earlier contents go.
  const std::string content = joinPath(releaseDir, kContentFolder);
  // An existing folder is the normal case from the second run on.
  if (::mkdir(content.c_str(), 0755) != 0 && errno != EEXIST) {
    return R::failure(content + ": " + errnoText(errno));
  }
  std::vector<std::string> digests;
  for (size_t i = 0; i < done.size(); ++i) {
    const std::string digest = quill::sha256Hex(indexed[i]);
    digests.push_back(digest);
    const std::string opened = "/proc/self/fd/" + std::to_string(files[i].second.fd.get());
    const std::string at = joinPath(content, digest);
    // The /proc entry is itself a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the open
    // file rather than that entry. EEXIST means the digest already has its file, from an earlier
    // run or from another component with equal content.
    if (::linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, at.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        errno != EEXIST) {
      return R::failure(at + ": " + errnoText(errno));
    }
    // Unlike the component, the index at this address is replaced on each run: the same content
    // chunked with other parameters has another index under the same digest. The old name must go
    // first, as link fails on an existing one.
    const std::string index = joinPath(releaseDir, done[i].name);
    ::unlink((at + quill::kChunkIndexSuffix).c_str());
    if (::link(index.c_str(), (at + quill::kChunkIndexSuffix).c_str()) != 0) {
      return R::failure(at + quill::kChunkIndexSuffix + ": " + errnoText(errno));
    }
    done[i].digest = digest;
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(content, ec)) {
    const std::string n = e.path().filename().string();
    // The name up to its first dot is compared, so <digest> and <digest>.chunks are kept or
    // removed together. Without a dot, find gives npos and substr keeps the whole name. Entries
    // that were never addresses match no digest and are removed too.
    if (std::find(digests.begin(), digests.end(), n.substr(0, n.find('.'))) == digests.end()) {
      std::filesystem::remove(e.path(), ec);
    }
  }
  // The answer to serve for this release, when it has a valid record.
  auto versions = readReleaseVersions(releaseDir);
  // Without a valid record no answer is written, and the run still succeeds.
  if (!problemOf(versions)) {
    ContentDigests all;
    // Needs room in all for one digest per component; the order is that of kComponents, the same
    // that contentDigests fills.
    std::copy(digests.begin(), digests.end(), all.begin());
    const std::string answer = versionsAnswer(std::get<ReleaseVersions>(versions), true,
                                              releaseNumberOf(releaseDir).release, all);
    if (auto w = writeFileBeside(releaseDir, kAnswerFile, answer); !w.ok()) {
      return R::failure(*w.error);
    }
  }
  return R::success(std::move(done));
}

// Gives the digests of all components or nothing: one index that is absent, too short or has a
// header that does not pass yields nullopt. The digests are those recorded at indexing time; the
// components themselves are not read.
std::optional<ContentDigests> contentDigests(const std::string& folder) {
  // The digest follows the format's magic (16 bytes), version (4) and file length (8).
  constexpr size_t kDigestAt = 16 + 4 + 8;
  ContentDigests out;
  size_t i = 0;
  for (const quill::ComponentInfo& c : quill::kComponents) {
    const std::string name = componentFileName(c) + quill::kChunkIndexSuffix;
    auto opened = openReleaseFile(folder, name);
    if (problemOf(opened)) return std::nullopt;
    std::string head(quill::kChunkIndexHeaderSize, '\0');
    size_t got = 0;
    while (got < head.size()) {
      ssize_t n = ::pread(std::get<ReleaseFile>(opened).fd.get(), head.data() + got,
                          head.size() - got, static_cast<off_t>(got));
      // An interrupted read is tried again and a short one continues at got. A return of 0 means
      // the file ended inside the header, which counts as no digest.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<size_t>(n);
    }
    if (!quill::chunkIndexSizeFromHead(head).ok()) return std::nullopt;
    quill::Sha256Digest digest{};
    // Takes bytes 28 to 59: 16 + 4 + 8 = 28, and a SHA-256 digest has 32 bytes. The header size
    // must therefore be at least 60.
    std::copy_n(head.data() + kDigestAt, digest.size(), reinterpret_cast<char*>(digest.data()));
    out[i++] = quill::sha256Hex(digest);
  }
  return out;
}

// Returns 0 on success or after the help text, 1 when indexing fails and 2 when the arguments are
// wrong.
int runIndex(const std::vector<std::string>& args) {
  std::string release;
  std::string problem;
  bool quiet = false;
  // The first problem ends the loop, so it is the one reported, and a --help after it is not
  // reached.
  for (size_t i = 2; i < args.size() && problem.empty(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kIndexUsage, stdout);
      return 0;
    }
    if (a == "--quiet") {
      quiet = true;
    } else if (a.rfind("--release=", 0) == 0) {
      // The prefix is 10 characters long. An empty value gets past this branch and is caught by
      // the test for a required release below.
      release = a.substr(10);
    } else if (a == "--release" && i + 1 < args.size()) {
      release = args[++i];
    } else if (a == "--release") {
      problem = "--release needs a value";
    } else {
      problem = "unknown option " + a;
    }
  }
  if (problem.empty() && release.empty()) problem = "--release is required";
  if (!problem.empty()) {
    std::fprintf(stderr, "quillmere-dist index: %s\n%s", problem.c_str(), kIndexUsage);
    return 2;
  }
  // Progress goes to stderr, which leaves stdout to the summary.
  FileProgress progress(stderr, FileProgress::modeFor(stderr, quiet));
  auto done = indexRelease(release, quill::kDefaultChunkParams, &progress);
  // Needed on failure too: indexRelease can return in the middle of a pass, and the drawn line
  // must go before the error is printed on the same stream.
  progress.finish();
  if (!done.ok()) {
    std::fprintf(stderr, "quillmere-dist index: %s\n", done.error->c_str());
    return 1;
  }
  // Quiet drops the progress and this summary, but errors have already been printed above.
  if (quiet) return 0;
  for (const IndexedFile& f : done.value) {
    std::printf("%s: %llu bytes in %zu chunks, index %llu bytes\n", f.name.c_str(),
                static_cast<unsigned long long>(f.length), f.chunks,
                static_cast<unsigned long long>(f.indexSize));
  }
  std::printf("each file and index at its content's address in %s/, the version answer in %s\n",
              joinPath(release, kContentFolder).c_str(), joinPath(release, kAnswerFile).c_str());
  return 0;
}

}  // namespace quilldist
