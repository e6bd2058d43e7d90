// Launches programs with the start-up probe preloaded, several times each and in turn, and prints
// the median time of each start-up step and of the whole: launch to the first presented frame.
//
// usage: startup_bench RUNS PROBE.so WORKDIR LABEL=PROGRAM...
// The first program is the yardstick; each other one is also given as a multiple of it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

int64_t now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

using Events = std::map<std::string, int64_t>;

// One launch; the events noted by the probe, or none when the program did not present a frame.
std::optional<Events> launchOnce(const std::string& program, const std::string& probe,
                                 const std::string& outFile) {
  std::remove(outFile.c_str());
  std::vector<std::string> env;
  std::string preload = "LD_PRELOAD=" + probe;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("LD_PRELOAD=", 0) == 0) {
      preload += ":" + v.substr(11);
      continue;
    }
    if (v.rfind("QUILLMERE_PROBE_", 0) == 0) continue;
    env.push_back(v);
  }
  env.push_back(preload);
  env.push_back("QUILLMERE_PROBE_OUT=" + outFile);
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  std::string t0Var;
  envp.push_back(nullptr);  // T0 goes here, filled at the last moment
  envp.push_back(nullptr);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (outFile + ".stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  t0Var = "QUILLMERE_PROBE_T0=" + std::to_string(now());
  envp[envp.size() - 2] = t0Var.data();
  int rc = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "startup_bench: cannot start %s\n", program.c_str());
    return std::nullopt;
  }
  // A program that never presents would hang the bench: 60 s is far beyond any start-up.
  int status = 0;
  int64_t deadline = now() + 60'000'000'000;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      std::fprintf(stderr, "startup_bench: %s presented no frame within 60 s\n", program.c_str());
      return std::nullopt;
    }
    usleep(2000);
  }
  std::ifstream in(outFile);
  Events events;
  std::string name;
  int64_t ns;
  while (in >> name >> ns) events[name] = ns;
  if (!events.count("present_end")) {
    std::fprintf(stderr, "startup_bench: %s ended without presenting a frame (see %s.stderr)\n",
                 program.c_str(), outFile.c_str());
    return std::nullopt;
  }
  return events;
}

struct Step {
  const char* label;
  const char* from;  // event names; from may list alternatives separated by '|', the latest wins
  const char* to;
};

const Step kSteps[] = {
    {"exec and shared libraries", "", "loaded"},
    {"until SDL_Init", "loaded", "init_begin"},
    {"SDL_Init", "init_begin", "init_end"},
    {"SDL_GetDisplayBounds", "bounds_begin", "bounds_end"},
    {"TTF_Init", "ttf_begin", "ttf_end"},
    {"SDL_CreateWindow", "window_begin", "window_end"},
    {"SDL_CreateRenderer", "renderer_begin", "renderer_end"},
    {"font set (398 sizes)", "fonts_begin", "fonts_end"},
    {"until the first frame starts", "renderer_end|fonts_end", "clear_begin"},
    {"first frame (clear to present)", "clear_begin", "present_end"},
    {"total: launch to first frame", "", "present_end"},
};

std::optional<int64_t> stepTime(const Events& e, const Step& s) {
  auto to = e.find(s.to);
  if (to == e.end()) return std::nullopt;
  int64_t from = 0;
  std::string spec = s.from;
  if (!spec.empty()) {
    bool any = false;
    std::stringstream alternatives(spec);
    std::string name;
    while (std::getline(alternatives, name, '|')) {
      auto it = e.find(name);
      if (it != e.end()) {
        from = any ? std::max(from, it->second) : it->second;
        any = true;
      }
    }
    if (!any) return std::nullopt;
  }
  return to->second - from;
}

double median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? static_cast<double>(v[n / 2]) : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: startup_bench RUNS PROBE.so WORKDIR LABEL=PROGRAM...\n");
    return 2;
  }
  int runs = std::atoi(argv[1]);
  std::string probe = argv[2];
  if (chdir(argv[3]) != 0) {
    std::perror(argv[3]);
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> programs;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "startup_bench: expected LABEL=PROGRAM, got %s\n", argv[i]);
      return 2;
    }
    programs.emplace_back(a.substr(0, eq), a.substr(eq + 1));
  }
  std::string outFile = "/tmp/quillmere-startup-probe." + std::to_string(getpid());

  // Once each, unmeasured, so that every measured launch finds the files in the page cache.
  for (auto& [label, program] : programs) launchOnce(program, probe, outFile);

  std::vector<std::vector<Events>> results(programs.size());
  for (int r = 0; r < runs; ++r) {
    for (size_t p = 0; p < programs.size(); ++p) {
      auto events = launchOnce(programs[p].second, probe, outFile);
      if (!events) return 1;
      results[p].push_back(*events);
      usleep(100'000);
    }
  }
  std::remove(outFile.c_str());
  std::remove((outFile + ".stderr").c_str());

  std::printf("| step (median of %d launches, ms) |", runs);
  for (auto& [label, program] : programs) std::printf(" %s |", label.c_str());
  std::printf("\n|---|");
  for (size_t p = 0; p < programs.size(); ++p) std::printf("---:|");
  std::printf("\n");
  std::vector<double> totals;
  for (const Step& s : kSteps) {
    std::printf("| %s |", s.label);
    for (size_t p = 0; p < programs.size(); ++p) {
      std::vector<int64_t> v;
      for (auto& e : results[p]) {
        if (auto t = stepTime(e, s)) v.push_back(*t);
      }
      if (v.empty()) {
        std::printf(" - |");
      } else {
        double m = median(v) / 1e6;
        std::printf(" %.1f |", m);
        if (std::string(s.to) == "present_end" && std::string(s.from).empty()) totals.push_back(m);
      }
    }
    std::printf("\n");
  }
  for (size_t p = 1; p < totals.size(); ++p) {
    std::printf("\n%s / %s, launch to first frame: %.2f\n", programs[p].first.c_str(),
                programs[0].first.c_str(), totals[p] / totals[0]);
  }
  // One line per program for scripts: label, median total in ms, and min and max.
  for (size_t p = 0; p < programs.size(); ++p) {
    std::vector<int64_t> v;
    for (auto& e : results[p]) v.push_back(e.at("present_end"));
    std::sort(v.begin(), v.end());
    std::printf("TOTAL %s %.1f %.1f %.1f\n", programs[p].first.c_str(), median(v) / 1e6,
                v.front() / 1e6, v.back() / 1e6);
  }
  return 0;
}
