#include "publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <variant>

#include "dist_server.h"

extern char** environ;

namespace quilldist {

namespace {

namespace fs = std::filesystem;

std::string errnoText(int err) {
  return std::strerror(err);
}

// One descriptor, closed once by its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A value that goes into the nginx configuration between double quotes: nginx would read '$' as
// a variable and a quote or backslash as the end or an escape, so such paths are refused rather
// than escaped.
quill::Result<quill::Unit> checkConfigValue(const std::string& what, const std::string& value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f || c == '$' || c == '"' || c == '\'' || c == '\\' || c == '{' ||
        c == '}' || c == ';') {
      return quill::Result<quill::Unit>::failure(
          what + " " + value + ": contains a character nginx's configuration cannot take as is");
    }
  }
  return quill::Result<quill::Unit>::success({});
}

bool onlyChars(const std::string& s, const char* allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string::npos;
}

bool syncPath(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

quill::Result<quill::Unit> makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return quill::Result<quill::Unit>::failure(path + ": " + errnoText(errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return quill::Result<quill::Unit>::failure(path + ": not a folder");
  }
  return quill::Result<quill::Unit>::success({});
}

// Copies a release file to a new file (created, never overwritten), readable by the nginx
// workers, flushed to disk, with the given modification time.
quill::Result<quill::Unit> copyFile(const ReleaseFile& from, const std::string& name,
                                    const std::string& to, time_t mtime) {
  using R = quill::Result<quill::Unit>;
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (out.get() < 0) return R::failure(to + ": " + errnoText(errno));
  ::fchmod(out.get(), 0644);  // whatever the umask
  std::vector<char> buffer(1 << 20);
  uint64_t done = 0;
  for (;;) {
    ssize_t n = ::pread(from.fd, buffer.data(), buffer.size(), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return R::failure(name + ": " + errnoText(errno));
    if (n == 0) break;
    for (ssize_t w = 0; w < n;) {
      ssize_t m = ::write(out.get(), buffer.data() + w, static_cast<size_t>(n - w));
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) return R::failure(to + ": " + errnoText(errno));
      w += m;
    }
    done += static_cast<uint64_t>(n);
  }
  if (done != from.size) return R::failure(name + ": changed while it was being copied");
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  if (::futimens(out.get(), times) != 0 || ::fsync(out.get()) != 0) {
    return R::failure(to + ": " + errnoText(errno));
  }
  return R::success({});
}

// Writes a file whole under a temporary name beside it, then renames it into place.
quill::Result<quill::Unit> replaceFile(const std::string& path, const std::string& content) {
  using R = quill::Result<quill::Unit>;
  std::string temp = path + ".tmp-XXXXXX";
  Fd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return R::failure(path + ": " + errnoText(errno));
  bool ok = ::fchmod(fd.get(), 0644) == 0;
  for (size_t w = 0; ok && w < content.size();) {
    ssize_t m = ::write(fd.get(), content.data() + w, content.size() - w);
    if (m < 0 && errno == EINTR) continue;
    ok = m > 0;
    if (ok) w += static_cast<size_t>(m);
  }
  ok = ok && ::fsync(fd.get()) == 0;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return R::failure(path + ": " + errnoText(err));
  }
  syncPath(fs::path(path).parent_path().string());
  return R::success({});
}

std::string readWhole(const std::string& path, bool& exists) {
  exists = false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  exists = true;
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Runs a program with its arguments, its output on ours; the exit status, or -1.
int runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Release folder names sort in publication order: UTC date and time, then a counter for
// several publications within one second.
std::string newReleaseId(const std::string& releases) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  for (int n = 1;; ++n) {
    char id[64];
    std::snprintf(id, sizeof id, "%s-%03d", stamp, n);
    struct stat st {};
    if (::lstat((releases + "/" + id).c_str(), &st) != 0 &&
        ::lstat((releases + "/.incoming-" + id).c_str(), &st) != 0) {
      return id;
    }
  }
}

std::vector<std::string> publishedReleases(const std::string& releases) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(releases, ec)) {
    std::string n = e.path().filename().string();
    if (!n.empty() && n[0] != '.' && e.is_directory()) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The latest modification time of the files of a published release, 0 when there is none.
time_t latestMtime(const std::string& releaseDir) {
  time_t latest = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(releaseDir, ec)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      latest = std::max(latest, st.st_mtime);
    }
  }
  return latest;
}

// Folders that nginx's workers (another user) must pass through: every folder from the root.
std::vector<std::string> closedFolders(const fs::path& path) {
  std::vector<std::string> closed;
  fs::path p;
  for (const auto& part : path) {
    p /= part;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0) {
      closed.push_back(p.string());
    }
  }
  return closed;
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
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    static const char* const known[] = {
        "--release", "--out",          "--cert",      "--key",
        "--listen",  "--server-name",  "--keep",      "--max-per-client",
        "--nginx",   "--nginx-prefix", "--nginx-conf"};
    if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return name == k; }))
      return R::failure("unknown option " + name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return R::failure(name + " needs a value");
      value = args[++i];
    }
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
      o.cert = value;
    } else if (name == "--key") {
      o.key = value;
    } else if (name == "--listen") {
      // [ADDRESS:]PORT, an IPv6 address in brackets.
      if (!onlyChars(value, "0123456789abcdefABCDEF.:[]") || value.back() == ':') {
        return R::failure("bad --listen " + value + " (expected [ADDRESS:]PORT)");
      }
      o.listen = value;
    } else if (name == "--server-name") {
      if (!onlyChars(value, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_*")) {
        return R::failure("bad --server-name " + value);
      }
      o.serverName = value;
    } else if (name == "--keep") {
      if (!count(2, o.keep)) return R::failure("bad --keep " + value + " (at least 2)");
    } else if (name == "--max-per-client") {
      if (!count(1, o.maxPerClient)) return R::failure("bad --max-per-client " + value);
    } else if (name == "--nginx") {
      o.nginx = value;
    } else if (name == "--nginx-prefix") {
      o.nginxArgs.insert(o.nginxArgs.end(), {"-p", value});
    } else if (name == "--nginx-conf") {
      o.nginxArgs.insert(o.nginxArgs.end(), {"-c", value});
    }
  }
  if (o.release.empty()) return R::failure("--release is required");
  if (o.out.empty()) return R::failure("--out is required");
  if (o.cert.empty()) return R::failure("--cert is required");
  if (o.key.empty()) return R::failure("--key is required");
  return R::success(std::move(o));
}

std::string nginxVersionsLiteral(const std::string& compactJson) {
  std::string out;
  for (char c : compactJson) {
    switch (c) {
      case '$':
        out += "\\\\u0024";
        break;
      case '\'':
        out += "\\\\u0027";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string nginxSiteConfig(const PublishOptions& o, const std::string& releaseDir,
                            const std::string& releaseId, const std::string& versionsJson) {
  std::string names;
  for (const char* n : kComponentNames) names += std::string(names.empty() ? "" : "|") + n;
  std::string c;
  c += "# nginx site of the Quillmere distribution server, release " + releaseId + ".\n";
  c +=
      "# Written by quillmere-dist publish, which replaces it at the next release: include it in\n";
  c += "# nginx's http block and do not edit it.\n";
  c += "#\n";
  c +=
      "# Only POST /versions and GET or HEAD of the six components (and their signatures) exist,\n";
  c += "# compared on the request line as sent, before nginx decodes or merges anything;\n";
  c += "# everything else is 404.\n";
  c += "map $request $quillmere_route {\n";
  c += "    default \"\";\n";
  c += "    \"~^POST /versions HTTP/1\\.[01]$\" versions;\n";
  c += "    \"~^(GET|HEAD) /distribution-windows/quillmere/(" + names +
       ")\\.exe(\\.sig)? HTTP/1\\.[01]$\" file;\n";
  c += "}\n";
  c += "limit_conn_zone $binary_remote_addr zone=quillmere_per_client:10m;\n";
  c += "\n";
  c += "server {\n";
  c += "    listen " + o.listen + " ssl;\n";
  c += "    server_name " + o.serverName + ";\n";
  c += "    ssl_certificate \"" + o.cert + "\";\n";
  c += "    ssl_certificate_key \"" + o.key + "\";\n";
  c += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  c += "    server_tokens off;\n";
  c += "\n";
  c += "    # What one client may hold: the TLS handshake and the request head within 10 s, 10 s\n";
  c += "    # idle between requests, a head of at most 8 KiB, a body of at most 4 KiB (the real "
       "one\n";
  c += "    # is 32 bytes), a download that takes nothing for 60 s is cut, and at most " +
       std::to_string(o.maxPerClient) + "\n";
  c += "    # requests at once from one address. Connections in all: worker_processes times\n";
  c += "    # worker_connections, in nginx.conf.\n";
  c += "    client_header_timeout 10s;\n";
  c += "    client_body_timeout 10s;\n";
  c += "    keepalive_timeout 10s;\n";
  c += "    send_timeout 60s;\n";
  c += "    client_header_buffer_size 1k;\n";
  c += "    large_client_header_buffers 4 8k;\n";
  c += "    client_max_body_size 4k;\n";
  c += "    limit_conn quillmere_per_client " + std::to_string(o.maxPerClient) + ";\n";
  c += "    limit_conn_status 503;\n";
  c += "    limit_conn_log_level warn;\n";
  c += "\n";
  c += "    if ($quillmere_route = \"\") {\n";
  c += "        return 404;\n";
  c += "    }\n";
  c += "\n";
  c += "    # nginx's static module refuses POST, so the record is part of the configuration: it\n";
  c += "    # switches with the files, in the same reload.\n";
  c += "    location = /versions {\n";
  c += "        default_type application/json;\n";
  c += "        return 200 '" + nginxVersionsLiteral(versionsJson) + "';\n";
  c += "    }\n";
  c += "\n";
  c += "    location /distribution-windows/quillmere/ {\n";
  c += "        root \"" + releaseDir + "\";\n";
  c += "        disable_symlinks on from=$document_root;\n";
  c += "        types { }\n";
  c += "        default_type application/octet-stream;\n";
  c += "        # The same name carries a new file in each release: a cache in front must ask "
       "again.\n";
  c += "        add_header Cache-Control no-cache;\n";
  c += "        # A symbolic link is refused (403) as if it were not there.\n";
  c += "        error_page 403 = @quillmere_not_found;\n";
  c += "    }\n";
  c += "\n";
  c += "    location @quillmere_not_found {\n";
  c += "        return 404;\n";
  c += "    }\n";
  c += "\n";
  c += "    location / {\n";
  c += "        return 404;\n";
  c += "    }\n";
  c += "}\n";
  return c;
}

quill::Result<Published> publish(const PublishOptions& given) {
  using R = quill::Result<Published>;
  PublishOptions o = given;
  Published done;
  std::error_code ec;

  // What nginx reads is named by absolute paths: it resolves relative ones against its own
  // prefix.
  o.out = fs::absolute(o.out, ec).lexically_normal().string();
  o.cert = fs::absolute(o.cert, ec).lexically_normal().string();
  o.key = fs::absolute(o.key, ec).lexically_normal().string();
  if (!o.out.empty() && o.out.size() > 1 && o.out.back() == '/') o.out.pop_back();
  for (auto [what, value] : {std::pair<std::string, std::string>{"site folder", o.out},
                             {"certificate", o.cert},
                             {"key", o.key}}) {
    if (auto ok = checkConfigValue(what, value); !ok.ok()) return R::failure(*ok.error);
  }
  for (const std::string& pem : {o.cert, o.key}) {
    Fd fd(::open(pem.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return R::failure(pem + ": " + errnoText(errno));
  }

  // The release: versions.json as quillmere-dist would serve it, the six components, and any of
  // their signatures; all regular files, none through a symbolic link.
  struct stat st {};
  if (::stat(o.release.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return R::failure("release folder " + o.release + ": not a folder");
  }
  auto versions = loadVersions(o.release);
  if (!versions.ok()) return R::failure(*versions.error);
  std::vector<std::pair<std::string, ReleaseFile>> files;
  for (const char* name : kComponentNames) {
    std::string exe = std::string(name) + ".exe";
    auto opened = openReleaseFile(o.release, exe);
    if (auto* e = std::get_if<ReleaseFileError>(&opened)) return R::failure(e->text);
    files.emplace_back(exe, std::move(std::get<ReleaseFile>(opened)));
    std::string sig = exe + kSignatureSuffix;
    auto signature = openReleaseFile(o.release, sig);
    if (auto* e = std::get_if<ReleaseFileError>(&signature)) {
      if (!e->absent || e->text.find("symbolic link") != std::string::npos) {
        return R::failure(e->text);
      }
      continue;
    }
    files.emplace_back(sig, std::move(std::get<ReleaseFile>(signature)));
  }

  // One publication at a time in a site.
  if (auto made = makeFolder(o.out); !made.ok()) return R::failure(*made.error);
  ::chmod(o.out.c_str(), 0755);
  Fd lock(::open((o.out + "/.publish.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return R::failure("site " + o.out + " is being published by another process");
  }
  std::string releases = o.out + "/" + kSiteReleasesFolder;
  if (auto made = makeFolder(releases); !made.ok()) return R::failure(*made.error);
  ::chmod(releases.c_str(), 0755);

  // Leftovers of a publication that was interrupted before its folder got its name.
  for (const auto& e : fs::directory_iterator(releases, ec)) {
    if (e.path().filename().string().rfind(".incoming-", 0) == 0) fs::remove_all(e.path(), ec);
  }

  // Each file of the new release is dated after every file of the previous one, so that a
  // validator (ETag, Last-Modified, both from the date and size) never matches across releases,
  // and a cache in front asking again gets the new file.
  std::vector<std::string> before = publishedReleases(releases);
  time_t mtime = std::time(nullptr);
  if (!before.empty()) mtime = std::max(mtime, latestMtime(releases + "/" + before.back()) + 1);

  done.releaseId = newReleaseId(releases);
  done.releaseDir = releases + "/" + done.releaseId;
  std::string incoming = releases + "/.incoming-" + done.releaseId;
  auto fail = [&](const std::string& why) {
    fs::remove_all(incoming, ec);
    return R::failure(why);
  };
  std::string downloads = incoming + "/distribution-windows/quillmere";
  for (const std::string& folder : {incoming, incoming + "/distribution-windows", downloads}) {
    if (auto made = makeFolder(folder); !made.ok()) return fail(*made.error);
    ::chmod(folder.c_str(), 0755);
  }
  for (const auto& [name, file] : files) {
    if (auto copied = copyFile(file, name, downloads + "/" + name, mtime); !copied.ok()) {
      return fail(*copied.error);
    }
    done.files.push_back(name);
  }
  // Kept for reference (nginx serves the record from its configuration).
  if (auto w = replaceFile(incoming + "/versions.json", versions.value + "\n"); !w.ok()) {
    return fail(*w.error);
  }
  syncPath(downloads);
  syncPath(incoming + "/distribution-windows");
  syncPath(incoming);
  if (::rename(incoming.c_str(), done.releaseDir.c_str()) != 0) {
    return fail(done.releaseDir + ": " + errnoText(errno));
  }
  syncPath(releases);

  // The switch: the new configuration renamed over the old one, then nginx's reload.
  done.config = o.out + "/" + kSiteConfigFile;
  bool hadConfig = false;
  std::string previous = readWhole(done.config, hadConfig);
  std::string config = nginxSiteConfig(o, done.releaseDir, done.releaseId, versions.value);
  if (auto w = replaceFile(done.config, config); !w.ok()) {
    fs::remove_all(done.releaseDir, ec);
    return R::failure(*w.error);
  }
  if (o.reload) {
    std::vector<std::string> test{o.nginx};
    test.insert(test.end(), o.nginxArgs.begin(), o.nginxArgs.end());
    std::vector<std::string> reload = test;
    test.push_back("-t");
    reload.insert(reload.end(), {"-s", "reload"});
    if (runProgram(test) != 0) {
      // Nothing was switched: put the previous configuration back and drop the new release.
      if (hadConfig) {
        replaceFile(done.config, previous);
      } else {
        ::unlink(done.config.c_str());
      }
      fs::remove_all(done.releaseDir, ec);
      return R::failure("nginx -t refused the configuration; the previous one is back in place");
    }
    if (runProgram(reload) != 0) {
      return R::failure("nginx -s reload failed; " + done.config +
                        " names the new release, which nginx serves from its next start or "
                        "reload");
    }
  }

  // Old releases go, but the previous ones stay: requests that nginx's old workers began before
  // the reload still open their files there.
  std::vector<std::string> all = publishedReleases(releases);
  size_t excess = all.size() > static_cast<size_t>(o.keep) ? all.size() - o.keep : 0;
  for (size_t i = 0; i < all.size() && excess > 0; ++i) {
    if (all[i] == done.releaseId) continue;
    fs::remove_all(releases + "/" + all[i], ec);
    done.removed.push_back(all[i]);
    --excess;
  }

  for (const std::string& folder : closedFolders(fs::path(o.out))) {
    done.warnings.push_back("folder " + folder +
                            " is closed to other users; nginx's workers (often www-data) "
                            "cannot read the release through it");
  }
  return R::success(std::move(done));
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
  auto done = publish(options.value);
  if (!done.ok()) {
    std::fprintf(stderr, "quillmere-dist publish: %s\n", done.error->c_str());
    return 1;
  }
  const Published& p = done.value;
  for (const auto& w : p.warnings)
    std::fprintf(stderr, "quillmere-dist publish: warning: %s\n", w.c_str());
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
