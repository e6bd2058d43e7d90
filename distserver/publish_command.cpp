/*
 * Turns the arguments of the publish command into a PublishOptions, runs publish() with them and
 * reports the outcome. parsePublishOptions stops at the first bad argument; rules that span
 * several options wait until all are read, so options may come in any order. runPublish returns 0
 * for success or help, 2 for a command line it cannot use and 1 for a failed publish. Errors,
 * warnings and progress go to standard error, the summary to standard output.
 */
#include "publish_command.h"

#include <algorithm>
#include <cstdio>

namespace quilldist {

namespace {

// An empty string is refused too, which keeps "--keep=" from reaching std::stoi.
bool onlyChars(const std::string& s, const char* allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string::npos;
}

}  // namespace

quill::Result<PublishOptions> parsePublishOptions(const std::vector<std::string>& args) {
  using R = quill::Result<PublishOptions>;
  PublishOptions o;
  for (size_t i = 2; i < args.size(); ++i) {
    std::string name = args[i];
    if (name == "--help" || name == "-h") return R::failure("help");
    if (name == "--reload") {
      o.reload = true;
      continue;
    }
    if (name == "--plain-http") {
      o.site.tls = false;
      continue;
    }
    if (name == "--no-http2") {
      o.site.http2 = false;
      continue;
    }
    if (name == "--quiet") {
      o.quiet = true;
      continue;
    }
    std::string value;
    bool hasValue = false;
    // Splits "--keep=5" at the first '=', so a value may itself contain one. Switches were
    // compared whole above, so "--quiet=1" arrives here and is refused as the unknown option
    // "--quiet".
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    static const char* const known[] = {
        "--release", "--out",          "--cert",      "--key",
        "--listen",  "--server-name",  "--keep",      "--max-per-client",
        "--nginx",   "--nginx-prefix", "--nginx-conf"};
    // The name is checked before a value is taken, so a mistyped option is reported as unknown,
    // not as lacking a value.
    if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return name == k; }))
      return R::failure("unknown option " + name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return R::failure(name + " needs a value");
      value = args[++i];
    }
    // At most six digits are accepted, so std::stoi neither throws nor overflows and the largest
    // count is 999999. `out` changes only on success: for --keep, "1" leaves it alone and "007"
    // sets 7.
    auto count = [&](int low, int& out) {
      if (!onlyChars(value, "0123456789") || value.size() > 6 || std::stoi(value) < low) {
        return false;
      }
      out = std::stoi(value);
      return true;
    };
    if (name == "--release") {
      o.release = value;
    } else if (name == "--out") {
      o.out = value;
    } else if (name == "--cert") {
      o.site.cert = value;
    } else if (name == "--key") {
      o.site.key = value;
    } else if (name == "--listen") {
      if (auto ok = checkListen(value); !ok.ok()) return R::failure(*ok.error);
      o.site.listen = value;
    } else if (name == "--server-name") {
      if (!onlyChars(value, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_*")) {
        return R::failure("bad --server-name " + value);
      }
      o.site.serverName = value;
    } else if (name == "--keep") {
      if (!count(2, o.keep)) return R::failure("bad --keep " + value + " (at least 2)");
    } else if (name == "--max-per-client") {
      if (!count(1, o.site.maxPerClient)) return R::failure("bad --max-per-client " + value);
    } else if (name == "--nginx") {
      o.nginx.program = value;
    } else if (name == "--nginx-prefix") {
      // Appended rather than assigned: the pairs keep the order of the command line, and a
      // repeated option adds a second pair.
      o.nginx.args.insert(o.nginx.args.end(), {"-p", value});
    } else if (name == "--nginx-conf") {
      o.nginx.args.insert(o.nginx.args.end(), {"-c", value});
    }
  }
  // An empty value counts as not given, so "--release=" ends here too.
  if (o.release.empty()) return R::failure("--release is required");
  if (o.out.empty()) return R::failure("--out is required");
  if (!o.site.tls) {
    // A certificate given with it would be a site that the game maker believes encrypted.
    if (!o.site.cert.empty() || !o.site.key.empty()) {
      return R::failure("--plain-http takes no --cert or --key");
    }
    return R::success(std::move(o));
  }
  if (o.site.cert.empty()) return R::failure("--cert is required");
  if (o.site.key.empty()) return R::failure("--key is required");
  return R::success(std::move(o));
}

int runPublish(const std::vector<std::string>& args) {
  auto options = parsePublishOptions(args);
  if (!options.ok()) {
    if (*options.error == "help") {
      std::fputs(kPublishUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "quillmere-dist publish: %s\n%s", options.error->c_str(), kPublishUsage);
    return 2;
  }
  FileProgress progress(stderr, FileProgress::modeFor(stderr, options.value.quiet));
  auto done = publish(options.value, &progress);
  // Progress and messages share standard error, so progress is finished before either outcome is
  // printed.
  progress.finish();
  if (!done.ok()) {
    std::fprintf(stderr, "quillmere-dist publish: %s\n", done.error->c_str());
    return 1;
  }
  const Published& p = done.value;
  for (const auto& w : p.warnings)
    std::fprintf(stderr, "quillmere-dist publish: warning: %s\n", w.c_str());
  // Placed after the warnings, so that --quiet does not hide them.
  if (options.value.quiet) return 0;
  std::printf("published release %s (%zu files) in %s\n", p.releaseId.c_str(), p.files.size(),
              p.releaseDir.c_str());
  for (const auto& r : p.removed) std::printf("removed old release %s\n", r.c_str());
  if (options.value.reload) {
    std::printf("nginx reloaded: it now serves release %s\n", p.releaseId.c_str());
  } else {
    std::printf(
        "nginx configuration: %s (include it in nginx's http block); nginx serves the new "
        "release after: nginx -t && nginx -s reload\n",
        p.config.c_str());
  }
  return 0;
}

}  // namespace quilldist
