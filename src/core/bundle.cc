/*
 * Reads the deployment bundle from TOML through toml_record descriptions that map keys to
 * LauncherBundle members, and supplies the built-in text, the build-time addresses and two bundles
 * that need no reading. Each record function takes the surplus-element policy and passes it down
 * to the nested mirror and links records, so one policy covers the whole tree.
 * parse_launcher_bundle builds its description once with Ignore. parse_preview_file reads one
 * parsed document twice: first as the two preview paths, then as a bundle under Refuse.
 */
#include "core/bundle.h"

#include "core/toml_record.h"

#if !defined(LAUNCHER_SITE_URL) || !defined(LAUNCHER_FALLBACK_UPDATE_URL)
#error "LAUNCHER_SITE_URL and LAUNCHER_FALLBACK_UPDATE_URL must be defined by the build"
#endif

namespace launcher::embedded {
extern const std::string_view bundle_toml;
}

namespace launcher {
namespace {

namespace tr = toml_record;
using Extra = tr::ExtraElements;

tr::Record<LauncherLinks> links_record(Extra extra) {
  return {"LauncherLinks",
          {
              tr::optional_field("account", &LauncherLinks::account, tr::read_string),
              tr::optional_field("register", &LauncherLinks::register_, tr::read_string),
              tr::optional_field("forum", &LauncherLinks::forum, tr::read_string),
              tr::optional_field("support", &LauncherLinks::support, tr::read_string),
              tr::optional_field("donate", &LauncherLinks::donate, tr::read_string),
              tr::optional_field("telegram", &LauncherLinks::telegram, tr::read_string),
              tr::optional_field("discord", &LauncherLinks::discord, tr::read_string),
          },
          extra};
}

tr::Record<UpdateMirrorEntry> mirror_record(Extra extra) {
  return {"UpdateMirrorEntry",
          {
              tr::optional_field("name", &UpdateMirrorEntry::name, tr::read_string),
              tr::optional_field("url", &UpdateMirrorEntry::url, tr::read_string),
          },
          extra};
}

tr::Record<LauncherBundle> bundle_record(Extra extra) {
  // The mirror reader is made once per bundle record and copied into the lambda below, because
  // read_list needs the element reader beside the node.
  tr::ValueReader<UpdateMirrorEntry> read_mirror = tr::record_reader(mirror_record(extra));
  return {"LauncherBundle",
          {
              tr::optional_field("updater_version", &LauncherBundle::updater_version, tr::read_string),
              tr::optional_field("project_name", &LauncherBundle::project_name, tr::read_string),
              tr::optional_field("site_url", &LauncherBundle::site_url, tr::read_string),
              tr::optional_field("home_hero_servers_url", &LauncherBundle::home_hero_servers_url, tr::read_string),
              tr::optional_field("update_server_url", &LauncherBundle::update_server_url, tr::read_string),
              tr::optional_field("mirrors", &LauncherBundle::mirrors, tr::read_string_list),
              tr::optional_field("update_mirrors", &LauncherBundle::update_mirrors,
                                 [read_mirror](const toml::node& node) { return tr::read_list(node, read_mirror); }),
              tr::optional_field("manifest_public_key", &LauncherBundle::manifest_public_key, tr::read_string),
              tr::optional_field("news_feed_url", &LauncherBundle::news_feed_url, tr::read_string),
              tr::optional_field("changelog_feed_url", &LauncherBundle::changelog_feed_url, tr::read_string),
              tr::optional_field("background_image_url", &LauncherBundle::background_image_url, tr::read_string),
              tr::optional_field("window_width", &LauncherBundle::window_width, tr::read_u32),
              tr::optional_field("window_height", &LauncherBundle::window_height, tr::read_u32),
              tr::optional_field("links", &LauncherBundle::links, tr::record_reader(links_record(extra))),
          },
          extra};
}

// The two keys a preview file holds beside the bundle's own.
tr::Record<LauncherPreviewFile> preview_paths_record() {
  return {"LauncherPreviewFile",
          {
              tr::optional_field("background_image_path", &LauncherPreviewFile::background_image_path, tr::read_string),
              tr::optional_field("launcher_logo_path", &LauncherPreviewFile::launcher_logo_path, tr::read_string),
          }};
}

}  // namespace

// String literals have static storage, so the returned views stay valid for the whole run.
std::string_view project_site_url() { return LAUNCHER_SITE_URL; }

std::string_view fallback_update_url() { return LAUNCHER_FALLBACK_UPDATE_URL; }

LauncherBundle default_launcher_bundle() { return LauncherBundle{}; }

LauncherBundle fallback_launcher_bundle() {
  LauncherBundle bundle;
  // Every other member keeps its default, and the default update_server_url is empty, so this
  // build-time address is the only update source this bundle carries.
  bundle.update_server_url = std::string(fallback_update_url());
  return bundle;
}

std::expected<LauncherBundle, std::string> parse_launcher_bundle(std::string_view text) {
  // Built on the first call and kept for later ones; the other reader, in parse_preview_file, uses
  // Refuse instead of Ignore.
  static const tr::Record<LauncherBundle> record = bundle_record(Extra::Ignore);
  return tr::read_document(text, record);
}

// The bundle's keys stand at the file's top level beside the two paths. The
// paths are read first; in this file surplus positional elements are faults.
std::expected<LauncherPreviewFile, std::string> parse_preview_file(std::string_view text) {
  static const tr::Record<LauncherPreviewFile> paths = preview_paths_record();
  static const tr::Record<LauncherBundle> bundle = bundle_record(Extra::Refuse);
  // A parse failure is passed on as it comes, while the record errors below are turned into text
  // by format_error against the source text.
  auto document = tr::parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  const toml::node& root = *document;
  // The paths are read first, so a file faulty in both places reports only the path fault.
  auto preview = tr::read_record(root, paths);
  if (!preview) return std::unexpected(tr::format_error(text, preview.error()));
  auto read_bundle = tr::read_record(root, bundle);
  if (!read_bundle) return std::unexpected(tr::format_error(text, read_bundle.error()));
  // The paths record does not touch this member, so the bundle read replaces it whole.
  preview->bundle = std::move(*read_bundle);
  return std::move(*preview);
}

// A plain copy; every member is a string, a vector or an integer, so the clone shares nothing with
// the original.
LauncherBundle clone_launcher_bundle(const LauncherBundle& bundle) { return bundle; }

std::string_view builtin_bundle_text() { return embedded::bundle_toml; }

}  // namespace launcher
