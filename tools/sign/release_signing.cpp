#include "release_signing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/text.h"
#include "formats/chunk_index.h"
#include "formats/components.h"
#include "formats/versions_decoder.h"
#include "posix_io.h"
#include "release.h"

namespace quill::signing {

namespace {

using quilldist::errnoText;
using quilldist::Fd;
using quilldist::joinPath;
using quilldist::syncFolder;

// The version texts of a release, as the updater will decode them from a server's answer: the
// release reader's record, checked against the updater's own decoder of that answer.
Result<RespQuillmereVersions> versionsOf(const quilldist::ReleaseVersions& versions,
                                         const std::string& folder) {
  using R = Result<RespQuillmereVersions>;
  Result<RespQuillmereVersions> decoded = parseVersions(versions.answer);
  if (!decoded.ok() || !(decoded.value == versions.record)) {
    return R::failure(joinPath(folder, quilldist::kVersionsFile) +
                      ": the updater would read other version texts from the answer than the "
                      "release holds");
  }
  return decoded;
}

constexpr const char* kNothingWritten = "; no signature written";

// A signature's file name, and the prefix of the temporaries sign makes beside it: the new
// signature before its rename, the old one kept until all six are in place.
std::string signatureName(const ComponentInfo& c) {
  return quilldist::componentFileName(c) + ".sig";
}
std::string temporaryPrefix(const ComponentInfo& c) {
  // Appended, not "." + name + ".": GCC 12 at -O3 takes the inlined insertion for an overlapping
  // copy (-Werror=restrict, a false alarm) and fails the optimised build.
  std::string prefix = ".";
  prefix += signatureName(c);
  prefix += '.';
  return prefix;
}

// Removes the temporaries that an earlier run, killed or cut, left beside the signatures.
void removeStaleTemporaries(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    for (const ComponentInfo& c : kComponents) {
      std::string prefix = temporaryPrefix(c);
      if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
        stale.emplace_back(name);
      }
    }
  }
  for (const std::string& name : stale) ::unlink(joinPath(folder, name).c_str());
}

// "a", "a and b", "a, b and c"
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// Puts the six new signatures in place, all or none. Each is written and flushed under a
// temporary name, and each old one is kept under a second name (a hard link, so it stays in
// place meanwhile); then the six are renamed over the old ones in record order. When a rename
// fails, the ones already replaced are put back, and the error says exactly which signatures
// hold what.
Result<Unit> putSignatures(const std::string& folder, const std::vector<std::string>& texts,
                           const Rename& rename) {
  using R = Result<Unit>;
  struct Slot {
    std::string target;  // <name>.exe.sig
    std::string fresh;   // the new signature, until renamed
    std::string old;     // the old one, kept until the end; empty when there was none
  };
  std::vector<Slot> slots;
  auto removeTemporaries = [&] {
    for (const Slot& s : slots) {
      if (!s.fresh.empty()) ::unlink(s.fresh.c_str());
      if (!s.old.empty()) ::unlink(s.old.c_str());
    }
  };
  removeStaleTemporaries(folder);
  for (size_t i = 0; i < kComponents.size(); ++i) {
    Slot slot{joinPath(folder, signatureName(kComponents[i])),
              joinPath(folder, temporaryPrefix(kComponents[i]) + "new-XXXXXX"), ""};
    Fd fd(::mkostemp(slot.fresh.data(), O_CLOEXEC));
    if (!fd.ok()) {
      int err = errno;
      removeTemporaries();
      return R::failure(folder + ": " + errnoText(err) + kNothingWritten);
    }
    slots.push_back(slot);
    bool ok = ::fchmod(fd.get(), 0644) == 0 && quilldist::writeAll(fd.get(), texts[i]) &&
              ::fsync(fd.get()) == 0 && fd.close() == 0;
    if (!ok) {
      int err = errno;
      removeTemporaries();
      return R::failure(slot.fresh + ": " + errnoText(err) + kNothingWritten);
    }
    struct stat st {};
    if (::lstat(slot.target.c_str(), &st) == 0) {
      std::string old = slot.fresh;
      old.replace(old.size() - 10, 3, "old");
      if (::link(slot.target.c_str(), old.c_str()) != 0) {
        int err = errno;
        removeTemporaries();
        return R::failure(old + ": " + errnoText(err) + kNothingWritten);
      }
      slots.back().old = old;
    }
  }

  for (size_t i = 0; i < slots.size(); ++i) {
    if (rename(slots[i].fresh.c_str(), slots[i].target.c_str()) == 0) {
      slots[i].fresh.clear();
      continue;
    }
    std::string failure = slots[i].target + ": " + errnoText(errno);
    // Put back what was replaced, newest first.
    std::vector<std::string> stillNew;
    for (size_t j = i; j-- > 0;) {
      bool back = slots[j].old.empty() ? ::unlink(slots[j].target.c_str()) == 0
                                       : rename(slots[j].old.c_str(), slots[j].target.c_str()) == 0;
      if (back) {
        slots[j].old.clear();
      } else {
        stillNew.insert(stillNew.begin(), signatureName(kComponents[j]));
      }
    }
    removeTemporaries();
    syncFolder(folder);
    if (stillNew.empty()) {
      return R::failure(failure + (i == 0 ? kNothingWritten
                                          : "; the " + std::to_string(i) +
                                                " signatures already replaced were put back: no "
                                                "signature changed"));
    }
    return R::failure(
        failure + "; putting the old signatures back failed too: " + listed(stillNew) +
        (stillNew.size() == 1 ? " holds its" : " hold their") + " new signature, the other " +
        std::to_string(6 - stillNew.size()) + " their old one; sign again");
  }
  Result<Unit> synced = syncFolder(folder);
  removeTemporaries();
  syncFolder(folder);
  if (!synced.ok()) return R::failure(*synced.error);
  return R::success({});
}

// The digest of an open release file, read in pieces; with onPiece, each piece goes there too.
Result<Sha256Digest> hashOf(const quilldist::ReleaseFile& file, const std::string& path,
                            const std::function<void(const char*, size_t)>& onPiece = {}) {
  Sha256 hash;
  Result<uint64_t> read =
      quilldist::readInBlocks(file.fd.get(), path, 1 << 20, [&](const char* data, size_t size) {
        hash.update(data, size);
        if (onPiece) onPiece(data, size);
      });
  if (!read.ok()) return Result<Sha256Digest>::failure(*read.error);
  // The length signed beside the digest is the file's size: both must be of the same bytes.
  if (read.value != file.size) {
    return Result<Sha256Digest>::failure(path + ": changed while it was being read");
  }
  return hash.finish();
}

}  // namespace

Result<Sha256Digest> hashFile(const std::string& path) {
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto opened = quilldist::openReleaseFile(folder, name);
  if (auto* p = quilldist::problemOf(opened)) {
    return Result<Sha256Digest>::failure(slash == std::string::npos ? p->text()
                                                                    : p->textIn(folder));
  }
  return hashOf(std::get<quilldist::ReleaseFile>(opened), path);
}

Result<std::vector<ComponentLine>> signReleaseFolder(const PrivateKey& key,
                                                     const std::string& folder, uint64_t number,
                                                     const Rename& rename,
                                                     quilldist::FileProgress* progress) {
  using R = Result<std::vector<ComponentLine>>;
  auto nothingWritten = [](const std::string& why) { return R::failure(why + kNothingWritten); };
  // The release as the servers would take it: a signature in place that is not a regular file
  // (a folder, a link) is refused with the rest, before anything is written.
  auto opened = quilldist::openRelease(folder);
  if (auto* p = quilldist::problemOf(opened)) return nothingWritten(p->textIn(folder));
  const quilldist::Release& release = std::get<quilldist::Release>(opened);
  Result<RespQuillmereVersions> versions = versionsOf(release.versions, folder);
  if (!versions.ok()) return nothingWritten(*versions.error);

  std::vector<ComponentLine> lines;
  std::vector<std::string> texts;
  if (progress != nullptr) {
    size_t components = 0;
    uint64_t bytes = 0;
    for (const quilldist::ReleaseEntry& entry : release.files) {
      if (entry.kind != quilldist::FileKind::Component) continue;
      ++components;
      bytes += entry.file.size;
    }
    progress->plan(components, bytes);
  }
  for (const quilldist::ReleaseEntry& entry : release.files) {
    if (entry.kind != quilldist::FileKind::Component) continue;
    const ComponentInfo& c = *entry.component;
    const std::string& version = versions.value.*c.field;
    if (progress != nullptr) {
      progress->begin(quilldist::FileProgress::kHash, entry.name, entry.file.size);
    }
    Result<Sha256Digest> digest =
        hashOf(entry.file, joinPath(folder, entry.name), [&](const char*, size_t size) {
          if (progress != nullptr) progress->advance(size);
        });
    if (!digest.ok()) return nothingWritten(*digest.error);
    if (progress != nullptr) progress->end();
    const uint64_t length = entry.file.size;
    Result<P256Signature> signature = key.sign(number, c.name, version, length, digest.value);
    if (!signature.ok()) return nothingWritten(*signature.error);
    std::string text = signatureFileText(number, length, signature.value);
    // The updater's own check, before anything is published.
    Result<Unit> check =
        quill::verifyRelease(key.publicKey(), number, c.name, version, length, digest.value, text);
    if (!check.ok()) {
      return nothingWritten(std::string(c.name) + ": the new signature fails: " + *check.error);
    }
    const std::string digestHex =
        quill::hexOf({reinterpret_cast<const char*>(digest.value.data()), digest.value.size()});
    lines.push_back({c.name, version, true, "sha256 " + digestHex, number});
    texts.push_back(text);
  }

  Result<Unit> written = putSignatures(folder, texts, rename);
  if (!written.ok()) return R::failure(*written.error);
  return R::success(std::move(lines));
}

namespace {

// A component's chunk index, when the release has one, must be of the very file that was signed,
// every chunk of it: the updater checks the signature against the index's SHA-256 before it
// fetches anything else, and then takes the index's chunks for the file's. The file's bytes are
// cut as they are hashed, so the file is read once.
class ChunkIndexCheck {
 public:
  ChunkIndexCheck(const std::string& folder, const std::string& exe)
      : exe_(exe), path_(joinPath(folder, exe + kChunkIndexSuffix)) {
    const std::string name = exe + kChunkIndexSuffix;
    auto opened = quilldist::openReleaseFile(folder, name);
    if (auto* p = quilldist::problemOf(opened)) {
      if (p->kind != quilldist::Problem::Missing) problem_ = p->textIn(folder);
      return;
    }
    auto bytes = quilldist::readSmallFile(std::get<quilldist::ReleaseFile>(opened), name,
                                          kMaxChunkIndexSize);
    if (auto* p = quilldist::problemOf(bytes)) {
      problem_ = p->textIn(folder);
      return;
    }
    Result<ChunkIndex> index = decodeChunkIndex(std::get<std::string>(bytes));
    if (!index.ok()) {
      problem_ = path_ + ": " + *index.error;
      return;
    }
    index_ = std::move(index.value);
    scanner_.emplace(index_->params);
  }

  // The file's bytes, in order.
  void update(const char* data, size_t size) {
    if (!scanner_) return;
    found_.clear();
    scanner_->update(data, size, found_);
    compare();
  }

  // What is wrong with the index, once the whole file (of that length and digest) was given.
  std::optional<std::string> finish(uint64_t size, const Sha256Digest& digest) {
    if (problem_ || !index_) return problem_;
    found_.clear();
    scanner_->finish(found_);
    compare();
    if (index_->length != size || index_->sha256 != digest) {
      return path_ + ": the index of another file than " + exe_ +
             " (its length or SHA-256 differs); make it again with quillmere-dist index";
    }
    if (!badChunk_ && next_ != index_->chunks.size()) badChunk_ = next_;
    if (badChunk_) {
      return path_ + ": chunk " + std::to_string(*badChunk_) + " of the index is not " + exe_ +
             "'s (its length or hash differs); make it again with quillmere-dist index";
    }
    return std::nullopt;
  }

 private:
  void compare() {
    for (const Chunk& c : found_) {
      if (!badChunk_ && (next_ >= index_->chunks.size() ||
                         index_->chunks[next_] != ChunkEntry{c.length, c.hash})) {
        badChunk_ = next_;
      }
      ++next_;
    }
  }

  std::string exe_;
  std::string path_;
  std::optional<std::string> problem_;
  std::optional<ChunkIndex> index_;
  std::optional<ChunkScanner> scanner_;
  std::vector<Chunk> found_;
  size_t next_ = 0;
  std::optional<size_t> badChunk_;
};

}  // namespace

Result<std::vector<ComponentLine>> verifyReleaseFolder(const ReleaseKey& key,
                                                       const std::string& folder) {
  using R = Result<std::vector<ComponentLine>>;
  if (auto p = quilldist::checkReleaseFolder(folder)) return R::failure(p->text());
  auto read = quilldist::readReleaseVersions(folder);
  if (auto* p = quilldist::problemOf(read)) return R::failure(p->textIn(folder));
  Result<RespQuillmereVersions> versions =
      versionsOf(std::get<quilldist::ReleaseVersions>(read), folder);
  if (!versions.ok()) return R::failure(*versions.error);
  std::vector<ComponentLine> lines;
  for (const ComponentInfo& c : kComponents) {
    ComponentLine line{c.name, versions.value.*c.field, false, ""};
    std::string exe = quilldist::componentFileName(c);
    std::string sig = exe + ".sig";
    auto component = quilldist::openReleaseFile(folder, exe);
    auto signature = quilldist::openReleaseFile(folder, sig);
    ChunkIndexCheck index(folder, exe);
    if (auto* p = quilldist::problemOf(signature)) {
      line.detail = p->textIn(folder);
    } else if (auto text = quilldist::readSmallFile(std::get<quilldist::ReleaseFile>(signature),
                                                    sig, kMaxSignatureFileSize);
               quilldist::problemOf(text)) {
      line.detail = quilldist::problemOf(text)->textIn(folder);
    } else if (auto* q = quilldist::problemOf(component)) {
      line.detail = q->textIn(folder);
    } else if (Result<Sha256Digest> digest =
                   hashOf(std::get<quilldist::ReleaseFile>(component), joinPath(folder, exe),
                          [&](const char* data, size_t size) { index.update(data, size); });
               !digest.ok()) {
      line.detail = *digest.error;
    } else if (Result<SignatureFile> file = parseSignatureFile(std::get<std::string>(text));
               !file.ok()) {
      line.detail = *file.error;
    } else if (Result<Unit> checked =
                   quill::verifyRelease(key, file.value.release, c.name, line.version,
                                        std::get<quilldist::ReleaseFile>(component).size,
                                        digest.value, std::get<std::string>(text));
               !checked.ok()) {
      line.detail = *checked.error;
    } else if (std::optional<std::string> bad =
                   index.finish(std::get<quilldist::ReleaseFile>(component).size, digest.value)) {
      line.detail = *bad;
      line.release = file.value.release;
    } else {
      // Only a number that the signature holds counts: a number edited in one file names nothing.
      line.release = file.value.release;
      line.ok = true;
    }
    lines.push_back(std::move(line));
  }
  // One release, one number: an updater refuses the pieces of any other.
  uint64_t highest = 0;
  for (const ComponentLine& line : lines) highest = std::max(highest, line.release);
  for (ComponentLine& line : lines) {
    if (line.ok && line.release != highest) {
      line.ok = false;
      line.detail = "signed for release " + std::to_string(line.release) + ", while another " +
                    "component is signed for release " + std::to_string(highest) +
                    "; sign the whole release again with one number";
    }
  }
  return R::success(std::move(lines));
}

std::string quoted(std::string_view text) {
  return quilldist::quotedText(text);
}

}  // namespace quill::signing
