#pragma once
// The site folder that quillmere-dist publish keeps for nginx:
//   quillmere.conf                the nginx configuration of the origin (nginx_site.h)
//   releases/<release id>/        one folder per published release, never changed once written:
//     distribution-windows/quillmere/<name>.exe and .sig, and versions.json
//   releases/.incoming-<id>/      a release being copied, renamed to its id once complete
//   sha256/<digest>[.chunks]      each component file (and its chunk index) of the releases kept,
//                                 named by the file's SHA-256: hard links to a release's copy, made
//                                 once and never changed, so that the address and the validators of
//                                 a file stay the same in every release that has it
//   .publish.lock                 held by the one publication at work in the site

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "posix_io.h"
#include "release.h"

namespace quilldist {

inline constexpr const char* kSiteConfigFile = "quillmere.conf";
inline constexpr const char* kSiteReleasesFolder = "releases";
inline constexpr const char* kIncomingPrefix = ".incoming-";
inline constexpr const char* kSiteContentFolder = "sha256";

// Makes a folder open to nginx's workers (0755), or takes the one that is there.
quill::Result<quill::Unit> makeFolder(const std::string& path);

// The site's lock, held while its owner lives; refused when another publication holds it.
quill::Result<Fd> lockSite(const std::string& site);

// A new release id, unused in `releases`: UTC date and time, then a counter for several
// publications within one second ("20261215T041728Z-001"), so that ids sort in publication order.
std::string newReleaseId(const std::string& releases);

// Whether a name has the form of a release id. Only such folders are releases: anything else in
// releases/ (lost+found, a folder made by hand) is never counted, dated from or removed.
bool isReleaseId(std::string_view name);

// The published releases, oldest first.
std::vector<std::string> publishedReleases(const std::string& releases);

// The latest modification time of the files of the published releases, 0 when there is none.
time_t latestMtime(const std::string& releases);

// Removes the copies that interrupted publications left (".incoming-" and a release id).
void removeIncomingLeftovers(const std::string& releases);

// Removes the oldest releases until `keep` are left, never `current`; returns those removed.
std::vector<std::string> pruneReleases(const std::string& releases, int keep,
                                       const std::string& current);

// Gives `file` (a published release's file) the name content/name, unless that name is there
// already: it then holds the same bytes, and keeps its date, so its validators do not change.
quill::Result<quill::Unit> linkContent(const std::string& file, const std::string& content,
                                       const std::string& name);

// Removes from content/ the files whose digest is not in `kept`; returns how many.
size_t pruneContent(const std::string& content, const std::vector<std::string>& kept);

// Copies a release file to a new file (created, never overwritten), readable by nginx's workers,
// flushed to disk, dated `mtime`. The size of each piece written goes to onCopied when given.
quill::Result<quill::Unit> copyReleaseFile(
    const ReleaseFile& from, const std::string& name, const std::string& to, time_t mtime,
    const std::function<void(uint64_t bytes)>& onCopied = {});

// Folders on the way to `path` that other users (nginx's workers) cannot pass through.
std::vector<std::string> closedFolders(const std::string& path);

}  // namespace quilldist
