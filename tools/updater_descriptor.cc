#include "updater_descriptor.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_io.h"
#include "core/text.h"
#include "file_util.h"
#include "patch/paths.h"
#include "patch/source_location.h"
#include "update/launcher_update_check.h"

namespace launcher::publish {
namespace {

namespace fs = std::filesystem;

// The schemes the launcher fetches its build over, read in any letter case
// as it reads them.
bool is_absolute_address(std::string_view url) {
  return has_web_scheme(url) || starts_with_ignoring_case(url, "file://");
}

// Whether `url` begins with a scheme of two letters or more and a colon
// ("ftp://", "mailto:", "HTTP:/host"): an address, though none the launcher
// would fetch. A single letter and a colon is a drive.
bool has_scheme(std::string_view url) {
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !is_letter(url.front())) return false;
  std::size_t at = 1;
  while (at < url.size() && (is_letter(url[at]) || (url[at] >= '0' && url[at] <= '9') || url[at] == '+' ||
                             url[at] == '-' || url[at] == '.')) {
    ++at;
  }
  return at >= 2 && at < url.size() && url[at] == ':';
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
  UpdaterRelease written_release = release;
  written_release.url = std::string(url);

  // The launcher refuses a longer descriptor; the SHA-256 comes later but
  // always takes 64 digits.
  if (const std::size_t size = updater_descriptor_text(written_release, std::string(64, '0')).size();
      size > kMaxDescriptorBytes) {
    return std::unexpected(fmt::format("the descriptor would take {} bytes, more than the {} the launcher reads; "
                                       "shorten the changelog",
                                       size, kMaxDescriptorBytes));
  }

  PublishedUpdater published;
  CopyOptions copy;
  if (is_absolute_address(url)) {
    // A file address the launcher cannot turn into a path is never fetched.
    const auto path = starts_with_ignoring_case(url, "file://") ? resolve_update_file(source_folder, url) : fs::path();
    if (!path) return std::unexpected(fmt::format("--url {}: {}", url, path.error()));
  } else if (has_scheme(url)) {
    return std::unexpected(fmt::format(
        "--url {}: the launcher fetches its build only from an http://, https:// or (from a local folder) "
        "file:// address, or from a path relative to the source",
        url));
  } else {
    if (!url.empty() && (url.starts_with('/') || url.starts_with('\\') || is_windows_absolute(url))) {
      return std::unexpected(fmt::format("{} is an absolute path; give a reference relative to the source", url));
    }
    // The launcher resolves the reference under the source the same way.
    auto inside = join_under_base_dir(source_folder, url.empty() ? "updater/Launcher.exe" : url);
    if (!inside) return std::unexpected(inside.error());
    copy.plain = *inside;
    published.copied_to = *inside;
  }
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
