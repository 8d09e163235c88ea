#include "manifest_writer.h"

#include <fnmatch.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_io.h"
#include "core/text.h"
#include "file_util.h"
#include "patch/download_file.h"
#include "patch/game_folder_lock.h"
#include "patch/paths.h"
#include "platform/file_lock.h"
#include "signing_key.h"

namespace launcher::publish {
namespace {

namespace fs = std::filesystem;

struct FoundFile {
  std::string relative;
  fs::path absolute;
};

bool matches_any(const std::vector<std::string>& patterns, std::string_view path) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, path); });
}

// The longest file name the system takes (ext4, NTFS and most others).
constexpr std::size_t kLongestName = 255;

// Whether the launcher can download the file under its name: the temporary
// name it downloads into is the name with a suffix added.
std::expected<void, std::string> check_name_fits(std::string_view relative, bool compressed) {
  const std::size_t name = fs::path{std::string(relative)}.filename().native().size();
  const auto suffix = [](const fs::path& temporary) { return temporary.filename().string().substr(1); };
  const std::string plain_suffix = suffix(temp_download_path("x"));
  const std::string packed_suffix = suffix(temp_download_zst_path("x"));
  const std::string& added = compressed ? packed_suffix : plain_suffix;
  if (name + added.size() <= kLongestName) return {};
  return std::unexpected(fmt::format(
      "the name is {} bytes long; the launcher downloads a file under its name with \"{}\" added, so it installs "
      "names of up to {} bytes ({} for a file with a .zst form)",
      name, added, kLongestName - plain_suffix.size(), kLongestName - packed_suffix.size()));
}

std::expected<std::vector<FoundFile>, std::string> find_files(const fs::path& game_folder,
                                                              const ManifestOptions& options) {
  const std::vector<std::string>& exclude = options.exclude;
  std::error_code error;
  if (!fs::is_directory(game_folder, error)) {
    return std::unexpected(fmt::format("{} is not a folder", game_folder.string()));
  }
  std::vector<FoundFile> found;
  std::vector<std::string> refused;
  fs::recursive_directory_iterator it(game_folder, fs::directory_options::none, error);
  if (error) return std::unexpected(fmt::format("cannot read {}: {}", game_folder.string(), error.message()));
  // The folder a step reads: the one just found when the step enters it,
  // else the one being listed. A failed step is reported by its name.
  fs::path reading = game_folder;
  const auto step = [&] {
    std::error_code ignored;
    const bool enters = it.recursion_pending() && it->is_directory(ignored) && !it->is_symlink(ignored);
    reading = enters ? it->path() : it->path().parent_path();
    it.increment(error);
  };
  for (; it != fs::recursive_directory_iterator(); step()) {
    if (error) break;
    const fs::directory_entry& item = *it;
    const std::string relative = item.path().lexically_relative(game_folder).generic_string();
    if (matches_any(exclude, relative)) {
      if (item.is_directory(error) && !item.is_symlink(error)) it.disable_recursion_pending();
      continue;
    }
    if (item.is_directory(error)) {
      // A linked folder is not entered: it could lead back up the tree.
      if (item.is_symlink(error)) refused.push_back(fmt::format("{}: a link to a folder", relative));
      continue;
    }
    if (!item.is_regular_file(error)) {
      refused.push_back(fmt::format("{}: not a regular file", relative));
      continue;
    }
    if (auto publishable = check_publishable_path(relative); !publishable) {
      refused.push_back(fmt::format("{}: {}", relative, publishable.error()));
      continue;
    }
    if (auto fits = check_name_fits(relative, matches_any(options.compress, relative)); !fits) {
      refused.push_back(fmt::format("{}: {}", relative, fits.error()));
      continue;
    }
    if (relative.starts_with(kStagingPrefix)) {
      refused.push_back(fmt::format("{}: the publish stages its files under names that begin with {}", relative,
                                    kStagingPrefix));
      continue;
    }
    found.push_back({relative, item.path()});
  }
  if (error) return std::unexpected(fmt::format("cannot read {}: {}", reading.string(), error.message()));
  if (!refused.empty()) {
    std::string text = "these files cannot be published:";
    for (const std::string& line : refused) text += "\n  " + line;
    return std::unexpected(text);
  }
  std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) { return a.relative < b.relative; });
  return found;
}

// The folder one publish stages its files in, at the top of the source's
// "game/" folder (so renames from it into place never cross a file system).
// Its lock file tells a running publish's folder from a killed one's. The
// folder goes with everything in it unless the publish finished.
class Staging {
 public:
  Staging() = default;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  std::expected<void, std::string> create(const fs::path& target) {
    std::mt19937_64 random{std::random_device{}()};
    const fs::path path = target / fmt::format("{}{:012x}", kStagingPrefix, random() & 0xFFFFFFFFFFFFULL);
    std::error_code error;
    if (!fs::create_directory(path, error)) {
      return std::unexpected(fmt::format("cannot create {}: {}", path.string(),
                                         error ? error.message() : std::string("it exists already")));
    }
    path_ = path;
    auto lock = platform::try_lock_file(path_ / "lock");
    if (!lock) return std::unexpected(fmt::format("cannot lock {}: {}", path_.string(), lock.error().error.message()));
    lock_ = std::move(*lock);
    return {};
  }

  // Where the file of this index (and its ".zst" form) is staged: short
  // names, so a long game file name never grows here.
  [[nodiscard]] fs::path file(std::size_t index, bool compressed = false) const {
    return path_ / fmt::format("{}{}", index, compressed ? ".zst" : "");
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  platform::FileLock lock_;
};

// Whether `name` is a temporary name that earlier versions of this tool
// wrote beside each file of the source: NAME.publish- and 12 hex digits.
bool is_old_temporary_name(std::string_view name) {
  constexpr std::string_view kMark = ".publish-";
  constexpr std::size_t kDigits = 12;
  if (name.size() <= kMark.size() + kDigits) return false;
  const std::string_view tail = name.substr(name.size() - kDigits);
  return name.substr(name.size() - kDigits - kMark.size(), kMark.size()) == kMark &&
         std::all_of(tail.begin(), tail.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes what killed publishes left in `target`: staging folders whose lock
// nobody holds (a running publish's folder is left alone), and the
// temporaries of earlier versions of this tool that no file of the new
// release is named like.
void remove_left_overs(const fs::path& target, const std::set<std::string>& listed) {
  std::error_code error;
  for (const fs::directory_entry& item : fs::directory_iterator(target, error)) {
    if (!item.path().filename().string().starts_with(kStagingPrefix)) continue;
    if (!fs::is_directory(item.symlink_status(error))) continue;
    auto lock = platform::try_lock_file(item.path() / "lock");
    if (!lock) continue;
    fs::remove_all(item.path(), error);
  }
  std::vector<fs::path> old_temporaries;
  for (fs::recursive_directory_iterator it(target, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (it.depth() == 0 && name.starts_with(kStagingPrefix)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!is_old_temporary_name(name) || !it->is_regular_file(error)) continue;
    if (!listed.contains(it->path().lexically_relative(target).generic_string())) old_temporaries.push_back(it->path());
  }
  for (const fs::path& path : old_temporaries) fs::remove(path, error);
}

// What in the source stands where the new release puts a file or a folder:
// a file of the old release where the new one has a folder, or the reverse.
std::vector<std::string> find_conflicts(const fs::path& target, const std::vector<FoundFile>& found,
                                        const std::vector<bool>& compressed) {
  std::set<std::string> conflicts;
  std::error_code error;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const fs::path relative{found[i].relative};
    fs::path folder = target;
    for (auto part = relative.begin(); std::next(part) != relative.end(); ++part) {
      folder /= *part;
      const auto status = fs::status(folder, error);
      if (fs::exists(status) && !fs::is_directory(status)) {
        conflicts.insert(fmt::format("{} is a file in the source, where the new release has a folder",
                                     folder.lexically_relative(target).generic_string()));
      }
    }
    for (const std::string& name : {found[i].relative, found[i].relative + ".zst"}) {
      if (name != found[i].relative && !compressed[i]) continue;
      if (fs::is_directory(target / fs::path(name), error)) {
        conflicts.insert(fmt::format("{} is a folder in the source, where the new release has a file", name));
      }
    }
  }
  return {conflicts.begin(), conflicts.end()};
}

std::string conflicts_text(const fs::path& target, const std::vector<std::string>& conflicts) {
  std::string text = fmt::format("nothing was published: the source's folder {} holds things of an older release "
                                 "in the way of the new one (remove them and publish again):",
                                 target.string());
  for (const std::string& line : conflicts) text += "\n  " + line;
  return text;
}

std::string interrupted_text() { return "interrupted: nothing was published, the source is as it was"; }

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

std::expected<void, std::string> check_publishable_path(std::string_view relative) {
  if (!is_valid_utf8(relative)) return std::unexpected(std::string("the name is not valid UTF-8"));
  auto normalised = validate_relative_path(relative);
  if (!normalised) return std::unexpected("the launcher refuses this path: " + normalised.error());
  // The launcher trims the path and splits it at "\" as well as "/": a name
  // with blanks at an end or a backslash would land under another name.
  if (*normalised != relative) {
    return std::unexpected(fmt::format("the launcher would install it as \"{}\"", *normalised));
  }
  const std::string_view name = relative.substr(relative.rfind('/') + 1);
  // The launcher deletes files with these endings before every check.
  if (name.ends_with(".download") || name.ends_with(".download.zst")) {
    return std::unexpected(std::string("the launcher takes it for a left-over download and deletes it"));
  }
  // Left in a game folder by the launcher (an installed copy published again).
  if (names_game_folder_lock(relative)) {
    return std::unexpected(fmt::format("the launcher keeps its lock of the game folder under the name {} "
                                       "(leave it out with --exclude)",
                                       kGameFolderLockName));
  }
  return {};
}

std::string manifest_json_text(const Manifest& manifest) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const FileEntry& entry : manifest.files) {
    nlohmann::ordered_json item;
    item["path"] = entry.path;
    item["size"] = entry.size;
    item["sha256"] = entry.sha256;
    if (entry.compressed) item["compressed"] = true;
    if (entry.compressed_size) item["compressed_size"] = *entry.compressed_size;
    if (entry.url_override) item["url_override"] = *entry.url_override;
    files.push_back(std::move(item));
  }
  nlohmann::ordered_json document;
  document["version"] = manifest.version;
  document["base_url"] = manifest.base_url;
  document["mandatory_update"] = manifest.mandatory_update;
  document["files"] = std::move(files);
  return document.dump(2) + "\n";
}

std::expected<Manifest, std::string> write_source_manifest(const fs::path& game_folder, const fs::path& source_folder,
                                                           const ManifestOptions& options,
                                                           const std::function<void(std::string_view)>& progress) {
  if (options.version.empty()) return std::unexpected(std::string("the manifest needs a version"));
  if (!is_valid_utf8(options.version) || !is_valid_utf8(options.base_url)) {
    return std::unexpected(std::string("the version and base address must be UTF-8 text"));
  }
  const fs::path target = source_folder / "game";
  if (folders_overlap(game_folder, target)) {
    return std::unexpected(
        fmt::format("the game folder {} and the source's folder {} overlap; choose a source folder outside the game",
                    game_folder.string(), target.string()));
  }
  auto found = find_files(game_folder, options);
  if (!found) return std::unexpected(found.error());

  std::set<std::string> listed;
  for (const FoundFile& file : *found) listed.insert(file.relative);
  // Windows folders ignore letter case: such a pair would overwrite each other
  // on every update there.
  std::map<std::string, std::string> by_folded_case;
  for (const FoundFile& file : *found) {
    const auto [it, fresh] = by_folded_case.emplace(ascii_lowercase(file.relative), file.relative);
    if (!fresh) {
      return std::unexpected(fmt::format("{} and {} differ only in letter case; on Windows they are one file",
                                         it->second, file.relative));
    }
  }
  for (const char* own : {"manifest.json", "manifest.sig"}) {
    if (listed.contains(own)) {
      return std::unexpected(fmt::format("the game folder holds {} at its top, where the source's own file goes", own));
    }
  }
  for (const FoundFile& file : *found) {
    if (matches_any(options.compress, file.relative) && listed.contains(file.relative + ".zst")) {
      return std::unexpected(fmt::format("{} cannot get a compressed form: the game has a file {}.zst of its own",
                                         file.relative, file.relative));
    }
  }
  for (const auto& [path, url] : options.url_overrides) {
    if (!listed.contains(path)) return std::unexpected(fmt::format("--url names {}, which is not in the game folder", path));
    if (!is_valid_utf8(url)) return std::unexpected(fmt::format("the address for {} is not UTF-8 text", path));
  }

  std::vector<bool> compressed;
  for (const FoundFile& file : *found) compressed.push_back(matches_any(options.compress, file.relative));
  if (auto conflicts = find_conflicts(target, *found, compressed); !conflicts.empty()) {
    return std::unexpected(conflicts_text(target, conflicts));
  }

  std::error_code error;
  fs::create_directories(target, error);
  if (error) return std::unexpected(fmt::format("cannot create {}: {}", target.string(), error.message()));
  remove_left_overs(target, listed);
  Staging staging;
  if (auto created = staging.create(target); !created) return std::unexpected(created.error());

  Manifest manifest;
  manifest.version = options.version;
  manifest.base_url = options.base_url;
  manifest.mandatory_update = options.mandatory_update;
  for (std::size_t i = 0; i < found->size(); ++i) {
    const FoundFile& file = (*found)[i];
    if (options.interrupted && options.interrupted()) return std::unexpected(interrupted_text());
    if (progress) progress(file.relative);
    CopyOptions copy;
    copy.plain = staging.file(i);
    if (compressed[i]) copy.compressed = staging.file(i, true);
    copy.level = options.level;
    copy.workers = options.workers;
    copy.interrupted = options.interrupted;
    if (options.after_first_chunk) copy.after_first_chunk = [&] { options.after_first_chunk(file.relative); };
    auto copied = copy_hash_compress(file.absolute, copy);
    if (!copied) {
      if (options.interrupted && options.interrupted()) return std::unexpected(interrupted_text());
      return std::unexpected(fmt::format("{}; nothing was published, the source is as it was", copied.error()));
    }
    FileEntry entry;
    entry.path = file.relative;
    entry.size = copied->size;
    entry.sha256 = copied->sha256;
    entry.compressed = compressed[i];
    entry.compressed_size = copied->compressed_size;
    if (auto url = options.url_overrides.find(file.relative); url != options.url_overrides.end()) {
      entry.url_override = url->second;
    }
    manifest.files.push_back(std::move(entry));
  }

  const fs::path staged_manifest = staging.path() / "manifest.json";
  if (auto written = write_file_atomically(staged_manifest, manifest_json_text(manifest)); !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", staged_manifest.string(), written.error()));
  }
  std::optional<fs::path> staged_signature;
  if (options.key != nullptr) {
    auto signed_path = sign_manifest_file(*options.key, staged_manifest);
    if (!signed_path) return std::unexpected(signed_path.error());
    staged_signature = *signed_path;
  }
  // The source may have changed while the files were read.
  if (auto conflicts = find_conflicts(target, *found, compressed); !conflicts.empty()) {
    return std::unexpected(conflicts_text(target, conflicts));
  }
  if (options.interrupted && options.interrupted()) return std::unexpected(interrupted_text());

  // From here on only folders are made and names renamed, in a moment: a
  // request to stop waits until the release is in place.
  for (const FoundFile& file : *found) {
    fs::create_directories((target / fs::path(file.relative)).parent_path(), error);
    if (error) return std::unexpected(fmt::format("cannot create the folder of {}: {}; nothing was published",
                                                  file.relative, error.message()));
  }
  const auto move_in = [&](const fs::path& staged, const std::string& name) -> std::expected<void, std::string> {
    fs::rename(staged, target / fs::path(name), error);
    if (error) {
      return std::unexpected(fmt::format("cannot move {} into place: {}; the source is incomplete, publish again",
                                         name, error.message()));
    }
    return {};
  };
  for (std::size_t i = 0; i < found->size(); ++i) {
    const std::string& relative = (*found)[i].relative;
    if (auto moved = move_in(staging.file(i), relative); !moved) return std::unexpected(moved.error());
    if (!compressed[i]) continue;
    if (auto moved = move_in(staging.file(i, true), relative + ".zst"); !moved) return std::unexpected(moved.error());
  }
  if (auto moved = move_in(staged_manifest, "manifest.json"); !moved) return std::unexpected(moved.error());
  if (staged_signature) {
    if (auto moved = move_in(*staged_signature, "manifest.sig"); !moved) return std::unexpected(moved.error());
  } else {
    // A signature of an earlier manifest would not verify the new one.
    fs::remove(target / "manifest.sig", error);
  }
  // ".zst" forms of an earlier publication that the new manifest no longer
  // names would not match their files.
  for (std::size_t i = 0; i < found->size(); ++i) {
    const std::string stale = (*found)[i].relative + ".zst";
    if (!compressed[i] && !listed.contains(stale) && fs::is_regular_file(target / fs::path(stale), error)) {
      fs::remove(target / fs::path(stale), error);
    }
  }
  return manifest;
}

}  // namespace launcher::publish
