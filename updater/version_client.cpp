/*
 * Asks the distribution server for the latest component versions and passes the answer on as one
 * message. The request is marshalled to JSON and posted, and the body is collected in memory and
 * decoded by parseVersions. Decoding is event-driven: VersionsReader tracks the nesting depth and
 * the field that the last key selected, and fills the record as values arrive. Errors travel up as
 * Result texts until getRespVersionsFrom logs them and sends an empty message instead of a record.
 */
#include "version_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>

#include "config.h"
#include "log.h"
#include "state.h"

namespace quill {

// ordered_json keeps the order of insertion, while plain json would sort the keys and put "G"
// before "Os". dump throws on text that is not valid UTF-8, hence the catch.
Result<std::string> marshalRequestVersions(const RequestVersions& request) {
  try {
    nlohmann::ordered_json body;
    body["Os"] = request.Os;
    body["G"] = request.Game;
    return Result<std::string>::success(body.dump());
  } catch (const std::exception&) {
    return Result<std::string>::failure("failed to marshal request version");
  }
}

namespace {

// The sizes are compared first because std::equal takes the length from a alone and would read
// past a shorter b. The casts matter too: tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads the answer as the parser meets it, so that members count in document order (a whole-tree
// parse would merge duplicate keys before we could see which came last).
class VersionsReader {
 public:
  using json = nlohmann::json;

  RespQuillmereVersions record;
  // Holds the first failure. Once it is set, the record may be half filled and must not be used.
  std::optional<std::string> error;

  // A null does not erase an earlier duplicate: after "1.0" and then null for the same key, the
  // field still holds "1.0".
  bool null() {
    if (depth_ == 1) field_ = nullptr;  // leaves the field as it is
    return true;                        // at the top: six empty texts
  }
  bool boolean(bool) { return scalar("a boolean"); }
  bool number_integer(json::number_integer_t) { return scalar("a number"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("a number"); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("a number"); }
  bool binary(json::binary_t&) { return scalar("binary data"); }
  // With duplicate keys the last string wins, also when they differ only in case, since both lead
  // to the same field. A string at the top level is an error, and one under an unknown key or
  // deeper down is ignored.
  bool string(json::string_t& value) {
    if (depth_ == 1 && field_ != nullptr) {
      *field_ = value;
      field_ = nullptr;
      return true;
    }
    return scalar("a string");
  }

  // The element count that the parser offers is not used. A top-level array is refused, so depth 1
  // always means directly inside the outer object.
  bool start_object(std::size_t) { return startContainer("an object", true); }
  bool start_array(std::size_t) { return startContainer("an array", false); }
  bool end_object() { return endContainer(); }
  bool end_array() { return endContainer(); }

  // Keys deeper down are passed over, so in {"x":{"k":"9"}} the inner "k" fills nothing even if it
  // is a component's key.
  bool key(json::string_t& name) {
    if (depth_ == 1) {
      field_ = fieldFor(name);
      key_ = name;
    }
    return true;
  }

  // Returning false makes sax_parse report failure, and the parser's message becomes the error
  // text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

 private:
  // Exact matches are tried over all components before any loose one, so a key spelled exactly
  // cannot be taken by an earlier component that matches only without regard to case. The pointer
  // leads into this reader's own record, so the reader must stay where it is during the parse.
  std::string* fieldFor(std::string_view name) {
    for (const ComponentInfo& c : kComponents) {
      if (name == c.jsonKey) return &(record.*c.field);
    }
    for (const ComponentInfo& c : kComponents) {
      if (equalsIgnoringCase(name, c.jsonKey)) return &(record.*c.field);
    }
    return nullptr;
  }

  // Returns false so that handlers can pass it straight on, which stops the parser.
  bool fail(std::string text) {
    if (!error) error = std::move(text);
    return false;
  }

  // A value that is not a container, nor a string for a known key, nor null.
  bool scalar(const char* kind) {
    if (depth_ == 0) {
      return fail(std::string("cannot decode ") + kind +
                  " as the version record, which must be an object or null");
    }
    // A wrong type under a known key fails the whole answer: a version sent as the number 1.2 is
    // not converted to text.
    if (depth_ == 1 && field_ != nullptr) return wrongKindForField(kind);
    return true;  // the value of an ignored member, or inside one
  }

  bool startContainer(const char* kind, bool isObject) {
    if (depth_ == 0 && !isObject) {
      return fail(std::string("cannot decode ") + kind +
                  " as the version record, which must be an object or null");
    }
    // An object or array under a known key is refused, so field_ is null whenever depth_ is 2 or
    // more, and nested values cannot reach the record.
    if (depth_ == 1 && field_ != nullptr) return wrongKindForField(kind);
    ++depth_;
    return true;
  }

  // The parser sends an end only for a start that was accepted, so depth_ does not fall below
  // zero.
  bool endContainer() {
    --depth_;
    return true;
  }

  bool wrongKindForField(const char* kind) {
    return fail(std::string("cannot decode ") + kind + " as the version of \"" + key_ +
                "\", which must be a string or null");
  }

  int depth_ = 0;                 // containers open around the current event
  std::string* field_ = nullptr;  // the field that the next value at depth 1 fills
  std::string key_;               // that member's key as written
};

}  // namespace

// Keys missing from the answer are no error: {} succeeds and leaves the record as it was
// constructed.
Result<RespQuillmereVersions> parseVersions(std::string_view body) {
  VersionsReader reader;
  try {
    // Strict by default, so text after the JSON value is a parse error, as is an empty body. The
    // record is then dropped even if it was already filled.
    bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader);
    if (!ok || reader.error) {
      return Result<RespQuillmereVersions>::failure(reader.error.value_or("invalid answer"));
    }
  } catch (const std::exception& e) {
    return Result<RespQuillmereVersions>::failure(e.what());
  }
  return Result<RespQuillmereVersions>::success(std::move(reader.record));
}

// A status other than 200 stops the request at the head. With 404, status becomes 404, the outcome
// is Stopped, the switch lets it through and the check below it builds the error.
Result<RespQuillmereVersions> getLatestVersionFrom(HttpsClient& client, const std::string& origin) {
  using R = Result<RespQuillmereVersions>;
  Result<std::string> request = marshalRequestVersions(RequestVersions{});
  if (!request.ok()) return R::failure(*request.error);

  int status = 0;
  std::string body;
  HttpsOutcome outcome = client.post(
      origin + "/versions", request.value, "application/json",
      [&](const HttpsHead& head) {
        status = head.status;
        return status == 200;  // any other answer fails on its code alone
      },
      [&](const char* data, size_t size) {
        body.append(data, size);
        return true;
      });
  switch (outcome.kind) {
    case HttpsOutcome::Kind::NoResponse:
      return R::failure("failed to get version. " + outcome.error);
    case HttpsOutcome::Kind::ReadError:
      return R::failure("failed to get verison, failed to read body. " + outcome.error);
    case HttpsOutcome::Kind::Stopped:
    case HttpsOutcome::Kind::Complete:
      break;
  }
  // Stopped and Complete both arrive here, and this test tells them apart, because the head
  // callback is the only one that can stop the request.
  if (status != 200) {
    return R::failure("failed to get verison, resp status incorrect, " + std::to_string(status));
  }
  return parseVersions(body);
}

Result<RespQuillmereVersions> getLatestVersion() {
  return getLatestVersionFrom(sharedClient(), config::kDistributionOrigin);
}

// Sends exactly one message on either path, so a receiver on versionsChan is not left waiting
// after a failure. The reason goes to the log only, as the empty message cannot carry it.
void getRespVersionsFrom(HttpsClient& client, const std::string& origin) {
  Result<RespQuillmereVersions> latest = getLatestVersionFrom(client, origin);
  if (!latest.ok()) {
    logln("Failed to get latest, error: ", *latest.error);
    versionsChan.send(std::nullopt);
    return;
  }
  versionsChan.send(std::move(latest.value));
}

// Takes no arguments, so it can serve directly as a task body.
void getRespVersions() {
  getRespVersionsFrom(sharedClient(), config::kDistributionOrigin);
}

}  // namespace quill
