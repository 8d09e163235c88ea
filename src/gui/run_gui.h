// The launcher's window for the whole run: boot configuration, page document,
// window and web view, the tick and preview-watch threads and the event loop
// that drives patches, page commands and position saves. The process ends
// when the loop does.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/bundle.h"
#include "core/startup.h"

namespace launcher {

// The page file that preview mode shows, under the current directory.
inline constexpr std::string_view kPreviewPagePath = "frontend/user/user-index.html";

struct PageDocument {
  std::string html;
  // Reloaded when its last-write time changes (preview mode only).
  std::optional<std::filesystem::path> watched_path;
};

// Normal mode: the built-in page. Preview mode: the page file under
// `current_dir` when it reads as UTF-8 (else the built-in page), watched
// whenever it is a regular file. Logs which one is shown in preview mode.
[[nodiscard]] PageDocument choose_page_document(bool preview, std::string_view builtin_html,
                                                const std::optional<std::filesystem::path>& current_dir);

// "DovrikLauncher/WebView2" under the local per-user folder, else relative to
// the current directory.
[[nodiscard]] std::filesystem::path webview_data_folder();

struct WindowSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const WindowSize&) const = default;
};
// The bundle's window size with its 400 × 300 floor.
[[nodiscard]] WindowSize window_inner_size(const LauncherBundle& bundle);

// Must run on the main thread. Returns only when the window or the web view
// cannot be created; otherwise it ends the process with the loop's code.
[[nodiscard]] std::expected<void, std::string> run_gui(GuiStart start);

}  // namespace launcher
