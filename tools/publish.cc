// launcher-publish: makes and checks update sources for the launcher (keys,
// the signed manifest with ".zst" forms, the launcher-build descriptor).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/file_io.h"
#include "file_util.h"
#include "manifest_writer.h"
#include "platform/process_signals.h"
#include "signing_key.h"
#include "source_check.h"
#include "update/launcher_update_check.h"
#include "updater_descriptor.h"

namespace launcher::publish {
namespace {

namespace fs = std::filesystem;

// Help text printed by run: to standard output for --help, -h or help, and to standard error when
// no command is given. The raw string starts right after its delimiter, so the text begins with
// "usage:".
constexpr std::string_view kUsage = R"(usage: launcher-publish COMMAND ...

  keygen KEY.pem [--force] [--public FILE]
      Makes an Ed25519 signing key: the private key as PEM (mode 0600) and
      the public key as 64 hex digits on standard output (and in FILE with
      --public), the value of the bundle's manifest_public_key. Existing
      files are kept unless --force; KEY.pem and FILE may not be one file.
  pubkey KEY.pem
      Prints the public key of KEY.pem.
  manifest GAME_DIR SOURCE_DIR --version TEXT [--key KEY.pem] [--base-url URL]
           [--mandatory] [--compress GLOB]... [--exclude GLOB]...
           [--url PATH=URL]... [--level N] [--threads N] [--quiet]
      Copies every file of GAME_DIR into SOURCE_DIR/game/, writes PATH.zst
      beside each file whose relative path matches a --compress pattern and
      writes SOURCE_DIR/game/manifest.json; with --key also manifest.sig.
      Patterns match the "/"-separated relative path; "*" also crosses "/".
  sign KEY.pem MANIFEST.json
      Writes manifest.sig beside MANIFEST.json: base64 of the Ed25519
      signature over the file's exact bytes, when the launcher reads them as
      a manifest.
  compress FILE [--out FILE.zst] [--level N] [--threads N]
      Writes the zstd form of FILE (FILE.zst unless --out).
  updater SOURCE_DIR --version TEXT --exe FILE [--url URL]
          [--changelog TEXT | --changelog-file FILE] [--source-base-url URL]
      Offers a launcher build: copies FILE to SOURCE_DIR/updater/Launcher.exe
      (or to the relative --url) and writes SOURCE_DIR/updater/version.json.
      An http://, https:// or file:// --url is written as it is, not copied.
  verify SOURCE_DIR [--public-key HEX | --key KEY.pem] [--installed GAME_DIR]
      Reads the source as the launcher does and checks the signature, every
      file's size and SHA-256 and every .zst form. With --installed, checks
      GAME_DIR instead: a game folder installed from the source holds every
      file of the manifest with its size and SHA-256.

A value that begins with "--" is given as --option=VALUE.
)";

// Thrown for any malformed command line, by Arguments, by the commands and by run. Only run
// catches it; it prints the text with a pointer to --help and exits with 2, while runtime failures
// go through fail and exit with 1.
struct UsageError {
  std::string text;
};

// The arguments of one command: positionals in order, options by name.
class Arguments {
 public:
  // Parses every argument once, in order: `flags` names options without a value, `valued` those
  // with one. An unknown name or a valued option missing its value throws UsageError before the
  // command does any work.
  Arguments(std::vector<std::string> args, std::vector<std::string_view> flags,
            std::vector<std::string_view> valued)
      : flags_(std::move(flags)), valued_(std::move(valued)) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      // A bare "--" ends option parsing, and every later argument is positional, so a path such as
      // "--odd" can be passed as "-- --odd".
      if (arg == "--") {
        positionals_.insert(positionals_.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        break;
      }
      // Anything not starting with "--" is positional, so single-dash words such as "-1" or "-"
      // are taken as arguments.
      if (!arg.starts_with("--") || arg.size() == 2) {
        positionals_.push_back(arg);
        continue;
      }
      std::string name = arg.substr(2);
      std::optional<std::string> inline_value;
      // "--name=value" splits at the first "=": "--url=a=b" gives name "url" and value "a=b".
      if (const auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
      // A flag given with "=value" is not taken as a flag; unless the name is also valued it ends
      // as an unknown option, e.g. "--quiet=yes".
      if (contains(flags_, name) && !inline_value) {
        // A flag stores an empty string per occurrence; flag() tests only presence, so "--quiet
        // --quiet" is accepted.
        values_[name].push_back("");
      } else if (contains(valued_, name)) {
        if (inline_value) {
          values_[name].push_back(*inline_value);
        } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
          values_[name].push_back(args[++i]);
        } else if (i + 1 < args.size()) {
          // "--version --quiet" is a forgotten value, not the version "--quiet";
          // a value that does begin with "--" is given as --version=--quiet.
          throw UsageError{fmt::format("--{} needs a value, not the option {} (write --{}={} for that value)", name,
                                       args[i + 1], name, args[i + 1])};
        } else {
          throw UsageError{fmt::format("--{} needs a value", name)};
        }
      } else {
        throw UsageError{fmt::format("unknown option --{}", name)};
      }
    }
  }

  void expect_positionals(std::size_t count) const {
    if (positionals_.size() != count) {
      throw UsageError{fmt::format("expected {} argument{}, got {}", count, count == 1 ? "" : "s", positionals_.size())};
    }
  }
  [[nodiscard]] const std::string& positional(std::size_t i) const { return positionals_.at(i); }
  [[nodiscard]] bool flag(const std::string& name) const { return values_.contains(name); }
  [[nodiscard]] std::optional<std::string> value(const std::string& name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    // Single-valued options refuse repetition instead of keeping one silently: "--version 1
    // --version 2" is a usage error. Repeatable options are read with all().
    if (it->second.size() > 1) throw UsageError{fmt::format("--{} given more than once", name)};
    return it->second.front();
  }
  [[nodiscard]] std::string required(const std::string& name) const {
    auto v = value(name);
    if (!v) throw UsageError{fmt::format("--{} is required", name)};
    return *v;
  }
  [[nodiscard]] std::vector<std::string> all(const std::string& name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
  }
  // Returns `fallback` when the option is absent; a given value must be a whole decimal number in
  // [low, high].
  [[nodiscard]] int integer(const std::string& name, int fallback, int low, int high) const {
    const auto v = value(name);
    if (!v) return fallback;
    char* end = nullptr;
    const long parsed = std::strtol(v->c_str(), &end, 10);
    // Refuses empty text, trailing characters and out-of-range numbers: "--level 3x" stops strtol
    // at "x", and "--level 0" is below 1. A value too large for long comes back as LONG_MAX, above
    // every `high` used here, so the cast below keeps the number.
    if (v->empty() || *end != '\0' || parsed < low || parsed > high) {
      throw UsageError{fmt::format("--{} takes a whole number from {} to {}", name, low, high)};
    }
    return static_cast<int>(parsed);
  }

 private:
  static bool contains(const std::vector<std::string_view>& list, std::string_view name) {
    for (const auto item : list) {
      if (item == name) return true;
    }
    return false;
  }

  // Views into the name lists; every caller passes string literals, so the views outlive the
  // object.
  std::vector<std::string_view> flags_;
  std::vector<std::string_view> valued_;
  std::vector<std::string> positionals_;
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Reports a runtime failure on standard error with the tool's prefix and gives exit status 1,
// apart from the 2 used for usage errors.
int fail(const std::string& text) {
  std::fprintf(stderr, "launcher-publish: %s\n", text.c_str());
  return 1;
}

// zstd's own level range; 0 would mean "the default" to the library.
constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 22;

// Default for --threads is one compression thread per reported core. A count of 0 (unknown) or 1
// gives 0, meaning no threads beyond the caller's; 8 cores give 8.
int default_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? static_cast<int>(cores) : 0;
}

// Whether `path` may take a new file: nothing there yet, or an existing
// file that `force` allows to replace. A folder never may.
std::expected<void, std::string> check_output(const fs::path& path, bool force) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling symlink counts as something already there;
  // only a missing entry is free without --force.
  const auto found = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("cannot reach {}: {}", path.string(), error.message()));
  }
  if (!fs::exists(found)) return {};
  // This test follows links, so a symlink to a folder is refused even with --force.
  if (fs::is_directory(fs::status(path, error))) return std::unexpected(fmt::format("{} is a folder", path.string()));
  if (!force) return std::unexpected(fmt::format("{} already exists; pass --force to replace it", path.string()));
  return {};
}

// Order: check both outputs, make the key, save it with mode 0600, then write the public file; the
// hex is printed only once all of that succeeded.
int keygen(const std::vector<std::string>& raw) {
  const Arguments args(raw, {"force"}, {"public"});
  args.expect_positionals(1);
  const fs::path key_path = args.positional(0);
  const auto public_path = args.value("public");
  const bool force = args.flag("force");
  // Both outputs are checked before either is written: a refused keygen
  // leaves every file as it was, and never puts the public key over the
  // private one, whatever names the two are given.
  if (auto free = check_output(key_path, force); !free) return fail(free.error());
  if (public_path) {
    // Refused when both names reach one file, since writing the public key there would replace the
    // private key just saved.
    if (same_file(key_path, *public_path)) {
      return fail(fmt::format("{} and {} are one file: the public key would replace the private key",
                              key_path.string(), *public_path));
    }
    if (auto free = check_output(*public_path, force); !free) return fail(free.error());
  }
  std::error_code error;
  // Recorded before saving so the cleanup below deletes only a file this run created; with --force
  // over an existing key, the new key stays even when the public file fails.
  const bool key_existed = fs::exists(fs::symlink_status(key_path, error));
  auto key = SigningKey::generate();
  if (!key) return fail(key.error());
  // save opens with O_EXCL unless `force`, so a file that appears after the check above is still
  // not overwritten.
  if (auto saved = key->save(key_path, force); !saved) return fail(saved.error());
  const std::string hex = key->public_key_hex();
  if (public_path) {
    if (auto written = write_file_atomically(*public_path, hex + "\n"); !written) {
      // A new key without its public half is not kept.
      if (!key_existed) fs::remove(key_path, error);
      return fail(fmt::format("cannot write {}: {}", *public_path, written.error()));
    }
  }
  std::printf("%s\n", hex.c_str());
  return 0;
}

// Prints the 64 hex digits of an existing PEM key; only Ed25519 keys load.
int pubkey(const std::vector<std::string>& raw) {
  const Arguments args(raw, {}, {});
  args.expect_positionals(1);
  auto key = SigningKey::load(args.positional(0));
  if (!key) return fail(key.error());
  std::printf("%s\n", key->public_key_hex().c_str());
  return 0;
}

int sign(const std::vector<std::string>& raw) {
  const Arguments args(raw, {}, {});
  args.expect_positionals(2);
  auto key = SigningKey::load(args.positional(0));
  if (!key) return fail(key.error());
  auto signature = sign_manifest_file(*key, args.positional(1));
  if (!signature) return fail(signature.error());
  std::printf("signed: %s\n", signature->string().c_str());
  return 0;
}

int manifest(const std::vector<std::string>& raw) {
  const Arguments args(raw, {"mandatory", "quiet"},
                       {"version", "key", "base-url", "compress", "exclude", "url", "level", "threads"});
  args.expect_positionals(2);
  ManifestOptions options;
  options.version = args.required("version");
  options.base_url = args.value("base-url").value_or("");
  options.mandatory_update = args.flag("mandatory");
  options.compress = args.all("compress");
  options.exclude = args.all("exclude");
  // Levels outside zstd's 1..22 and thread counts outside 0..256 are usage errors; absent options
  // take 3 and default_threads().
  options.level = args.integer("level", 3, kMinLevel, kMaxLevel);
  options.workers = args.integer("threads", default_threads(), 0, 256);
  // Each --url splits at its first "=", so a URL that contains "=" stays whole; "=URL" with no
  // path is refused, "PATH=" gives an empty URL, and a repeated PATH keeps its last URL.
  for (const std::string& pair : args.all("url")) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) throw UsageError{"--url takes PATH=URL"};
    options.url_overrides[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  // The key is read first: a wrong key path should not cost a long copy.
  std::optional<SigningKey> key;
  if (const auto key_path = args.value("key")) {
    auto loaded = SigningKey::load(*key_path);
    if (!loaded) return fail(loaded.error());
    key = std::move(*loaded);
  }
  const bool quiet = args.flag("quiet");
  // The pointer refers to the local `key`, which lives until this function returns, past
  // write_source_manifest.
  options.key = key ? &*key : nullptr;
  // Termination requests are caught before the long copy starts, and `interrupted` polls them
  // while files are read, so a stop request ends the publish with the source left as it was.
  platform::catch_termination_requests();
  options.interrupted = [] { return platform::termination_requested(); };
  // Tests stop the tool at a fixed point of its read of one file.
  if (const char* stop_at = std::getenv("LAUNCHER_PUBLISH_TEST_STOP_AFTER_FIRST_CHUNK_OF")) {
    // The environment value is copied into the lambda and compared with the whole relative path;
    // only that one file's first chunk calls platform::stop_self.
    options.after_first_chunk = [stop_at = std::string(stop_at)](std::string_view path) {
      if (path == stop_at) platform::stop_self();
    };
  }
  // Each path is listed on standard error, indented, unless --quiet; the summary goes to standard
  // output, so the two stay separable.
  auto written = write_source_manifest(args.positional(0), args.positional(1), options, [&](std::string_view path) {
    if (!quiet) std::fprintf(stderr, "  %.*s\n", static_cast<int>(path.size()), path.data());
  });
  if (!written) return fail(written.error());
  const fs::path manifest_path = fs::path(args.positional(1)) / "game" / "manifest.json";
  std::size_t compressed = 0;
  // Example: 10 entries, of which 3 have a ".zst" form, print "10 files, 3 compressed".
  for (const FileEntry& entry : written->files) compressed += entry.compressed ? 1 : 0;
  std::printf("manifest: %s (version %s, %zu files, %zu compressed)\n", manifest_path.string().c_str(),
              written->version.c_str(), written->files.size(), compressed);
  if (key) std::printf("signed: %s\n", manifest_path.parent_path().append("manifest.sig").string().c_str());
  return 0;
}

int compress(const std::vector<std::string>& raw) {
  const Arguments args(raw, {}, {"out", "level", "threads"});
  args.expect_positionals(1);
  const fs::path input = args.positional(0);
  CopyOptions options;
  // Default output is the input path plus ".zst": "data.pak" gives "data.pak.zst".
  options.compressed = args.value("out").value_or(input.string() + ".zst");
  options.level = args.integer("level", 3, kMinLevel, kMaxLevel);
  options.workers = args.integer("threads", default_threads(), 0, 256);
  // The printed sizes are the input's and the compressed file's; a compressed size that is not
  // reported prints as 0.
  auto done = copy_hash_compress(input, options);
  if (!done) return fail(done.error());
  std::printf("%s: %llu -> %llu bytes\n", options.compressed.string().c_str(),
              static_cast<unsigned long long>(done->size),
              static_cast<unsigned long long>(done->compressed_size.value_or(0)));
  return 0;
}

int updater(const std::vector<std::string>& raw) {
  const Arguments args(raw, {}, {"version", "exe", "url", "changelog", "changelog-file", "source-base-url"});
  args.expect_positionals(1);
  UpdaterRelease release;
  release.version = args.required("version");
  release.executable = args.required("exe");
  release.url = args.value("url").value_or("");
  release.source_base_url = args.value("source-base-url").value_or("");
  const auto changelog = args.value("changelog");
  const auto changelog_file = args.value("changelog-file");
  // Two changelog sources conflict, so giving both is a usage error (exit 2) instead of picking
  // one; with neither, the changelog is empty.
  if (changelog && changelog_file) throw UsageError{"give --changelog or --changelog-file, not both"};
  if (changelog_file) {
    // The whole descriptor must fit the launcher's bound for it.
    auto text = read_regular_text_file(*changelog_file, kMaxDescriptorBytes);
    if (!text) return fail(fmt::format("cannot read {}: {}", *changelog_file, text.error()));
    release.changelog = std::move(*text);
  } else {
    release.changelog = changelog.value_or("");
  }
  auto published = publish_updater(args.positional(0), release);
  if (!published) return fail(published.error());
  // The copy's path is printed only when publish_updater reports one; the descriptor line always
  // follows.
  if (!published->copied_to.empty()) std::printf("launcher build: %s\n", published->copied_to.string().c_str());
  std::printf("descriptor: %s (version %s, sha256 %s)\n", published->descriptor.string().c_str(),
              release.version.c_str(), published->sha256.c_str());
  return 0;
}

int verify(const std::vector<std::string>& raw) {
  const Arguments args(raw, {}, {"public-key", "key", "installed"});
  args.expect_positionals(1);
  // The public key comes from --public-key or is derived from --key's private key. With neither it
  // stays empty, so read_manifest in source_check.cc skips the signature and the summary says "not
  // checked".
  std::string public_key = args.value("public-key").value_or("");
  if (const auto key_path = args.value("key")) {
    // Only a non-empty --public-key conflicts: "--public-key= --key K" is accepted and uses K.
    if (!public_key.empty()) throw UsageError{"give --public-key or --key, not both"};
    auto key = SigningKey::load(*key_path);
    if (!key) return fail(key.error());
    public_key = key->public_key_hex();
  }
  const auto installed = args.value("installed");
  // With --installed, the game folder is compared with the manifest instead of the source's own
  // files and .zst forms.
  auto report = installed ? check_installed(args.positional(0), public_key, *installed)
                          : check_source(args.positional(0), public_key);
  if (!report) return fail(report.error());
  for (const std::string& fault : report->faults) std::fprintf(stderr, "fault: %s\n", fault.c_str());
  if (installed) {
    std::printf("%s holds version %s: %zu files checked; signature %s; %zu faults\n", installed->c_str(),
                report->version.c_str(), report->files, report->signature_checked ? "verified" : "not checked",
                report->faults.size());
    // Every fault was listed on standard error above; any fault makes the exit status 1.
    return report->faults.empty() ? 0 : 1;
  }
  std::printf("version %s: %zu files, %zu compressed, %zu served elsewhere (not checked); signature %s; %zu faults\n",
              report->version.c_str(), report->files, report->compressed, report->elsewhere,
              report->signature_checked ? "verified" : "not checked", report->faults.size());
  return report->faults.empty() ? 0 : 1;
}

int run(int argc, char** argv) {
  // No command prints help to standard error and exits 2; an explicit help request prints to
  // standard output and exits 0.
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h" ||
      std::string_view(argv[1]) == "help") {
    std::fputs(kUsage.data(), argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string_view command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "keygen") return keygen(args);
    if (command == "pubkey") return pubkey(args);
    if (command == "manifest") return manifest(args);
    if (command == "sign") return sign(args);
    if (command == "compress") return compress(args);
    if (command == "updater") return updater(args);
    if (command == "verify") return verify(args);
    // Thrown inside the try, so an unknown command gets the same message and exit status 2 as
    // other usage errors.
    throw UsageError{fmt::format("unknown command {}", command)};
  } catch (const UsageError& error) {
    std::fprintf(stderr, "launcher-publish: %s (see launcher-publish --help)\n", error.text.c_str());
    return 2;
  }
}

}  // namespace
}  // namespace launcher::publish

// Exit status: 0 on success, 1 on a runtime failure or verify faults, 2 on a usage error.
int main(int argc, char** argv) { return launcher::publish::run(argc, argv); }
