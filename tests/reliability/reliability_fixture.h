// Shared pieces of the reliability suite: its knobs from the environment,
// game trees of two releases with the check that a game folder holds
// nothing but whole files of one or the other, releases published with
// launcher-publish, child processes that can be killed hard, and update
// jobs run through a real controller task.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "controller_run.h"
#include "core/hashing.h"
#include "core/runtime.h"
#include "core/scoped_env.h"
#include "patch/download_fixture.h"
#include "patch/game_folder_lock.h"
#include "signing_key.h"
#include "support/temp_dir.h"
#include "update/controller.h"

extern char** environ;

namespace launcher::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- knobs --------------------------------------------------------------

inline uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return end != nullptr && *end == '\0' ? value : fallback;
}

// RELIABILITY_SEED: the seed of every random choice of the suite.
inline uint64_t suite_seed() { return env_number("RELIABILITY_SEED", 20261215); }

// RELIABILITY_LONG=1: the long runs (more kills, more faults, larger trees).
inline bool long_runs() { return env_number("RELIABILITY_LONG", 0) != 0; }

// One line of figures, on standard output whatever gtest prints.
template <class... Args>
void figures(fmt::format_string<Args...> format, Args&&... args) {
  std::printf("[figures] %s\n", fmt::format(format, std::forward<Args>(args)...).c_str());
  std::fflush(stdout);
}

// ---- game trees -----------------------------------------------------------

// A release of the game: relative path ("/"-separated) -> content.
using Tree = std::map<std::string, std::string>;
// Relative path -> SHA-256 (lower-case hex).
using Digests = std::map<std::string, std::string>;

inline void write_bytes(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  ASSERT_EQ(std::fclose(file), 0) << path;
  ASSERT_TRUE(written) << path;
}

inline void write_tree(const fs::path& folder, const Tree& tree) {
  for (const auto& [path, content] : tree) write_bytes(folder / path, content);
}

inline Digests digests_of(const Tree& tree) {
  Digests digests;
  for (const auto& [path, content] : tree) digests[path] = sha256_hex(content);
  return digests;
}

// Random bytes (incompressible) or text-like bytes that compress about
// three to one.
inline std::string random_bytes(std::mt19937_64& rng, std::size_t size, bool compressible = false) {
  std::string data(size, '\0');
  std::size_t i = 0;
  if (compressible) {
    static constexpr std::string_view kWords[] = {"texture ", "mesh ", "level ", "sound ", "0x7f3a ", "\n"};
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
    while (i < size) {
      const std::string_view w = kWords[word(rng)];
      for (std::size_t k = 0; k < w.size() && i < size; ++k) data[i++] = w[k];
      if (i < size && rng() % 4 == 0) data[i++] = static_cast<char>('a' + rng() % 26);
    }
    return data;
  }
  for (; i + 8 <= size; i += 8) {
    const uint64_t word = rng();
    std::memcpy(data.data() + i, &word, 8);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(rng());
  return data;
}

inline bool is_temporary_name(std::string_view name) {
  return name.ends_with(".download") || name.ends_with(".download.zst");
}

// The download temporaries under `game`, relative paths.
inline std::vector<std::string> temporaries_in(const fs::path& game) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(game, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file() && is_temporary_name(it->path().filename().string())) {
      found.push_back(it->path().lexically_relative(game).generic_string());
    }
  }
  return found;
}

// What a game folder holds, measured against the two releases.
struct TreeReport {
  // Present under a release's name, holding neither release's content.
  std::vector<std::string> wrong;
  // A name of one release gone although the other release does not have it
  // (the launcher never deletes a game file).
  std::vector<std::string> lost;
  // Still the old content where the new release differs.
  std::vector<std::string> old;
  // Download temporaries, relative paths.
  std::vector<std::string> temporaries;
  // Files that belong to neither release and are no temporaries.
  std::vector<std::string> strays;
  std::size_t new_files = 0;  // holding the new release's content
  std::size_t missing = 0;    // new release's files not there yet

  [[nodiscard]] bool sound() const { return wrong.empty() && lost.empty() && strays.empty(); }
  // Exactly the new release over what is left of the old one.
  [[nodiscard]] bool complete() const { return sound() && old.empty() && missing == 0 && temporaries.empty(); }
  [[nodiscard]] std::string describe() const {
    std::string text = fmt::format("{} new, {} old, {} missing", new_files, old.size(), missing);
    const auto list = [&](std::string_view what, const std::vector<std::string>& paths) {
      if (paths.empty()) return;
      text += fmt::format("; {} {}:", paths.size(), what);
      for (std::size_t i = 0; i < paths.size() && i < 8; ++i) text += " '" + paths[i] + "'";
    };
    if (old.size() <= 8) list("old", old);
    list("wrong", wrong);
    list("lost", lost);
    list("temporaries", temporaries);
    list("strays", strays);
    return text;
  }
};

// Hashes every file under `game` and sorts it: a file under a name of the
// new release must hold the new content, or the old content where the old
// release had that name; a name only the old release has must be intact.
inline TreeReport inspect_tree(const fs::path& game, const Digests& old_release, const Digests& new_release) {
  TreeReport report;
  std::set<std::string> seen;
  std::error_code error;
  for (fs::recursive_directory_iterator it(game, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file()) continue;
    const std::string relative = it->path().lexically_relative(game).generic_string();
    // The folder's lock file: every run keeps it there.
    if (relative == kGameFolderLockName) continue;
    if (is_temporary_name(relative)) {
      report.temporaries.push_back(relative);
      continue;
    }
    const auto in_new = new_release.find(relative);
    const auto in_old = old_release.find(relative);
    if (in_new == new_release.end() && in_old == old_release.end()) {
      report.strays.push_back(relative);
      continue;
    }
    seen.insert(relative);
    const auto digest = sha256_file(it->path());
    const std::string actual = digest ? *digest : std::string("unreadable");
    if (in_new != new_release.end() && actual == in_new->second) {
      ++report.new_files;
    } else if (in_old != old_release.end() && actual == in_old->second) {
      if (in_new != new_release.end()) report.old.push_back(relative);
    } else {
      report.wrong.push_back(relative);
    }
  }
  for (const auto& [path, digest] : new_release) {
    if (seen.contains(path)) continue;
    if (old_release.contains(path)) {
      report.lost.push_back(path);
    } else {
      ++report.missing;
    }
  }
  for (const auto& [path, digest] : old_release) {
    if (!seen.contains(path) && !new_release.contains(path)) report.lost.push_back(path);
  }
  return report;
}

// ---- child processes ------------------------------------------------------

// A child process with its output in files; killed hard when dropped.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
               const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      const std::string name(entry.substr(0, entry.find('=')));
      if (!env.contains(name)) environment.emplace_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<char*> argv;
    std::vector<std::string> arg_copy = args;
    for (std::string& arg : arg_copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(spawned);
      pid_ = -1;
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (running()) kill_hard();
  }

  [[nodiscard]] bool running() const { return pid_ > 0 && !status_; }

  // The exit code once the process has ended within `limit`; -1 when it
  // ended by a signal.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (reap(WNOHANG)) return code();
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // SIGKILL and wait.
  void kill_hard() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    reap(0);
  }

 private:
  bool reap(int flags) {
    if (pid_ <= 0) return true;
    if (status_) return true;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, flags);
    if (done != pid_) return false;
    status_ = status;
    return true;
  }
  [[nodiscard]] int code() const {
    if (!status_) return -1;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end (a hang of 10 minutes fails); its exit code and
// standard error.
struct ProgramRun {
  int exit_code = -1;
  std::string err;
};
inline ProgramRun run_program(const fs::path& scratch, const std::vector<std::string>& args) {
  const fs::path out = scratch / "program.out";
  const fs::path err = scratch / "program.err";
  ChildProcess child(args, out, err);
  ProgramRun run;
  run.exit_code = child.wait_for(std::chrono::minutes(10)).value_or(-1);
  run.err = read_file(err);
  return run;
}

// ---- releases -------------------------------------------------------------

// A signing key in a PEM file and its public half as the bundle holds it.
struct KeyFiles {
  fs::path pem;
  std::string public_hex;
};

inline KeyFiles make_key(const fs::path& pem) {
  auto key = publish::SigningKey::generate();
  EXPECT_TRUE(key) << key.error();
  if (!key) return {};
  auto saved = key->save(pem, true);
  EXPECT_TRUE(saved) << saved.error();
  return KeyFiles{pem, key->public_key_hex()};
}

// Publishes the game files under `game_dir` into `source_dir` with
// launcher-publish: copied, ".zst" forms for the `compress` globs, the
// manifest signed with `key`.
inline void publish_release(const fs::path& scratch, const fs::path& game_dir, const fs::path& source_dir,
                            const std::string& version, const KeyFiles& key,
                            const std::vector<std::string>& compress = {}) {
  std::vector<std::string> args = {PUBLISH_BINARY,  "manifest", game_dir.string(), source_dir.string(),
                                   "--version",     version,    "--key",           key.pem.string(),
                                   "--level",       "1",        "--quiet"};
  for (const std::string& glob : compress) {
    args.push_back("--compress");
    args.push_back(glob);
  }
  const ProgramRun run = run_program(scratch, args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

struct Scale {
  std::size_t small_files = 0;
  std::size_t large_files = 0;
  std::size_t large_size = 0;
};

struct Releases {
  Tree old_release;
  Tree new_release;
};

// Two releases of one game: many small files (changed, unchanged, new, and
// some the new release drops) and a few large ones, every large one changed;
// names with blanks and Cyrillic letters, an empty file.
inline Releases make_releases(uint64_t seed, const Scale& scale) {
  std::mt19937_64 rng(seed);
  Releases releases;
  const auto small_size = [&] { return static_cast<std::size_t>(rng() % (24 * 1024)); };
  for (std::size_t i = 0; i < scale.small_files; ++i) {
    const std::string folder = i % 97 == 0 ? std::string("data/Текстуры и звуки") : fmt::format("data/d{}", i % 23);
    const std::string path = folder + "/" + (i % 11 == 0 ? fmt::format("файл {}.bin", i) : fmt::format("f{}.bin", i));
    const std::string old_content = i == 7 ? std::string() : random_bytes(rng, small_size(), i % 3 == 0);
    const uint64_t roll = rng() % 100;
    if (roll < 10) {
      releases.new_release[path] = random_bytes(rng, small_size());  // new in this release
      continue;
    }
    releases.old_release[path] = old_content;
    if (roll < 60) {
      releases.new_release[path] = random_bytes(rng, small_size(), i % 2 == 0);
    } else if (roll < 90) {
      releases.new_release[path] = old_content;
    }  // else: the new release no longer has it; the installed copy stays
  }
  for (std::size_t k = 0; k < scale.large_files; ++k) {
    // ".dat" files get a ".zst" form (compressible content), ".pak" do not.
    const bool packed = k % 2 == 1;
    const std::string path = fmt::format("big/part{}.{}", k, packed ? "dat" : "pak");
    releases.old_release[path] = random_bytes(rng, scale.large_size, packed);
    releases.new_release[path] = random_bytes(rng, scale.large_size + k * 4099, packed);
  }
  return releases;
}

// The old release installed in a game folder and the new one published
// (signed, ".zst" forms for the "big/*.dat" files and those under
// "data/d1*") in a source folder: the update every test of the suite runs.
class ReleasePair {
 public:
  // Everything lives under `root`; the game folder too, unless named.
  ReleasePair(const fs::path& root, uint64_t seed, const Scale& scale, std::optional<fs::path> game_folder = {})
      : root_(root), game_(game_folder.value_or(root / "game")), releases_(make_releases(seed, scale)) {
    old_digests_ = digests_of(releases_.old_release);
    new_digests_ = digests_of(releases_.new_release);
    write_tree(root_ / "release", releases_.new_release);
    key_ = make_key(root_ / "key.pem");
    publish_release(root_, root_ / "release", source(), "2.0", key_, {"big/*.dat", "data/d1*"});
    install_old();
  }

  [[nodiscard]] fs::path source() const { return root_ / "source"; }
  [[nodiscard]] const fs::path& game() const { return game_; }
  [[nodiscard]] const KeyFiles& key() const { return key_; }
  [[nodiscard]] const Releases& releases() const { return releases_; }
  [[nodiscard]] uint64_t new_bytes() const {
    uint64_t total = 0;
    for (const auto& [path, content] : releases_.new_release) total += content.size();
    return total;
  }

  // The game folder holds the old release exactly, as the player had it.
  void install_old() const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(game(), ignored)) fs::remove_all(entry.path(), ignored);
    write_tree(game(), releases_.old_release);
  }

  [[nodiscard]] TreeReport inspect() const { return inspect_tree(game(), old_digests_, new_digests_); }
  // Whether the game folder still holds the old release and nothing else.
  [[nodiscard]] bool untouched() const { return inspect_tree(game(), {}, old_digests_).complete(); }

  // A job over this pair's game folder and key from `source`.
  [[nodiscard]] UpdateSetup setup(std::string source_address) const {
    UpdateSetup setup;
    setup.source = std::move(source_address);
    setup.game_folder = game().string();
    setup.public_key = key_.public_hex;
    return setup;
  }

 private:
  fs::path root_;
  fs::path game_;
  Releases releases_;
  Digests old_digests_;
  Digests new_digests_;
  KeyFiles key_;
};

// ---- jobs through a controller ----------------------------------------------

// Points the per-user files of the jobs this process runs (the file-state
// cache) at a folder of the test's own for as long as it lives.
class PerUserFolder {
 public:
  explicit PerUserFolder(const fs::path& folder) {
    env_.set("APPDATA", folder.string());
    env_.set("LOCALAPPDATA", folder.string());
  }

 private:
  ScopedEnv env_;
};


// Everything one job sent, its last event first among equals.
struct JobRun {
  std::vector<GuiEvent> events;
  std::optional<GuiEvent> last;

  [[nodiscard]] bool completed() const { return last && last->get_if<GuiEvent::PatchComplete>(); }
  // The error of UpdateFailed or MirrorFailed; empty otherwise.
  [[nodiscard]] std::string error() const {
    if (!last) return "(no final event)";
    if (const auto* failed = last->get_if<GuiEvent::UpdateFailed>()) return failed->error;
    if (const auto* mirror = last->get_if<GuiEvent::MirrorFailed>()) return mirror->error;
    return {};
  }
  [[nodiscard]] std::vector<std::string> journal() const {
    std::vector<std::string> lines;
    for (const GuiEvent& event : events) {
      if (const auto* line = event.get_if<GuiEvent::LogLine>()) lines.push_back(line->text);
    }
    return lines;
  }
  [[nodiscard]] std::size_t count_lines(std::string_view part) const {
    std::size_t n = 0;
    for (const std::string& line : journal()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // The number of files the download run set out to fetch; 0 without one.
  [[nodiscard]] int32_t files_total() const {
    for (const GuiEvent& event : events) {
      if (const auto* count = event.get_if<GuiEvent::FilesCount>(); count && count->done == 0) return count->total;
    }
    return 0;
  }
  [[nodiscard]] std::size_t patch_completes() const {
    std::size_t n = 0;
    for (const GuiEvent& event : events) n += event.get_if<GuiEvent::PatchComplete>() ? 1 : 0;
    return n;
  }
};

// One StartCheck through a fresh controller task over `setup`; waits for
// the event that ends the job (a hang of `limit` fails), then Exit.
inline JobRun run_job(const UpdateSetup& setup, bool full_scan = false,
                      std::chrono::seconds limit = std::chrono::seconds(600)) {
  ControllerParts parts = make_controller(setup);
  auto worker = spawn([start = std::move(parts.start)]() mutable {
    run_worker(std::move(start));
    return 0;
  });
  parts.commands.send(WorkerCommand::StartCheck{full_scan});
  JobRun run;
  const auto deadline = Clock::now() + limit;
  while (!run.last) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    auto event = parts.events.receive_for(left);
    if (!event) break;
    if (ends_job(*event)) run.last = *event;
    run.events.push_back(std::move(*event));
  }
  EXPECT_TRUE(run.last) << "the job did not end within " << limit.count() << " s";
  parts.commands.send(WorkerCommand::Exit{});
  EXPECT_TRUE(worker.wait_for(std::chrono::seconds(60))) << "the controller did not end";
  // Events sent after the final one (a second UpdateCancelled, say) too.
  while (auto event = parts.events.try_receive()) run.events.push_back(std::move(*event));
  return run;
}

// What a run of this test binary's disabled `inner` cases in a mount
// namespace of their own showed: the namespace ends with the process, and
// its mounts with it. `unavailable` tells why there was none (it needs
// CAP_SYS_ADMIN); `skipped` that the inner cases skipped themselves.
struct MountNamespaceRun {
  std::string unavailable;
  std::optional<int> code;
  std::string output;
  std::string error;
  [[nodiscard]] bool skipped() const { return code == 0 && output.find("[  SKIPPED ]") != std::string::npos; }
};

// Runs the cases `inner_suite`.* in a new mount namespace, with `root_variable`
// naming `dir` for them; their output goes to files in `dir`.
inline MountNamespaceRun run_in_mount_namespace(const fs::path& dir, const std::string& inner_suite,
                                                const char* root_variable) {
  MountNamespaceRun run;
  ChildProcess probe({"/usr/bin/unshare", "-m", "true"}, dir / "probe.out", dir / "probe.err");
  if (probe.wait_for(std::chrono::seconds(60)).value_or(-1) != 0) {
    run.unavailable = "no mount namespace (needs CAP_SYS_ADMIN): " + read_file(dir / "probe.err");
    return run;
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  ChildProcess inner({"/usr/bin/unshare", "-m", self.string(), "--gtest_also_run_disabled_tests",
                      "--gtest_filter=" + inner_suite + ".*"},
                     dir / "inner.out", dir / "inner.err", {{root_variable, dir.string()}});
  run.code = inner.wait_for(std::chrono::minutes(10));
  run.output = read_file(dir / "inner.out");
  run.error = read_file(dir / "inner.err");
  return run;
}

}  // namespace launcher::testing
