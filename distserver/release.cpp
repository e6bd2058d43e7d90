/*
 * Opens and checks the files of a release folder and builds the JSON text that announces the
 * release. openRelease goes from the folder to versions.json to the component files and returns
 * the first problem it meets. The text of versions.json passes size and encoding checks before
 * VersionsReader walks it, and the answer is then written afresh from the parsed values, in the
 * order of kComponents. versionsAnswer later adds the optional members to that answer. Files are
 * handed on as open descriptors, so what is read later is the file that was checked.
 */
#include "release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "formats/chunk_index.h"
#include "formats/signature.h"

namespace quilldist {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

ReleaseProblem problem(std::string file, Problem kind, std::string reason) {
  return ReleaseProblem{std::move(file), kind, std::move(reason), false};
}

// The last field, true here and false in problem(), tells a problem of the folder itself from one
// of a file in it.
ReleaseProblem folderProblem(const std::string& folder, Problem kind, std::string reason) {
  return ReleaseProblem{"release folder " + folder, kind, std::move(reason), true};
}

ReleaseProblem invalid(std::string reason) {
  return problem(kVersionsFile, Problem::Invalid, std::move(reason));
}

std::string quotedKey(const char* key) {
  return quotedText(key);
}

// Where the first byte that is not part of well-formed UTF-8 stands, if any: overlong forms,
// encoded surrogates and values above U+10FFFF are not well-formed.
std::optional<size_t> firstBadUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t length = 0;
    // Narrowed below for four lead bytes. E0 80 80 would be an overlong zero, ED A0 80 the
    // surrogate U+D800, F0 80 80 80 overlong again, and F4 90 80 80 would be U+110000, one past
    // the last character.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      // Reached by a continuation byte without a lead, by C0 and C1, which could only begin
      // overlong forms, and by F5 to FF, which would pass U+10FFFF.
      return i;
    }
    // A sequence cut short by the end is reported at its lead byte; the test also keeps s[i + k]
    // inside the text.
    if (i + length > s.size()) return i;
    for (size_t k = 1; k < length; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return i;
    }
    i += length;
  }
  return std::nullopt;
}

// Walks the document as it is read, so that each member is seen in order and a key given twice
// is caught (a whole-tree parse would merge the two before anyone could tell).
class VersionsReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Holds the first problem met. The record is complete only when this is empty and every entry of
  // `seen` is true.
  std::optional<ReleaseProblem> problem;
  quill::RespQuillmereVersions record;
  // Indexed like kComponents: key() uses it to catch a repeated key, checkVersionsText to find a
  // missing one.
  std::array<bool, quill::kComponents.size()> seen{};

  // Returning false from a handler stops the parser, so the first value that is not a string ends
  // the walk.
  bool null() override { return notAString(); }
  bool boolean(bool) override { return notAString(); }
  bool number_integer(number_integer_t) override { return notAString(); }
  bool number_unsigned(number_unsigned_t) override { return notAString(); }
  bool number_float(number_float_t, const string_t&) override { return notAString(); }
  bool binary(binary_t&) override { return notAString(); }
  bool start_array(std::size_t) override { return notAString(); }
  bool end_array() override { return true; }

  bool start_object(std::size_t) override {
    // Only the outermost object is accepted; one inside it is the value of a key and is refused
    // like a number would be.
    if (depth_ > 0) return notAString();
    depth_ = 1;
    return true;
  }
  bool end_object() override {
    depth_ = 0;
    return true;
  }

  bool key(string_t& key) override {
    // Stays set until the next key, because string() and notAString() use it to name the value.
    // Inside an object the parser reports a key before its value, so they find it non-null there.
    current_ = nullptr;
    for (const quill::ComponentInfo& c : quill::kComponents) {
      if (key == c.jsonKey) current_ = &c;
    }
    if (current_ == nullptr) {
      std::string reason = "unknown key " + quotedText(key);
      for (const quill::ComponentInfo& c : quill::kComponents) {
        if (sameIgnoringCase(key, c.jsonKey)) {
          reason += " (it differs from " + quotedKey(c.jsonKey) +
                    " only in letter case, and the updater would read it as that key)";
        }
      }
      return fail(std::move(reason));
    }
    size_t index = static_cast<size_t>(current_ - quill::kComponents.data());
    if (seen[index]) return fail("key " + quotedKey(current_->jsonKey) + " given twice");
    seen[index] = true;
    return true;
  }

  bool string(string_t& value) override {
    // A document that is just a string has no key, so current_ is still null and must not be used
    // before this test.
    if (depth_ == 0) return notAString();
    std::string name = quotedKey(current_->jsonKey);
    if (value.empty()) return fail(name + " is empty");
    // Only the last character is looked at; a line break inside the value passes.
    if (value.back() == '\n' || value.back() == '\r') return fail(name + " ends in a line break");
    record.*(current_->field) = std::move(value);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    std::string what = e.what();
    if (what.find("surrogate") != std::string::npos) {
      return fail(
          "a lone surrogate (a \\u escape of half a UTF-16 pair, \\uD800 to \\uDFFF, "
          "without its other half) before byte " +
          std::to_string(position) + ": not a character");
    }
    // The library's text starts with a bracketed identifier that spells "parse_error" with an
    // underscore, so the search skips it and keeps the readable part.
    auto at = what.find("parse error");
    return fail("not valid JSON (" + (at == std::string::npos ? what : what.substr(at)) + ")");
  }

 private:
  static bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // Folds ASCII letters only: 'A' is 65, and 65 + 32 is 97, 'a'. Other bytes must be equal.
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }
  bool notAString() {
    if (depth_ == 0) return fail("not a JSON object");
    return fail(quotedKey(current_->jsonKey) + " is not a string");
  }
  bool fail(std::string reason) {
    // An earlier problem is kept, so the report names the first cause.
    if (!problem) problem = invalid(std::move(reason));
    return false;
  }

  // 0 outside the object and 1 inside it.
  int depth_ = 0;
  const quill::ComponentInfo* current_ = nullptr;
};

}  // namespace

std::string releaseFileName(const quill::ComponentInfo& component, const FileKindInfo& kind) {
  return std::string(component.name) + kind.suffix;
}

// Relies on the order of kReleaseFileKinds: entry 0 must be the component itself, as entry 1 must
// be the signature that releaseNumberOf reads.
std::string componentFileName(const quill::ComponentInfo& component) {
  return releaseFileName(component, kReleaseFileKinds[0]);
}

std::optional<NamedFile> releaseFileNamed(std::string_view name) {
  for (const quill::ComponentInfo& c : quill::kComponents) {
    for (const FileKindInfo& k : kReleaseFileKinds) {
      // The name must match in full, and the pointers returned lead into the two tables, not to
      // copies.
      if (name == releaseFileName(c, k)) return NamedFile{&c, &k};
    }
  }
  return std::nullopt;
}

std::optional<ReleaseProblem> checkReleaseFolder(const std::string& folder) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted as the release folder, unlike a
  // link in place of a file inside it.
  if (::stat(folder.c_str(), &st) != 0) {
    int err = errno;
    return folderProblem(folder, err == ENOENT ? Problem::Missing : Problem::Unreadable,
                         errnoText(err));
  }
  if (!S_ISDIR(st.st_mode)) return folderProblem(folder, Problem::NotRegular, "not a folder");
  return std::nullopt;
}

ReleaseRead<ReleaseFile> openReleaseFile(const std::string& folder, std::string_view name) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    int err = errno;
    return folderProblem(folder, err == ENOENT ? Problem::Missing : Problem::Unreadable,
                         errnoText(err));
  }
  std::string file(name);
  // O_NONBLOCK makes the open of a FIFO return at once instead of waiting for a writer; it
  // changes nothing for a regular file.
  Fd fd(
      ::openat(dir.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) {
    int err = errno;
    // With O_NOFOLLOW, opening a symbolic link fails with ELOOP, which gets its own message.
    if (err == ELOOP) return problem(file, Problem::SymbolicLink, "a symbolic link, not served");
    return problem(file, err == ENOENT ? Problem::Missing : Problem::Unreadable, errnoText(err));
  }
  struct stat st {};
  // Asks the open descriptor rather than the path, so type, size and inode belong to the very file
  // that will be read.
  if (::fstat(fd.get(), &st) != 0) return problem(file, Problem::Unreadable, errnoText(errno));
  if (!S_ISREG(st.st_mode)) return problem(file, Problem::NotRegular, "not a regular file");
  ReleaseFile opened;
  opened.fd = std::move(fd);
  opened.size = static_cast<uint64_t>(st.st_size);
  opened.mtime = st.st_mtim;
  opened.inode = static_cast<uint64_t>(st.st_ino);
  opened.device = static_cast<uint64_t>(st.st_dev);
  return opened;
}

ReleaseRead<std::string> readSmallFile(const ReleaseFile& file, std::string_view name,
                                       uint64_t limit) {
  std::string text;
  char buf[16384];
  for (;;) {
    // pread takes its offset from the text gathered so far and leaves the descriptor's position
    // alone, so the same open file can be read again from its start.
    ssize_t n = ::pread(file.fd.get(), buf, sizeof buf, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return problem(std::string(name), Problem::Unreadable, errnoText(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each block, so a file that grows while it is read cannot run on: at most one
    // buffer beyond the limit is held.
    if (text.size() > limit) {
      // A limit of 65536 reads as "64 KiB", one of 4096 as "4096 bytes".
      std::string bound = limit >= 16 * 1024 && limit % 1024 == 0
                              ? std::to_string(limit / 1024) + " KiB"
                              : std::to_string(limit) + " bytes";
      return problem(std::string(name), Problem::Invalid, "larger than " + bound);
    }
  }
  return text;
}

ReleaseRead<ReleaseVersions> checkVersionsText(std::string_view text) {
  if (text.size() > kMaxVersionsFileSize) return invalid("larger than 64 KiB");
  // The mark is itself well-formed UTF-8, so the check after this one would let it through.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    return invalid(
        "begins with a byte order mark (EF BB BF), which the updater refuses; save it as UTF-8 "
        "without one");
  }
  if (auto bad = firstBadUtf8(text)) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(text[*bad]));
    return invalid(std::string("not valid UTF-8: byte ") + byte + " at offset " +
                   std::to_string(*bad));
  }
  VersionsReader reader;
  bool parsed = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                          /*strict=*/true, /*ignore_comments=*/false);
  // Looked at before `parsed`, which is also false when a handler stopped the walk, so that the
  // precise reason wins.
  if (reader.problem) return *reader.problem;
  if (!parsed) return invalid("not valid JSON");
  ReleaseVersions versions;
  versions.record = std::move(reader.record);
  // Spacing, key order and escapes of the file do not carry over: { "b": "2", "a": "1" } becomes
  // {"a":"1","b":"2"} if a comes first in kComponents.
  versions.answer = "{";
  for (size_t i = 0; i < quill::kComponents.size(); ++i) {
    const quill::ComponentInfo& c = quill::kComponents[i];
    if (!reader.seen[i]) return invalid("missing key " + quotedKey(c.jsonKey));
    if (i > 0) versions.answer += ',';
    versions.answer +=
        nlohmann::json(c.jsonKey).dump() + ':' + nlohmann::json(versions.record.*c.field).dump();
  }
  versions.answer += '}';
  return versions;
}

ReleaseRead<ReleaseVersions> readReleaseVersions(const std::string& folder) {
  auto opened = openReleaseFile(folder, kVersionsFile);
  if (auto* p = problemOf(opened)) return *p;
  const ReleaseFile& file = std::get<ReleaseFile>(opened);
  auto text = readSmallFile(file, kVersionsFile, kMaxVersionsFileSize);
  if (auto* p = problemOf(text)) return *p;
  return checkVersionsText(std::get<std::string>(text));
}

bool hasChunkIndexes(const std::string& folder) {
  for (const quill::ComponentInfo& c : quill::kComponents) {
    // Only whether the index opens as a regular file counts here; its content is not read. One
    // failure makes the whole answer false.
    auto opened = openReleaseFile(folder, componentFileName(c) + quill::kChunkIndexSuffix);
    if (problemOf(opened)) return false;
  }
  return true;
}

ReleaseNumber releaseNumberOf(const std::vector<std::string>& signatureTexts) {
  ReleaseNumber out;
  std::vector<std::string> numbered;
  uint64_t first = 0;
  bool mixed = false;
  size_t i = 0;
  for (const std::string& text : signatureTexts) {
    // The texts must stand in the order of kComponents and be no more than its entries, since the
    // position alone tells whose signature each one is.
    const quill::ComponentInfo& c = quill::kComponents[i++];
    // The number is what stands before the first space, or the whole text when there is none; 0
    // means that no number was found.
    uint64_t n = quill::parseReleaseNumber(std::string_view(text).substr(0, text.find(' ')));
    if (n == 0) continue;
    numbered.push_back(std::string(c.name) + " " + std::to_string(n));
    if (first == 0) first = n;
    mixed = mixed || n != first;
  }
  if (numbered.empty()) return out;
  std::string list;
  for (const std::string& n : numbered) list += (list.empty() ? "" : ", ") + n;
  // Different numbers are reported before missing ones: 7, 8 and no others counts as mixed. Only
  // when every component gives the same number, say 7, is `release` set.
  if (mixed) {
    out.mixed = true;
    out.problem = "the signatures carry different release numbers (" + list +
                  "); sign the whole release again with one number";
  } else if (numbered.size() != quill::kComponents.size()) {
    out.problem =
        "only some signatures carry a release number (" + list + "); sign the whole release again";
  } else {
    out.release = first;
  }
  return out;
}

ReleaseNumber releaseNumberOf(const std::string& folder) {
  std::vector<std::string> texts;
  for (const quill::ComponentInfo& c : quill::kComponents) {
    std::string name = releaseFileName(c, kReleaseFileKinds[1]);
    auto opened = openReleaseFile(folder, name);
    // Stays empty when the signature is missing, unreadable or too large, and is pushed all the
    // same, so that later texts keep their places.
    std::string text;
    if (!problemOf(opened)) {
      auto read = readSmallFile(std::get<ReleaseFile>(opened), name, quill::kMaxSignatureFileSize);
      if (!problemOf(read)) text = std::get<std::string>(std::move(read));
    }
    texts.push_back(std::move(text));
  }
  return releaseNumberOf(texts);
}

std::string versionsAnswer(const ReleaseVersions& versions, bool chunkIndexes, uint64_t release,
                           const std::optional<ContentDigests>& sha256) {
  // Drops the closing brace so that members can follow, and the last line puts it back: {"a":"1"}
  // is cut to {"a":"1" and grows from there. The commas are right because checkVersionsText has
  // already written the component members.
  std::string answer = versions.answer.substr(0, versions.answer.size() - 1);
  if (chunkIndexes) {
    answer += ',' + nlohmann::json(quill::kChunksMember).dump() + ':' +
              std::to_string(quill::kChunkIndexVersion);
  }
  if (release != 0) {
    answer += ',' + nlohmann::json(quill::kReleaseMember).dump() + ':' + std::to_string(release);
  }
  if (sha256) {
    answer += ',' + nlohmann::json(quill::kSha256Member).dump() + ":{";
    for (size_t i = 0; i < quill::kComponents.size(); ++i) {
      // The digests must be in the order of kComponents, as each is paired with its key by
      // position alone.
      answer += std::string(i == 0 ? "" : ",") +
                nlohmann::json(quill::kComponents[i].jsonKey).dump() + ':' +
                nlohmann::json((*sha256)[i]).dump();
    }
    answer += '}';
  }
  return answer + '}';
}

ReleaseRead<Release> openRelease(const std::string& folder) {
  if (auto p = checkReleaseFolder(folder)) return *p;
  auto versions = readReleaseVersions(folder);
  if (auto* p = problemOf(versions)) return *p;
  Release release;
  release.versions = std::move(std::get<ReleaseVersions>(versions));
  for (const quill::ComponentInfo& c : quill::kComponents) {
    for (const FileKindInfo& k : kReleaseFileKinds) {
      std::string name = releaseFileName(c, k);
      auto opened = openReleaseFile(folder, name);
      if (auto* p = problemOf(opened)) {
        // Only absence excuses an optional file; one that is a symbolic link or cannot be read
        // still fails the release.
        if (!k.required && p->kind == Problem::Missing) continue;
        return *p;
      }
      release.files.push_back({name, &c, k.kind, std::move(std::get<ReleaseFile>(opened))});
    }
  }
  return release;
}

std::string quotedText(std::string_view text) {
  // Line breaks come out escaped, so a quoted name stays on one line of a message. With `replace`,
  // malformed UTF-8 becomes U+FFFD, where the default handler would throw.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quilldist
