/*
 * Remembers in a small text file which release is installed, with each component's digest and
 * version, and refuses an update that would go back or change a release already recorded.
 * readReleaseState() and writeReleaseState() move the state between disk and memory, and the two
 * refusal functions judge an offer against what was read. withPending() and afterInstalling()
 * build a new state and leave storing it to the caller. A pending entry notes an install whose end
 * was not recorded; reconcileReleaseState() settles it by comparing digests.
 */
#include "update/release_state.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "config.h"
#include "formats/components.h"
#include "platform/files.h"

namespace quill {

namespace {

constexpr std::string_view kHeader = "quillmere-release-state 1";
constexpr uint64_t kMaxStateFile = 64 * 1024;

// Splits at every single space, so two spaces in a row give an empty field, which raises the count
// or fails the checks on it. There is always at least one field, so f[0] can be read without a
// test.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t space = line.find(' ', start);
    // On the last field space is npos; the count is then huge and substr() stops at the line's
    // end.
    out.push_back(line.substr(start, space - start));
    if (space == std::string_view::npos) return out;
    start = space + 1;
  }
}

// Names are compared as the table has them, without ".exe"; reconcileReleaseState() adds that
// ending itself.
bool isComponentName(std::string_view name) {
  for (const ComponentInfo& c : kComponents) {
    if (name == c.name) return true;
  }
  return false;
}

std::string hexOfDigest(const Sha256Digest& digest) {
  return hexOf({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

// In hexadecimal a version cannot bring a space or a line feed into the line. "-" stands for an
// empty one, as the parser refuses an empty field.
std::string hexOfVersion(const std::string& version) {
  return version.empty() ? std::string("-") : hexOf(version);
}

// "<sha256> <version>" of a line, or what is wrong with them.
std::optional<std::string> parseDigestAndVersion(std::string_view digestHex,
                                                 std::string_view versionHex, Sha256Digest& digest,
                                                 std::string& version) {
  std::optional<std::string> bytes = bytesOfHex(digestHex);
  // The size is checked before the copy, which would otherwise run past the end of digest.
  if (!bytes || bytes->size() != digest.size()) return "not a SHA-256 in lowercase hexadecimal";
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  // For "-" the version is left as the caller passed it, which is empty for a new entry.
  if (versionHex != "-") {
    std::optional<std::string> text = bytesOfHex(versionHex);
    if (!text || text->empty()) return "its version is not lowercase hexadecimal or \"-\"";
    version = std::move(*text);
  }
  return std::nullopt;
}

// The SHA-256 of the file at path, read through (never through a link).
Result<Sha256Digest> digestOfFile(const std::string& path) {
  // Reads in pieces of up to 1 MiB until a read gives nothing, so the file's size need not be
  // known and short reads do no harm.
  Result<KeptFile> opened = KeptFile::openForReading(path);
  if (!opened.ok()) return Result<Sha256Digest>::failure(*opened.error);
  Sha256 hash;
  std::vector<char> buffer(1 << 20);
  for (uint64_t offset = 0;;) {
    Result<size_t> n = opened.value.read(offset, buffer.data(), buffer.size());
    if (!n.ok()) return Result<Sha256Digest>::failure(*n.error);
    if (n.value == 0) break;
    hash.update(buffer.data(), n.value);
    offset += n.value;
  }
  return hash.finish();
}

std::string stateName() {
  return std::string(kReleaseStateFile);
}

}  // namespace

std::string releaseStatePath() {
  return "./" + stateName();
}

// The pointer leads into installed and is good only until that vector changes.
const ReleaseState::Installed* ReleaseState::find(std::string_view name) const {
  for (const Installed& i : installed) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

// Pending releases count as well: with release 7 installed and 9 pending the answer is 9, so
// releaseRefusal() turns 8 away.
uint64_t ReleaseState::highest() const {
  uint64_t highest = release;
  for (const Pending& p : pending) highest = std::max(highest, p.release);
  return highest;
}

std::string formatReleaseState(const ReleaseState& state) {
  std::string out(kHeader);
  // The release has to be on the second line, where parseReleaseState() looks for it before it
  // reads any component.
  out += "\nrelease " + std::to_string(state.release) + "\n";
  for (const ReleaseState::Installed& i : state.installed) {
    out += i.name + ' ' + hexOfDigest(i.digest) + ' ' + hexOfVersion(i.version) + '\n';
  }
  for (const ReleaseState::Pending& p : state.pending) {
    out += "pending " + std::to_string(p.release) + ' ' + p.name + ' ' + hexOfDigest(p.digest) +
           ' ' + hexOfVersion(p.version) + '\n';
  }
  return out;
}

Result<ReleaseState> parseReleaseState(std::string_view text) {
  using R = Result<ReleaseState>;
  if (text.empty()) return R::failure("empty");
  // formatReleaseState() ends each line with a line feed, so text without one at its end is
  // incomplete. It is taken off before the split, which would otherwise yield an empty last line.
  if (text.back() != '\n') return R::failure("its last line is cut short");
  text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines[0] != kHeader)
    return R::failure("its first line is not \"" + std::string(kHeader) + "\"");
  if (lines.size() < 2) return R::failure("no release line");
  ReleaseState state;
  // A result of 0 is accepted only when the text is exactly "0"; with other text it means that no
  // release number was read.
  std::vector<std::string_view> release = fields(lines[1]);
  // "release 0": nothing installed yet, the first install pending.
  if (release.size() != 2 || release[0] != "release" ||
      ((state.release = parseReleaseNumber(release[1])) == 0 && release[1] != "0")) {
    return R::failure("line 2 is not \"release <number>\"");
  }
  for (size_t n = 2; n < lines.size(); ++n) {
    const std::string where = "line " + std::to_string(n + 1);
    std::vector<std::string_view> f = fields(lines[n]);
    if (f.size() == 5 && f[0] == "pending") {
      ReleaseState::Pending p;
      p.release = parseReleaseNumber(f[1]);
      if (p.release == 0) return R::failure(where + ": not a release number");
      if (!isComponentName(f[2])) return R::failure(where + " names no component");
      // One pending entry for each component at most, the rule that withPending() keeps when it
      // adds one.
      for (const ReleaseState::Pending& other : state.pending) {
        if (other.name == f[2]) return R::failure(where + " names a pending component again");
      }
      p.name = std::string(f[2]);
      if (std::optional<std::string> wrong = parseDigestAndVersion(f[3], f[4], p.digest, p.version))
        return R::failure(where + ": " + *wrong);
      state.pending.push_back(std::move(p));
      continue;
    }
    if (f.size() != 3) return R::failure(where + " is not \"<name> <sha256> <version>\"");
    if (state.release == 0) return R::failure(where + ": a component installed under release 0");
    if (!isComponentName(f[0])) return R::failure(where + " names no component");
    if (state.find(f[0]) != nullptr) return R::failure(where + " names a component again");
    ReleaseState::Installed i;
    i.name = std::string(f[0]);
    if (std::optional<std::string> wrong = parseDigestAndVersion(f[1], f[2], i.digest, i.version))
      return R::failure(where + ": " + *wrong);
    state.installed.push_back(std::move(i));
  }
  return R::success(std::move(state));
}

// Four outcomes, which releaseRefusal() tells apart: no file, a file that cannot be read, one that
// does not parse, and a state. Only the last fills read.state.
ReleaseStateRead readReleaseState(const std::string& path) {
  using Kind = ReleaseStateRead::Kind;
  ReleaseStateRead read;
  std::error_code ec;
  const std::filesystem::file_status status =
      std::filesystem::symlink_status(std::filesystem::path(path), ec);
  // symlink_status() looks at the link itself, so a link that leads nowhere does not count as
  // missing; it goes on to the open below. Other errors get their message there too.
  if (status.type() == std::filesystem::file_type::not_found) {
    read.kind = Kind::Missing;
    read.problem = "no such file";
    return read;
  }
  // Never through a link, a regular file only.
  Result<KeptFile> opened = KeptFile::openForReading(path);
  if (!opened.ok()) {
    read.kind = Kind::Unreadable;
    read.problem = *opened.error;
    return read;
  }
  KeptFile& file = opened.value;
  // Checked before the text is allocated, so an oversized file costs no memory.
  if (file.size() > kMaxStateFile) {
    read.kind = Kind::Unparsable;
    read.problem = "longer than 64 KiB";
    return read;
  }
  std::string text(static_cast<size_t>(file.size()), '\0');
  size_t got = 0;
  while (got < text.size()) {
    Result<size_t> n = file.read(got, text.data() + got, text.size() - got);
    if (!n.ok()) {
      read.kind = Kind::Unreadable;
      read.problem = *n.error;
      return read;
    }
    // The file turned out shorter than its size said; the text is cut to what was read and left to
    // the parser.
    if (n.value == 0) break;
    got += n.value;
  }
  text.resize(got);
  Result<ReleaseState> parsed = parseReleaseState(text);
  if (!parsed.ok()) {
    read.kind = Kind::Unparsable;
    read.problem = *parsed.error;
    return read;
  }
  read.kind = Kind::Found;
  read.state = std::move(parsed.value);
  return read;
}

Result<Unit> writeReleaseState(const std::string& path, const ReleaseState& state) {
  Result<ReplacementFile> created = ReplacementFile::create(path, FileMode::Data);
  if (!created.ok()) return Result<Unit>::failure(*created.error);
  const std::string text = formatReleaseState(state);
  Result<Unit> written = created.value.write(text.data(), text.size());
  // A failed write returns before commit().
  if (!written.ok()) return written;
  return created.value.commit();
}

// Returns the reason not to update, or nothing when the offer may go on. A missing file is no
// reason in itself: the checks then run on a state as constructed.
std::optional<std::string> releaseRefusal(const ReleaseStateRead& read, uint64_t release,
                                          std::string_view name, std::string_view version) {
  const std::string who = std::string(name) + ": ";
  if (release == 0) {
    return who + "the server announces no release number; not updating";
  }
  if (read.kind == ReleaseStateRead::Kind::Unparsable) {
    return who + "the release state " + stateName() + " does not parse (" + read.problem +
           "); not updating until it is repaired or removed";
  }
  if (read.kind == ReleaseStateRead::Kind::Unreadable) {
    return who + "the release state " + stateName() + " cannot be read (" + read.problem +
           "); not updating until it can be read or is removed";
  }
  const ReleaseState& state = read.state;
  // Compared with highest(), so a pending install already rules out older releases.
  if (release < state.highest()) {
    return who + "release " + std::to_string(release) + " is older than release " +
           std::to_string(state.highest()) + " already installed; not updating";
  }
  // Only the recorded release is compared here. A component not yet listed under it passes, so the
  // rest of a release can follow one by one; a listed one must come with the same version text.
  if (release == state.release) {
    const ReleaseState::Installed* installed = state.find(name);
    if (installed != nullptr && installed->version != version) {
      return who + "release " + std::to_string(release) + " was installed with another version " +
             "of " + std::string(name) + "; a release number names one release; not updating";
    }
  }
  return std::nullopt;
}

// The second check, for when the file's digest is known: the same release and name must mean the
// same bytes, even if the version text agrees. It does not look at read.kind, which is
// releaseRefusal()'s part.
std::optional<std::string> releaseBytesRefusal(const ReleaseStateRead& read, uint64_t release,
                                               std::string_view name, const Sha256Digest& digest) {
  if (release != read.state.release) return std::nullopt;
  const ReleaseState::Installed* installed = read.state.find(name);
  if (installed == nullptr || installed->digest == digest) return std::nullopt;
  return std::string(name) + ": release " + std::to_string(release) +
         " was installed with another file for " + std::string(name) +
         "; a release number names one release; not updating";
}

ReleaseState afterInstalling(const ReleaseState& state, uint64_t release, std::string_view name,
                             std::string_view version, const Sha256Digest& digest) {
  ReleaseState next;
  next.release = release;
  // Entries are carried over only within one release. With a and b installed under 7, installing a
  // of 8 leaves a alone under 8; installing a of 7 again keeps b.
  if (release == state.release) {
    for (const ReleaseState::Installed& i : state.installed) {
      if (i.name != name) next.installed.push_back(i);
    }
  }
  next.installed.push_back({std::string(name), digest, std::string(version)});
  // The component's pending entry is settled by this install, whatever release it named; those of
  // other components stay.
  for (const ReleaseState::Pending& p : state.pending) {
    if (p.name != name) next.pending.push_back(p);
  }
  return next;
}

// The release and the installed entries stay as they are. An earlier pending entry for the same
// component is replaced, since the parser refuses two.
ReleaseState withPending(const ReleaseState& state, uint64_t release, std::string_view name,
                         std::string_view version, const Sha256Digest& digest) {
  ReleaseState next = state;
  std::erase_if(next.pending, [&](const ReleaseState::Pending& p) { return p.name == name; });
  next.pending.push_back({release, std::string(name), digest, std::string(version)});
  return next;
}

// Does nothing, and writes nothing, unless a state was read that has pending entries.
void reconcileReleaseState(const std::string& path) {
  ReleaseStateRead read = readReleaseState(path);
  if (read.kind != ReleaseStateRead::Kind::Found || read.state.pending.empty()) return;
  ReleaseState state = read.state;
  std::vector<ReleaseState::Pending> pending = std::move(state.pending);
  // A moved-from vector may hold anything, so it is emptied before entries are put back.
  state.pending.clear();
  // In the order they were released, so that a later number is the one that stays.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const auto& a, const auto& b) { return a.release < b.release; });
  const std::string folder = folderOf(path);
  // An entry whose file cannot be read stays pending, and one whose digest matches becomes
  // installed. Any other is dropped: the file is not the one announced, or a later release is
  // recorded. From release 7 with a of 8 and b of 9 pending and both matching, a is recorded under
  // 8, then b under 9, which leaves b alone in the list.
  for (const ReleaseState::Pending& p : pending) {
    const std::string file = joinPath(folder, p.name + ".exe");
    Result<Sha256Digest> digest = digestOfFile(file);
    if (!digest.ok()) {
      logln(format("release state %v: %v of release %v stays pending, error:", stateName(), p.name,
                   p.release),
            *digest.error);
      state.pending.push_back(p);
    } else if (digest.value == p.digest && p.release >= state.release) {
      logln(
          format("release state %v: %v of release %v was installed by a run that ended before "
                 "recording it; recorded",
                 stateName(), p.name, p.release));
      state = afterInstalling(state, p.release, p.name, p.version, p.digest);
    }
  }
  // Stored even if every entry stayed pending. A failure is only logged, and the caller is not
  // told.
  Result<Unit> stored = writeReleaseState(path, state);
  if (!stored.ok()) {
    logln(format("failed to store release %v in %v, error:", state.release, stateName()),
          *stored.error);
  }
}

std::optional<ReleaseKey> builtInReleaseKey() {
  // Outside a template the branch not taken is still compiled, so kReleaseKeyPoint must be
  // declared, with a fitting type, in a build without a key too.
  if constexpr (!config::kReleaseKeyBuiltIn) {
    return std::nullopt;
  } else {
    ReleaseKey key;
    std::copy(std::begin(config::kReleaseKeyPoint), std::end(config::kReleaseKeyPoint),
              key.point.begin());
    return key;
  }
}

}  // namespace quill
