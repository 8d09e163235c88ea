#include "updater_descriptor.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_io.h"
#include "core/text.h"
#include "file_util.h"
#include "patch/paths.h"
#include "patch/source_location.h"

namespace launcher::publish {
namespace {

namespace fs = std::filesystem;

bool is_absolute_address(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("file://");
}

}  // namespace

std::string updater_descriptor_text(const UpdaterRelease& release, const std::string& sha256) {
  nlohmann::ordered_json document;
  document["version"] = release.version;
  document["url"] = release.url;
  document["sha256"] = sha256;
  document["changelog"] = release.changelog;
  document["source_base_url"] = release.source_base_url;
  return document.dump(2) + "\n";
}

std::expected<PublishedUpdater, std::string> publish_updater(const fs::path& source_folder,
                                                             const UpdaterRelease& release) {
  if (release.version.empty()) return std::unexpected(std::string("the launcher build needs a version"));
  for (const std::string* text : {&release.version, &release.url, &release.changelog, &release.source_base_url}) {
    if (!is_valid_utf8(*text)) return std::unexpected(std::string("the descriptor's texts must be UTF-8"));
  }
  const std::string_view url = trim_unicode_whitespace(release.url);
  const fs::path updater_folder = source_folder / "updater";

  PublishedUpdater published;
  CopyOptions copy;
  if (!is_absolute_address(url)) {
    if (!url.empty() && (url.starts_with('/') || url.starts_with('\\') || is_windows_absolute(url))) {
      return std::unexpected(fmt::format("{} is an absolute path; give a reference relative to the source", url));
    }
    // The launcher resolves the reference under the source the same way.
    auto inside = join_under_base_dir(source_folder, url.empty() ? "updater/Launcher.exe" : url);
    if (!inside) return std::unexpected(inside.error());
    copy.plain = *inside;
    published.copied_to = *inside;
  }
  UpdaterRelease written_release = release;
  written_release.url = std::string(url);
  auto copied = copy_hash_compress(release.executable, copy);
  if (!copied) return std::unexpected(copied.error());
  if (!copy.plain.empty()) {
    std::error_code error;
    fs::permissions(copy.plain, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec, error);
  }
  published.sha256 = copied->sha256;
  published.descriptor = updater_folder / "version.json";
  if (auto written = write_file_atomically(published.descriptor, updater_descriptor_text(written_release, published.sha256));
      !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", published.descriptor.string(), written.error()));
  }
  return published;
}

}  // namespace launcher::publish
