#include "publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>

#include "certificate.h"
#include "formats/signature.h"
#include "index.h"
#include "posix_io.h"
#include "release.h"
#include "site_folder.h"

namespace quilldist {

namespace {

namespace fs = std::filesystem;

// A file's whole content; none when there is no such file. A file that cannot be read to its end
// is an error, never taken for a shorter one: it is what a failed publication puts back.
quill::Result<std::optional<std::string>> readWhole(const std::string& path) {
  using R = quill::Result<std::optional<std::string>>;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return R::success(std::nullopt);
    return R::failure(path + ": " + errnoText(errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return R::failure(path + ": " + errnoText(errno));
    if (n == 0) return R::success(std::move(text));
    text.append(buf, static_cast<size_t>(n));
  }
}

// The chunk index of a component copied into folder, beside it and dated as it; its name. The
// component's SHA-256 goes to digest.
quill::Result<std::string> writeChunkIndex(const std::string& folder, const std::string& exe,
                                           time_t mtime, FileProgress* progress,
                                           std::string& digest) {
  using R = quill::Result<std::string>;
  auto opened = openReleaseFile(folder, exe);
  if (auto* problem = problemOf(opened)) return R::failure(problem->textIn(folder));
  const ReleaseFile& file = std::get<ReleaseFile>(opened);
  if (progress != nullptr) progress->begin(FileProgress::kIndex, exe, file.size);
  auto index = indexReleaseFile(file, exe, quill::kDefaultChunkParams, [&](uint64_t bytes) {
    if (progress != nullptr) progress->advance(bytes);
  });
  if (!index.ok()) return R::failure(*index.error);
  digest = quill::sha256Hex(index.value.sha256);
  const std::string name = exe + quill::kChunkIndexSuffix;
  const std::string path = joinPath(folder, name);
  if (auto w = writeFileAtomically(path, quill::encodeChunkIndex(index.value), 0644); !w.ok()) {
    return R::failure(*w.error);
  }
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return R::failure(path + ": " + errnoText(errno));
  }
  if (progress != nullptr) progress->end();
  return R::success(name);
}

// Opens a folder of the site to nginx's workers, whatever the umask made it.
quill::Result<quill::Unit> openFolder(const std::string& folder) {
  if (::chmod(folder.c_str(), 0755) != 0) {
    return quill::Result<quill::Unit>::failure(folder + ": chmod: " + errnoText(errno));
  }
  return quill::Result<quill::Unit>::success({});
}

// A path as nginx must be given it (absolute, normalised), or why it cannot be had.
quill::Result<std::string> absolutePath(const std::string& what, const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) {
    return quill::Result<std::string>::failure(what + " " + path +
                                               ": cannot be made absolute: " + ec.message());
  }
  return quill::Result<std::string>::success(absolute.lexically_normal().string());
}

using Unit = quill::Result<quill::Unit>;

// What nginx reads is named by absolute paths (it resolves relative ones against its own prefix),
// and what nginx would refuse is refused here, before anything is written.
Unit checkSite(PublishOptions& o) {
  for (auto [what, value] : {std::pair<const char*, std::string*>{"site folder", &o.out},
                             {"certificate", &o.site.cert},
                             {"key", &o.site.key}}) {
    if (!o.site.tls && what != std::string("site folder")) continue;
    quill::Result<std::string> absolute = absolutePath(what, *value);
    if (!absolute.ok()) return Unit::failure(*absolute.error);
    *value = std::move(absolute.value);
  }
  if (!o.out.empty() && o.out.size() > 1 && o.out.back() == '/') o.out.pop_back();
  for (auto [what, value] : {std::pair<std::string, std::string>{"site folder", o.out},
                             {"certificate", o.site.cert},
                             {"key", o.site.key}}) {
    if (!o.site.tls && what != "site folder") continue;
    if (auto ok = checkConfigValue(what, value); !ok.ok()) return ok;
  }
  if (o.site.tls) return checkCertificate(o.site.cert, o.site.key);
  return Unit::success({});
}

// A signed release announces its number; one whose signatures carry different numbers would be
// refused by every updater that reads them, so it is not published. One where only some carry a
// number is published unannounced, as an unsigned or partly signed release always was.
quill::Result<ReleaseNumber> numberToAnnounce(const Release& release, const std::string& folder) {
  using R = quill::Result<ReleaseNumber>;
  std::vector<std::string> signatures(quill::kComponents.size());
  for (const ReleaseEntry& entry : release.files) {
    if (entry.kind != FileKind::Signature) continue;
    auto text = readSmallFile(entry.file, entry.name, quill::kMaxSignatureFileSize);
    if (auto* problem = problemOf(text)) return R::failure(problem->textIn(folder));
    signatures[static_cast<size_t>(entry.component - quill::kComponents.data())] =
        std::get<std::string>(text);
  }
  ReleaseNumber number = releaseNumberOf(signatures);
  if (number.mixed) return R::failure(folder + ": " + number.problem);
  return R::success(std::move(number));
}

// A folder of the site, made if missing and open to nginx's workers.
Unit siteFolder(const std::string& folder) {
  if (auto made = makeFolder(folder); !made.ok()) return made;
  return openFolder(folder);
}

// The release's files copied into `incoming` (dated mtime), each component's chunk index made
// from its copy (its SHA-256 into digests), and the version record nginx answers; every name
// written goes into done.files.
Unit copyRelease(const Release& release, const std::string& incoming, time_t mtime, uint64_t number,
                 FileProgress* progress, Published& done, ContentDigests& digests) {
  std::string downloads = incoming + "/distribution-windows/quillmere";
  for (const std::string& folder : {incoming, incoming + "/distribution-windows", downloads}) {
    if (auto made = siteFolder(folder); !made.ok()) return made;
  }
  if (progress != nullptr) {
    // Each file copied, and each component read again from its copy for its index.
    size_t passes = 0;
    uint64_t bytes = 0;
    for (const ReleaseEntry& entry : release.files) {
      int reads = entry.kind == FileKind::Component    ? 2
                  : entry.kind == FileKind::ChunkIndex ? 0
                                                       : 1;
      passes += static_cast<size_t>(reads);
      bytes += entry.file.size * static_cast<uint64_t>(reads);
    }
    progress->plan(passes, bytes);
  }
  for (const ReleaseEntry& entry : release.files) {
    // Made below from the very file published, whatever the release holds.
    if (entry.kind == FileKind::ChunkIndex) continue;
    if (progress != nullptr) progress->begin(FileProgress::kCopy, entry.name, entry.file.size);
    auto copied = copyReleaseFile(entry.file, entry.name, joinPath(downloads, entry.name), mtime,
                                  [&](uint64_t bytes) {
                                    if (progress != nullptr) progress->advance(bytes);
                                  });
    if (!copied.ok()) return Unit::failure(*copied.error);
    if (progress != nullptr) progress->end();
    done.files.push_back(entry.name);
    if (entry.kind != FileKind::Component) continue;
    auto written =
        writeChunkIndex(downloads, entry.name, mtime, progress,
                        digests[static_cast<size_t>(entry.component - quill::kComponents.data())]);
    if (!written.ok()) return Unit::failure(*written.error);
    done.files.push_back(written.value);
  }
  // The record nginx answers, byte for byte quillmere-dist's answer for a release with indexes.
  if (auto w = writeFileAtomically(
          joinPath(incoming, kVersionsFile),
          versionsAnswer(release.versions, /*chunkIndexes=*/true, number, digests), 0644);
      !w.ok()) {
    return w;
  }
  syncFolder(downloads);
  syncFolder(incoming + "/distribution-windows");
  syncFolder(incoming);
  return Unit::success({});
}

// Each file at its content's address before anything names it there: a name already made by an
// earlier release is the same file, and stays as it is (caches keep their copy of it).
Unit linkContentAddresses(const std::string& content, const std::string& published,
                          const ContentDigests& digests) {
  if (auto made = siteFolder(content); !made.ok()) return made;
  for (size_t i = 0; i < quill::kComponents.size(); ++i) {
    const std::string exe = joinPath(published, componentFileName(quill::kComponents[i]));
    for (auto [from, name] :
         {std::pair{exe, digests[i]},
          std::pair{exe + quill::kChunkIndexSuffix, digests[i] + quill::kChunkIndexSuffix}}) {
      if (auto l = linkContent(from, content, name); !l.ok()) return l;
    }
  }
  syncFolder(content);
  return Unit::success({});
}

// The switch: the new configuration renamed over the old one, then nginx's reload. When nginx
// refuses it, the previous configuration is put back and the new release dropped.
Unit switchTo(const PublishOptions& o, const Published& done, const std::string& content) {
  std::error_code ec;
  // Read first: a configuration that could not be put back is not replaced.
  quill::Result<std::optional<std::string>> previous = readWhole(done.config);
  if (!previous.ok()) {
    fs::remove_all(done.releaseDir, ec);
    return Unit::failure(*previous.error);
  }
  std::string config = nginxSiteConfig(o.site, done.releaseDir, done.releaseId, content);
  if (auto w = writeFileAtomically(done.config, config, 0644); !w.ok()) {
    fs::remove_all(done.releaseDir, ec);
    return w;
  }
  if (!o.reload) return Unit::success({});
  if (!nginxAccepts(o.nginx)) {
    // Nothing was switched: put the previous configuration back and drop the new release.
    Unit back = Unit::success({});
    if (previous.value) {
      back = writeFileAtomically(done.config, *previous.value, 0644);
    } else if (::unlink(done.config.c_str()) != 0 && errno != ENOENT) {
      back = Unit::failure(done.config + ": " + errnoText(errno));
    }
    if (!back.ok()) {
      // The configuration still names the new release: it stays, so that nothing names a
      // folder that is gone.
      return Unit::failure(
          "nginx -t refused the configuration, and putting the previous one back "
          "failed (" +
          *back.error + "): " + done.config + " names the new release " + done.releaseDir +
          "; fix nginx's configuration, or " + (previous.value ? "restore" : "remove") + " " +
          done.config + ", before nginx next reloads");
    }
    fs::remove_all(done.releaseDir, ec);
    return Unit::failure(
        std::string("nginx -t refused the configuration; the previous one is back in place") +
        (previous.value ? "" : " (there was none: it is removed)"));
  }
  if (!nginxReloads(o.nginx)) {
    return Unit::failure("nginx -s reload failed; " + done.config +
                         " names the new release, which nginx serves from its next start or "
                         "reload");
  }
  return Unit::success({});
}

// Old releases go, but the previous ones stay: requests that nginx's old workers began before the
// reload still open their files there; and the files at a content's address that no kept release
// has.
void prune(const std::string& releases, const std::string& content, int keep, Published& done) {
  done.removed = pruneReleases(releases, keep, done.releaseId);
  std::vector<std::string> kept;
  for (const std::string& id : publishedReleases(releases)) {
    if (auto held = contentDigests(joinPath(releases, id) + "/distribution-windows/quillmere")) {
      kept.insert(kept.end(), held->begin(), held->end());
    }
  }
  pruneContent(content, kept);
}

}  // namespace

quill::Result<Published> publish(const PublishOptions& given, FileProgress* progress) {
  using R = quill::Result<Published>;
  PublishOptions o = given;
  Published done;
  std::error_code ec;
  if (auto ok = checkSite(o); !ok.ok()) return R::failure(*ok.error);

  // The release as quillmere-dist would serve it: the record, the six components and any of
  // their signatures.
  auto opened = openRelease(o.release);
  if (auto* problem = problemOf(opened)) return R::failure(problem->text());
  const Release& release = std::get<Release>(opened);
  quill::Result<ReleaseNumber> number = numberToAnnounce(release, o.release);
  if (!number.ok()) return R::failure(*number.error);

  // One publication at a time in a site.
  if (auto made = siteFolder(o.out); !made.ok()) return R::failure(*made.error);
  auto lock = lockSite(o.out);
  if (!lock.ok()) return R::failure(*lock.error);
  std::string releases = joinPath(o.out, kSiteReleasesFolder);
  if (auto made = siteFolder(releases); !made.ok()) return R::failure(*made.error);
  removeIncomingLeftovers(releases);

  // Each file of the new release is dated after every file of the releases before it, so that a
  // validator (nginx's ETag and Last-Modified, both from the date and size) never matches across
  // releases, and a cache in front, or a download resumed with If-Range, gets the new file.
  time_t mtime = std::max(std::time(nullptr), latestMtime(releases) + 1);
  done.releaseId = newReleaseId(releases);
  done.releaseDir = joinPath(releases, done.releaseId);
  std::string incoming = joinPath(releases, kIncomingPrefix + done.releaseId);
  ContentDigests digests;
  if (auto copied =
          copyRelease(release, incoming, mtime, number.value.release, progress, done, digests);
      !copied.ok()) {
    fs::remove_all(incoming, ec);
    return R::failure(*copied.error);
  }
  if (::rename(incoming.c_str(), done.releaseDir.c_str()) != 0) {
    fs::remove_all(incoming, ec);
    return R::failure(done.releaseDir + ": " + errnoText(errno));
  }
  syncFolder(releases);

  const std::string content = joinPath(o.out, kSiteContentFolder);
  if (auto linked = linkContentAddresses(
          content, done.releaseDir + "/distribution-windows/quillmere", digests);
      !linked.ok()) {
    fs::remove_all(done.releaseDir, ec);
    return R::failure(*linked.error);
  }
  done.config = joinPath(o.out, kSiteConfigFile);
  if (auto switched = switchTo(o, done, content); !switched.ok()) {
    return R::failure(*switched.error);
  }
  prune(releases, content, o.keep, done);

  for (const std::string& folder : closedFolders(o.out)) {
    done.warnings.push_back("folder " + folder +
                            " is closed to other users; nginx's workers (often www-data) "
                            "cannot read the release through it");
  }
  return R::success(std::move(done));
}

}  // namespace quilldist
