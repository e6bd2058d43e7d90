#include "release_state.h"

#include <filesystem>
#include <system_error>

#include "files.h"

namespace quill {

namespace {

constexpr std::string_view kHeader = "quillmere-release-state 1";
constexpr uint64_t kMaxStateFile = 64 * 1024;
constexpr char kHexDigits[] = "0123456789abcdef";

std::string hexOf(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> bytesOfHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = hexValue(hex[i]);
    int low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t space = line.find(' ', start);
    out.push_back(line.substr(start, space - start));
    if (space == std::string_view::npos) return out;
    start = space + 1;
  }
}

bool isComponentName(std::string_view name) {
  for (const char* known :
       {"updater", "application", "binaudio", "binasset_4k", "binasset_high", "binasset_low"}) {
    if (name == known) return true;
  }
  return false;
}

std::string stateName() {
  return std::string(kReleaseStateFile);
}

}  // namespace

std::string releaseStatePath() {
  return "./" + stateName();
}

const ReleaseState::Installed* ReleaseState::find(std::string_view name) const {
  for (const Installed& i : installed) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

std::string formatReleaseState(const ReleaseState& state) {
  std::string out(kHeader);
  out += "\nrelease " + std::to_string(state.release) + "\n";
  for (const ReleaseState::Installed& i : state.installed) {
    out += i.name + ' ' + hexOf({reinterpret_cast<const char*>(i.digest.data()), i.digest.size()}) +
           ' ' + (i.version.empty() ? std::string("-") : hexOf(i.version)) + '\n';
  }
  return out;
}

Result<ReleaseState> parseReleaseState(std::string_view text) {
  using R = Result<ReleaseState>;
  if (text.empty()) return R::failure("empty");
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
  std::vector<std::string_view> release = fields(lines[1]);
  if (release.size() != 2 || release[0] != "release" ||
      (state.release = parseReleaseNumber(release[1])) == 0) {
    return R::failure("line 2 is not \"release <number>\"");
  }
  for (size_t n = 2; n < lines.size(); ++n) {
    const std::string where = "line " + std::to_string(n + 1);
    std::vector<std::string_view> f = fields(lines[n]);
    if (f.size() != 3) return R::failure(where + " is not \"<name> <sha256> <version>\"");
    if (!isComponentName(f[0])) return R::failure(where + " names no component");
    if (state.find(f[0]) != nullptr) return R::failure(where + " names a component again");
    ReleaseState::Installed i;
    i.name = std::string(f[0]);
    std::optional<std::string> digest = bytesOfHex(f[1]);
    if (!digest || digest->size() != i.digest.size()) {
      return R::failure(where + ": not a SHA-256 in lowercase hexadecimal");
    }
    std::copy(digest->begin(), digest->end(), i.digest.begin());
    if (f[2] != "-") {
      std::optional<std::string> version = bytesOfHex(f[2]);
      if (!version || version->empty()) {
        return R::failure(where + ": its version is not lowercase hexadecimal or \"-\"");
      }
      i.version = std::move(*version);
    }
    state.installed.push_back(std::move(i));
  }
  return R::success(std::move(state));
}

ReleaseStateRead readReleaseState(const std::string& path) {
  using Kind = ReleaseStateRead::Kind;
  ReleaseStateRead read;
  std::error_code ec;
  const std::filesystem::file_status status =
      std::filesystem::symlink_status(std::filesystem::path(path), ec);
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
  Result<ReplacementFile> created = ReplacementFile::create(path);
  if (!created.ok()) return Result<Unit>::failure(*created.error);
  const std::string text = formatReleaseState(state);
  Result<Unit> written = created.value.write(text.data(), text.size());
  if (!written.ok()) return written;
  return created.value.commit();
}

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
  const ReleaseState& state = read.state;
  if (release < state.release) {
    return who + "release " + std::to_string(release) + " is older than release " +
           std::to_string(state.release) + " already installed; not updating";
  }
  if (release == state.release) {
    const ReleaseState::Installed* installed = state.find(name);
    if (installed != nullptr && installed->version != version) {
      return who + "release " + std::to_string(release) + " was installed with another version " +
             "of " + std::string(name) + "; a release number names one release; not updating";
    }
  }
  return std::nullopt;
}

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
  if (release == state.release) {
    for (const ReleaseState::Installed& i : state.installed) {
      if (i.name != name) next.installed.push_back(i);
    }
  }
  next.installed.push_back({std::string(name), digest, std::string(version)});
  return next;
}

}  // namespace quill
