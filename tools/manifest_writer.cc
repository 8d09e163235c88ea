#include "manifest_writer.h"

#include <fnmatch.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_io.h"
#include "core/text.h"
#include "file_util.h"
#include "patch/game_folder_lock.h"
#include "patch/paths.h"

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

std::expected<std::vector<FoundFile>, std::string> find_files(const fs::path& game_folder,
                                                              const std::vector<std::string>& exclude) {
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
  auto found = find_files(game_folder, options.exclude);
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

  Manifest manifest;
  manifest.version = options.version;
  manifest.base_url = options.base_url;
  manifest.mandatory_update = options.mandatory_update;
  for (const FoundFile& file : *found) {
    if (progress) progress(file.relative);
    const bool compress = matches_any(options.compress, file.relative);
    CopyOptions copy;
    copy.plain = target / fs::path(file.relative);
    if (compress) copy.compressed = target / fs::path(file.relative + ".zst");
    copy.level = options.level;
    copy.workers = options.workers;
    auto copied = copy_hash_compress(file.absolute, copy);
    if (!copied) return std::unexpected(copied.error());
    if (!compress && !listed.contains(file.relative + ".zst")) {
      // A ".zst" left by an earlier publication would no longer match.
      std::error_code ignored;
      fs::remove(target / fs::path(file.relative + ".zst"), ignored);
    }
    FileEntry entry;
    entry.path = file.relative;
    entry.size = copied->size;
    entry.sha256 = copied->sha256;
    entry.compressed = compress;
    entry.compressed_size = copied->compressed_size;
    if (auto url = options.url_overrides.find(file.relative); url != options.url_overrides.end()) {
      entry.url_override = url->second;
    }
    manifest.files.push_back(std::move(entry));
  }

  const fs::path manifest_path = target / "manifest.json";
  // A signature of an earlier manifest would not verify the new one.
  std::error_code ignored;
  fs::remove(target / "manifest.sig", ignored);
  if (auto written = write_file_atomically(manifest_path, manifest_json_text(manifest)); !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", manifest_path.string(), written.error()));
  }
  return manifest;
}

}  // namespace launcher::publish
