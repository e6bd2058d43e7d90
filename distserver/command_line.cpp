/*
 * Turns the argument list into Options, stopping at the first error. Each pass of the loop splits
 * off or fetches one option's value, and parseCount reads the numeric ones before their ranges are
 * checked. A repeated option overwrites its earlier value.
 */
#include "command_line.h"

namespace quilldist {

namespace {

// A decimal count, with a K, M or G suffix (powers of 1024) where allowed.
bool parseCount(const std::string& text, uint64_t& out, bool allowSuffix) {
  // std::stoull would skip leading spaces and accept a sign, turning "-1" into a huge number, so
  // the first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(text, &used, 10);
  } catch (...) {
    return false;
  }
  uint64_t unit = 1;
  // What follows the digits: for "64K", used is 2 and rest is "K".
  std::string rest = text.substr(used);
  if (allowSuffix && rest.size() == 1) {
    switch (rest[0]) {
      case 'k':
      case 'K':
        unit = 1024;
        break;
      case 'm':
      case 'M':
        unit = 1024 * 1024;
        break;
      case 'g':
      case 'G':
        unit = 1024ull * 1024 * 1024;
        break;
      default:
        return false;
    }
  } else if (!rest.empty()) {
    return false;
  }
  // Dividing first keeps the test itself from overflowing: with G the largest count is
  // 17179869183, and 17179869184G is refused.
  if (v > UINT64_MAX / unit) return false;
  out = v * unit;
  return true;
}

}  // namespace

quill::Result<Options> parseOptions(const std::vector<std::string>& args) {
  using R = quill::Result<Options>;
  Options o;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    if (name == "--help" || name == "-h") return R::failure("help");
    // "--rate=2M" splits at the first '=', so a value may itself contain one.
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    static const char* const known[] = {
        "--listen",        "--port", "--cert",    "--key",
        "--release",       "--rate", "--threads", "--max-connections",
        "--max-per-client"};
    bool isKnown = false;
    for (const char* k : known) isKnown = isKnown || name == k;
    // Tested before a value is fetched, so an unknown last option is reported as unknown, not as
    // lacking a value.
    if (!isKnown) return R::failure("unknown option " + name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return R::failure(name + " needs a value");
      // The next argument is taken whatever it looks like: in "--cert --key", "--key" becomes the
      // certificate path. The increment keeps it from being read as an option.
      value = args[++i];
    }
    uint64_t n = 0;
    if (name == "--listen") {
      if (value.empty()) return R::failure("--listen needs an address");
      o.listen = value;
    } else if (name == "--port") {
      if (!parseCount(value, n, false) || n > 65535) return R::failure("bad --port " + value);
      o.port = static_cast<int>(n);
    } else if (name == "--cert") {
      o.cert = value;
    } else if (name == "--key") {
      o.key = value;
    } else if (name == "--release") {
      o.release = value;
    } else if (name == "--rate") {
      if (!parseCount(value, n, true)) return R::failure("bad --rate " + value);
      o.rate = n;
    } else if (name == "--threads") {
      // An explicit 0 is refused; the automatic thread count comes only from leaving the option
      // out.
      if (!parseCount(value, n, false) || n < 1 || n > 256) {
        return R::failure("bad --threads " + value);
      }
      o.threads = static_cast<int>(n);
    } else if (name == "--max-connections") {
      if (!parseCount(value, n, false) || n < 1 || n > 1000000) {
        return R::failure("bad --max-connections " + value);
      }
      o.maxConnections = static_cast<int>(n);
    } else if (name == "--max-per-client") {
      if (!parseCount(value, n, false) || n < 1 || n > 1000000) {
        return R::failure("bad --max-per-client " + value);
      }
      o.maxPerClient = static_cast<int>(n);
    }
  }
  // Checked after the loop, so options may come in any order; "--cert=" with nothing behind it
  // counts as missing too.
  if (o.cert.empty()) return R::failure("--cert is required");
  if (o.key.empty()) return R::failure("--key is required");
  if (o.release.empty()) return R::failure("--release is required");
  return R::success(std::move(o));
}

}  // namespace quilldist
