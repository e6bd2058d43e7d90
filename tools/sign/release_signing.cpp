#include "release_signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "components.h"
#include "posix_io.h"
#include "release.h"
#include "version_client.h"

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

// The digest of an open release file, read in pieces.
Result<Sha256Digest> hashOf(const quilldist::ReleaseFile& file, const std::string& path) {
  Sha256 hash;
  std::vector<char> buf(1 << 20);
  uint64_t done = 0;
  for (;;) {
    ssize_t n = ::pread(file.fd.get(), buf.data(), buf.size(), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Result<Sha256Digest>::failure(path + ": " + errnoText(errno));
    if (n == 0) break;
    hash.update(buf.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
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
                                                     const std::string& folder) {
  using R = Result<std::vector<ComponentLine>>;
  // The release as the servers would take it: a signature in place that is not a regular file
  // (a folder, a link) is refused with the rest, before anything is written.
  auto opened = quilldist::openRelease(folder);
  if (auto* p = quilldist::problemOf(opened)) return R::failure(p->textIn(folder));
  const quilldist::Release& release = std::get<quilldist::Release>(opened);
  Result<RespQuillmereVersions> versions = versionsOf(release.versions, folder);
  if (!versions.ok()) return R::failure(*versions.error);

  std::vector<ComponentLine> lines;
  std::vector<std::string> texts;
  for (const quilldist::ReleaseEntry& entry : release.files) {
    if (entry.kind != quilldist::FileKind::Component) continue;
    const ComponentInfo& c = *entry.component;
    const std::string& version = versions.value.*c.field;
    Result<Sha256Digest> digest = hashOf(entry.file, joinPath(folder, entry.name));
    if (!digest.ok()) return R::failure(*digest.error);
    Result<P256Signature> signature = key.sign(c.name, version, digest.value);
    if (!signature.ok()) return R::failure(*signature.error);
    std::string text = signatureText(signature.value);
    // The updater's own check, before anything is published.
    Result<Unit> check = quill::verifyRelease(key.publicKey(), c.name, version, digest.value, text);
    if (!check.ok())
      return R::failure(std::string(c.name) + ": the new signature fails: " + *check.error);
    static const char* hex = "0123456789abcdef";
    std::string digestHex;
    for (uint8_t b : digest.value) {
      digestHex += hex[b >> 4];
      digestHex += hex[b & 15];
    }
    lines.push_back({c.name, version, true, "sha256 " + digestHex});
    texts.push_back(text + "\n");
  }

  // Every new file complete and flushed under a temporary name first, so that a failure here
  // leaves the old signatures as they were.
  std::vector<std::string> temporaries;
  auto removeTemporaries = [&] {
    for (const std::string& t : temporaries) ::unlink(t.c_str());
  };
  for (size_t i = 0; i < kComponents.size(); ++i) {
    std::string temporary =
        joinPath(folder, std::string(".") + kComponents[i].name + ".exe.sig.XXXXXX");
    int raw = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (raw < 0) {
      removeTemporaries();
      return R::failure(folder + ": " + errnoText(errno));
    }
    temporaries.push_back(temporary);
    Fd fd(raw);
    const std::string& text = texts[i];
    errno = 0;
    bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fchmod(fd.get(), 0644) == 0 && ::fsync(fd.get()) == 0;
    if (fd.close() != 0) ok = false;
    if (!ok) {
      std::string problem = errno == 0 ? "short write" : errnoText(errno);
      removeTemporaries();
      return R::failure(temporary + ": " + problem);
    }
  }
  for (size_t i = 0; i < kComponents.size(); ++i) {
    std::string target = joinPath(folder, std::string(kComponents[i].name) + ".exe.sig");
    if (::rename(temporaries[i].c_str(), target.c_str()) != 0) {
      std::string problem = target + ": " + errnoText(errno);
      removeTemporaries();
      return R::failure(problem);
    }
  }
  Result<Unit> synced = syncFolder(folder);
  if (!synced.ok()) return R::failure(*synced.error);
  return R::success(std::move(lines));
}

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
    if (auto* p = quilldist::problemOf(signature)) {
      line.detail = p->textIn(folder);
    } else if (auto text = quilldist::readSmallFile(std::get<quilldist::ReleaseFile>(signature),
                                                    sig, kMaxSignatureFileSize);
               quilldist::problemOf(text)) {
      line.detail = quilldist::problemOf(text)->textIn(folder);
    } else if (auto* q = quilldist::problemOf(component)) {
      line.detail = q->textIn(folder);
    } else if (Result<Sha256Digest> digest =
                   hashOf(std::get<quilldist::ReleaseFile>(component), joinPath(folder, exe));
               !digest.ok()) {
      line.detail = *digest.error;
    } else if (Result<Unit> checked = quill::verifyRelease(key, c.name, line.version, digest.value,
                                                           std::get<std::string>(text));
               !checked.ok()) {
      line.detail = *checked.error;
    } else {
      line.ok = true;
    }
    lines.push_back(std::move(line));
  }
  return R::success(std::move(lines));
}

std::string quoted(std::string_view text) {
  return quilldist::quotedText(text);
}

}  // namespace quill::signing
