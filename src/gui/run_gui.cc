#include "gui/run_gui.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/file_io.h"
#include "core/log.h"
#include "core/settings.h"
#include "gui/boot_config.h"
#include "gui/builtin_assets.h"
#include "gui/event_pump.h"
#include "gui/page_commands.h"
#include "gui/page_json.h"
#include "gui/window_position.h"
#include "platform/event_loop.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/webview.h"
#include "platform/window.h"
#include "update/self_update.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kTickPeriod{50};
constexpr std::chrono::milliseconds kPreviewPollPeriod{450};
constexpr uint32_t kSaveEveryTicks = 14;
// A page under work may carry its pictures inline; more than this is no page.
constexpr std::size_t kMaxPreviewPageBytes = std::size_t{64} << 20;
constexpr uint32_t kMinWidth = 400;
constexpr uint32_t kMinHeight = 300;
constexpr uint32_t kIconSize = 64;
constexpr platform::Rgba kWindowBackground{25, 30, 40, 255};

uint8_t code_of(UserEvent event) { return static_cast<uint8_t>(event); }

std::optional<fs::file_time_type> modified_time(const fs::path& path) {
  std::error_code error;
  const auto time = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return time;
}

void run_tick_thread(platform::EventLoopProxy proxy) {
  for (;;) {
    std::this_thread::sleep_for(kTickPeriod);
    if (!proxy.post(code_of(UserEvent::Tick))) return;  // the loop has ended
  }
}

void watch_preview_file(platform::EventLoopProxy proxy, fs::path path) {
  std::optional<fs::file_time_type> known = modified_time(path);
  for (;;) {
    std::this_thread::sleep_for(kPreviewPollPeriod);
    const auto now = modified_time(path);
    if (!now) continue;
    if (!known || *now != *known) {
      known = now;
      if (!proxy.post(code_of(UserEvent::ReloadPreview))) return;
    }
  }
}

// Everything the GUI thread keeps between events.
struct GuiState {
  // Kept after the first load only while a preview page is watched.
  std::string boot_script;
  bool page_ready = false;
  std::string language;
  PatchState patches;
  uint32_t tick_counter = 0;
  std::optional<fs::path> watched_page_path;
};

class GuiSession {
 public:
  GuiSession(GuiStart start, std::unique_ptr<platform::EventLoop> loop, std::unique_ptr<platform::Window> window,
             GuiState state)
      : start_(std::move(start)), loop_(std::move(loop)), window_(std::move(window)), state_(std::move(state)) {
    commands_ = command_context();
    window_->on_close_request([this] { handle_close_request(); });
  }
  GuiSession(const GuiSession&) = delete;
  GuiSession& operator=(const GuiSession&) = delete;

  void attach(std::unique_ptr<platform::WebView> view) { view_ = std::move(view); }

  PageCommandContext command_context() {
    PageCommandContext context;
    context.post = [proxy = loop_->proxy()](UserEvent event) { proxy.post(code_of(event)); };
    context.commands = start_.commands;
    context.events = start_.events;
    context.settings = start_.settings;
    context.language = &state_.language;
    context.modal = &state_.patches.modal;
    context.status = &state_.patches.status;
    context.refresh = start_.refresh;
    context.run_script = [this](const std::string& script) { run_script(script); };
    context.start_self_update = [runtime = start_.runtime, events = start_.events](UpdaterVersionInfo info,
                                                                                  std::string language) {
      if (runtime == nullptr) return;
      runtime->spawn_background([events, info = std::move(info), language = std::move(language)]() mutable {
        run_launcher_self_update(std::move(events), std::move(info), std::move(language));
      });
    };
    return context;
  }

  void handle_message(const std::string& message) { handle_ipc_message(message, commands_); }

  // A finished load after the first: a reloaded preview page.
  void handle_later_load() {
    if (!reload_boot_pending_) return;
    reload_boot_pending_ = false;
    run_script(state_.boot_script);
    // The new page starts with an empty status line and no notice on it.
    state_.patches.status.shown.clear();
    state_.patches.status.notice.reset();
    // The dialog the player has not answered yet is on the new page too.
    if (const auto& open = state_.patches.modal.open) run_script(patch_script({{"modal", open->modal}}));
  }

  void handle_loop_event(uint8_t code) {
    switch (static_cast<UserEvent>(code)) {
      case UserEvent::Tick:
        if (!view_) return;
        if (state_.page_ready) pump();
        if (++state_.tick_counter >= kSaveEveryTicks) {
          state_.tick_counter = 0;
          save_position();
        }
        return;
      case UserEvent::Exit:
        save_position();
        loop_->quit(0);
        return;
      case UserEvent::Minimize:
        window_->minimize();
        return;
      case UserEvent::DragWindow:
        window_->start_drag();
        return;
      case UserEvent::ReloadPreview:
        reload_preview();
        return;
      case UserEvent::PageLoaded:
        state_.page_ready = true;
        if (view_) {
          run_script(state_.boot_script);
          pump();
        }
        window_->show();
        // The page has its boot text; only a reloaded preview page asks for
        // it again. Whatever the feeds took before the window is given back.
        if (!state_.watched_page_path) state_.boot_script = std::string();
        platform::release_free_memory();
        return;
    }
  }

  void handle_close_request() {
    if (!start_.commands.is_closed()) start_.commands.send(WorkerCommand::Exit{});
    save_position();
    loop_->quit(0);
  }

  int run() {
    return loop_->run([this](uint8_t code) { handle_loop_event(code); });
  }

  platform::EventLoop& loop() { return *loop_; }
  platform::Window& window() { return *window_; }
  GuiState& state() { return state_; }

 private:
  void run_script(const std::string& script) {
    if (view_) view_->run_script(script);
  }

  void pump() {
    pump_worker_events(start_.event_receiver, state_.language, state_.patches,
                       [this](const std::string& script, bool swaps_controls) {
                         if (!view_) return;
                         if (swaps_controls) {
                           view_->run_script_swapping_controls(script);
                         } else {
                           view_->run_script(script);
                         }
                       });
  }

  void save_position() { (void)save_window_state(window_->geometry()); }

  void reload_preview() {
    if (!view_ || !state_.watched_page_path) return;
    auto html = read_text_file(*state_.watched_page_path, kMaxPreviewPageBytes);
    if (!html) return;
    view_->load_html(*html);
    // A script run now would reach the document being replaced: the new one
    // gets its boot when it has loaded (PageLoaded comes only once per run).
    reload_boot_pending_ = true;
  }

  GuiStart start_;
  std::unique_ptr<platform::EventLoop> loop_;
  std::unique_ptr<platform::Window> window_;
  std::unique_ptr<platform::WebView> view_;
  GuiState state_;
  PageCommandContext commands_;
  bool reload_boot_pending_ = false;
};

// The boot configuration as the script that hands it to the page. The
// configuration itself, feeds and pictures included, is gone once its text
// is made.
struct BootText {
  std::string script;
  // The page fetches a feed itself when it got the address without data,
  // unless the host refused the feed for its length: the page, reading
  // under the same bound, would only lose it again.
  std::vector<std::string> page_fetched_feeds;
};

BootText make_boot_text(const BootInputs& inputs) {
  std::vector<std::string> too_large;
  const nlohmann::json boot = build_boot_config(inputs, [&](std::string_view address) {
    auto feed = fetch_feed_json(address);
    if (!feed && feed.error() == FeedFailure::TooLarge) too_large.emplace_back(address);
    return feed;
  });
  BootText text;
  for (const char* feed : {"newsFeed", "changelogFeed"}) {
    const std::string& address = boot[std::string(feed) + "Url"].get_ref<const std::string&>();
    if (!address.empty() && boot[std::string(feed) + "Data"].is_null() &&
        std::find(too_large.begin(), too_large.end(), address) == too_large.end()) {
      text.page_fetched_feeds.push_back(address);
    }
  }
  text.script = boot_script(boot);
  return text;
}

}  // namespace

PageDocument choose_page_document(bool preview, std::string_view builtin_html,
                                  const std::optional<fs::path>& current_dir) {
  PageDocument document{std::string(builtin_html), std::nullopt};
  if (!preview || !current_dir) return document;
  const fs::path path = *current_dir / fs::path(kPreviewPagePath);
  std::error_code error;
  if (fs::is_regular_file(path, error)) {
    if (auto html = read_text_file(path, kMaxPreviewPageBytes)) document.html = std::move(*html);
  }
  if (fs::is_regular_file(path, error)) {
    document.watched_path = path;
    log::info(log::kGui, "Предпросмотр: HTML с диска {} (автообновление при сохранении)", path.string());
  } else {
    log::info(log::kGui, "Предпросмотр: нет {}, используется встроенный HTML", path.string());
  }
  return document;
}

fs::path webview_data_folder() {
  // The same per-user folder as the file-state cache.
  if (const auto cache_file = resolve_file_state_cache_path(); cache_file && cache_file->has_parent_path()) {
    return cache_file->parent_path() / "WebView2";
  }
  return fs::path("DovrikLauncher") / "WebView2";
}

WindowSize window_inner_size(const LauncherBundle& bundle) {
  return {std::max(bundle.window_width, kMinWidth), std::max(bundle.window_height, kMinHeight)};
}

std::expected<void, std::string> run_gui(GuiStart start) {
  // The display first: without one there is no window to gather the page for.
  auto loop = platform::EventLoop::create();
  if (!loop) return std::unexpected(std::move(loop.error()));

  GuiState state;
  state.language = start.settings->with([](const LauncherSettings& s) { return s.language; });

  const BootInputs inputs{
      .bundle = start.bundle,
      .settings = start.settings,
      .language = state.language,
      .background_image_path = start.background_image_path,
      .logo_path = start.logo_path,
      .featured_servers = start.featured_servers,
      .version_text = start.version_text,
  };
  BootText boot = make_boot_text(inputs);
  state.boot_script = std::move(boot.script);

  std::error_code cwd_error;
  const fs::path cwd = fs::current_path(cwd_error);
  PageDocument document = choose_page_document(start.preview, builtin_page_html(),
                                               cwd_error ? std::nullopt : std::optional<fs::path>(cwd));
  state.watched_page_path = document.watched_path;

  const WindowSize size = window_inner_size(start.bundle);
  platform::WindowOptions options{
      .title = start.bundle.project_name,
      .width = size.width,
      .height = size.height,
      .background = kWindowBackground,
      .icon = platform::decode_scaled_rgba(builtin_logo_png(), kIconSize, kIconSize),
  };
  auto window = platform::Window::create(**loop, options);
  if (!window) return std::unexpected(std::move(window.error()));
  restore_window_position((*window)->geometry());

  GuiSession session(std::move(start), std::move(*loop), std::move(*window), std::move(state));
  const platform::EventLoopProxy proxy = session.loop().proxy();

  const fs::path data_folder = fs::absolute(webview_data_folder(), cwd_error);
  std::error_code folder_error;
  fs::create_directories(data_folder, folder_error);  // the web view is tried all the same

  auto page_loaded = std::make_shared<std::atomic<bool>>(false);
  platform::WebViewOptions view_options{
      .data_folder = data_folder,
      .cross_origin_fetch_addresses = std::move(boot.page_fetched_feeds),
      .on_message = [&session](std::string message) { session.handle_message(message); },
      .on_load_finished =
          [page_loaded, proxy, &session] {
            if (!page_loaded->exchange(true)) {
              proxy.post(code_of(UserEvent::PageLoaded));
            } else {
              session.handle_later_load();
            }
          },
  };
  auto view = platform::WebView::create(session.window(), std::move(view_options));
  if (!view) return std::unexpected(std::move(view.error()));
  (*view)->load_html(document.html);
  document.html = std::string();  // the web view holds its own copy
  session.attach(std::move(*view));

  if (session.state().watched_page_path) {
    std::thread(watch_preview_file, proxy, *session.state().watched_page_path).detach();
  }
  std::thread(run_tick_thread, proxy).detach();

  const int exit_code = session.run();
  // Nothing is shut down: the tasks end with the process.
  platform::exit_process_now(exit_code);
}

}  // namespace launcher
