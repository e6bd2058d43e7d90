// quillmere-sign: the game maker's side of signed releases.
//
//   quillmere-sign keygen --out DIR
//   quillmere-sign sign   --key private.pem --release DIR --number N
//   quillmere-sign verify --key public.pem  --release DIR
//
// Exit status: 0 done (verify: all six hold), 1 failed (verify: any does not), 2 wrong usage.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sign_core.h"

namespace {

using namespace quill;
using namespace quill::signing;

// Printed on standard error after a usage problem, and on standard output when help is asked for.
constexpr const char* kUsage =
    "usage:\n"
    "  quillmere-sign keygen --out DIR\n"
    "      makes a new release key pair: DIR/private.pem (mode 0600; keep it offline) and\n"
    "      DIR/public.pem (build the updater with -DQUILLMERE_RELEASE_PUBLIC_KEY=DIR/public.pem)\n"
    "  quillmere-sign sign --key private.pem --release DIR --number N [--quiet]\n"
    "      signs the six <name>.exe of a release folder with the version texts of its\n"
    "      versions.json and the release number N, writing the six <name>.exe.sig; N is a\n"
    "      whole number from 1 to 9007199254740991, higher than every earlier release's\n"
    "      (verify on the last release published prints its number); shows its progress on\n"
    "      standard error, and with --quiet prints nothing on success\n"
    "  quillmere-sign verify --key public.pem --release DIR\n"
    "      checks the six signatures of a release folder, one line per component, and prints\n"
    "      the release number they carry\n";

// Hands back the exit status, so a caller can report and leave with one return statement.
int usage(const std::string& problem) {
  std::fprintf(stderr, "quillmere-sign: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

// Leaves the usage text out: the command line was understood and the work itself failed.
int fail(const std::string& problem) {
  std::fprintf(stderr, "quillmere-sign: %s\n", problem.c_str());
  return 1;
}

// "--name value" pairs, each of the expected names exactly once.
bool readOptions(const std::vector<std::string>& args, const std::vector<std::string>& names,
                 std::map<std::string, std::string>& values, std::string& problem) {
  // Names sit at even positions and values at odd ones, so a value is taken as it stands even if
  // it looks like an option: "--key --release" gives --key the value "--release".
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    bool known = false;
    for (const std::string& n : names) known = known || n == name;
    if (!known) {
      problem = "unknown option " + quoted(name);
      return false;
    }
    // Must come before args[i + 1] is read: with an odd number of arguments the last name has
    // nothing after it.
    if (i + 1 >= args.size()) {
      problem = name + " needs a value";
      return false;
    }
    // emplace keeps the first value and reports false when the name is already in the map.
    if (!values.emplace(name, args[i + 1]).second) {
      problem = name + " given twice";
      return false;
    }
  }
  // After this loop every expected name is in values, which is what lets the commands call
  // options.at() without an exception.
  for (const std::string& n : names) {
    if (!values.count(n)) {
      problem = "missing " + n;
      return false;
    }
  }
  return true;
}

// Relies on makeKeyPair returning the private key's path first and the public key's second.
int keygen(const std::map<std::string, std::string>& options) {
  Result<std::vector<std::string>> made = makeKeyPair(options.at("--out"));
  if (!made.ok()) return fail(*made.error);
  std::printf(
      "wrote %s: the private key. Keep it offline (not in the repository, not on a build "
      "or distribution machine), with a backup: releases cannot be signed without it.\n",
      made.value[0].c_str());
  std::printf(
      "wrote %s: the public key. Build the updater with "
      "-DQUILLMERE_RELEASE_PUBLIC_KEY=%s\n",
      made.value[1].c_str(), made.value[1].c_str());
  return 0;
}

int sign(const std::map<std::string, std::string>& options, bool quiet) {
  // Checked first: a pass phrase asked for nothing would be a waste.
  const uint64_t release = parseReleaseNumber(options.at("--number"));
  // Zero is how parseReleaseNumber reports unusable text, so it can't be a release number. This
  // counts as wrong usage, not as a failed signing.
  if (release == 0) {
    return usage("--number " + quoted(options.at("--number")) +
                 " is not a whole number from 1 to " + std::to_string(kMaxReleaseNumber) +
                 " in plain digits");
  }
  const std::string& keyPath = options.at("--key");
  Result<PrivateKey> key = PrivateKey::load(keyPath);
  if (!key.ok()) return fail(*key.error);
  struct stat st {};
  // The mask picks the group and other permission bits: 0600 gives 0 and stays silent, 0640 gives
  // 040 and warns. It is only a warning, shown even with --quiet, and signing goes on; if stat
  // fails the check is skipped.
  if (::stat(keyPath.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) {
    std::fprintf(stderr,
                 "quillmere-sign: warning: %s can be read by others than its owner (mode %03o)\n",
                 keyPath.c_str(), static_cast<unsigned>(st.st_mode & 0777));
  }
  quilldist::FileProgress progress(stderr, quilldist::FileProgress::modeFor(stderr, quiet));
  Result<std::vector<ComponentLine>> lines =
      signReleaseFolder(key.value, options.at("--release"), release, ::rename, &progress);
  // Called on success and failure alike, before the error or the result lines are printed.
  progress.finish();
  if (!lines.ok()) return fail(*lines.error);
  // Comes after the failure check, so --quiet silences the results but not an error.
  if (quiet) return 0;
  for (const ComponentLine& line : lines.value) {
    std::printf("signed %s %s %s\n", line.name.c_str(), quoted(line.version).c_str(),
                line.detail.c_str());
  }
  std::printf("release %llu\n", static_cast<unsigned long long>(release));
  return 0;
}

// A key or folder that can't be used ends the command with one error on standard error; a
// component that fails gets its own line on standard output, and the remaining ones are still
// listed.
int verify(const std::map<std::string, std::string>& options) {
  Result<ReleaseKey> key = loadPublicKey(options.at("--key"));
  if (!key.ok()) return fail(*key.error);
  Result<std::vector<ComponentLine>> lines =
      verifyReleaseFolder(key.value, options.at("--release"));
  if (!lines.ok()) return fail(*lines.error);
  bool allOk = true;
  uint64_t release = 0;
  // Components may disagree: with numbers 7 and 8 among them, 8 is printed, and
  // verifyReleaseFolder has already marked those with 7 as failed.
  for (const ComponentLine& line : lines.value) release = std::max(release, line.release);
  for (const ComponentLine& line : lines.value) {
    if (line.ok) {
      std::printf("ok %s %s\n", line.name.c_str(), quoted(line.version).c_str());
    } else {
      allOk = false;
      std::printf("FAILED %s %s: %s\n", line.name.c_str(), quoted(line.version).c_str(),
                  line.detail.c_str());
    }
  }
  // Still 0 when no component carried a number, and then there is no release to name.
  if (release != 0) std::printf("release %llu\n", static_cast<unsigned long long>(release));
  return allOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help is recognised only as the sole argument; after a command, "--help" is refused as an
  // unknown option.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.empty()) return usage("no command");
  std::string command = args[0];
  // With the command gone, the option names start at index 0, as readOptions expects.
  args.erase(args.begin());
  std::map<std::string, std::string> options;
  std::string problem;
  int status = 2;
  if (command == "keygen") {
    status = readOptions(args, {"--out"}, options, problem) ? keygen(options) : usage(problem);
  } else if (command == "sign") {
    // The one option without a value, in the place of any option's name.
    bool quiet = false;
    // Steps over name and value together, so "--quiet" standing as a value, as in "--key --quiet",
    // is left alone. Repeating the flag is harmless.
    for (size_t i = 0; i < args.size();) {
      if (args[i] == "--quiet") {
        quiet = true;
        // The index stays put, because the erase moves the next argument into this place.
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        i += 2;
      }
    }
    // readOptions runs before either branch is chosen, so problem is filled by the time usage
    // reads it.
    status = readOptions(args, {"--key", "--release", "--number"}, options, problem)
                 ? sign(options, quiet)
                 : usage(problem);
  } else if (command == "verify") {
    status = readOptions(args, {"--key", "--release"}, options, problem) ? verify(options)
                                                                         : usage(problem);
  } else {
    status = usage("unknown command " + quoted(command));
  }
  std::fflush(stdout);
  return status;
}
