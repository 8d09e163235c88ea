/*
 * Runs the update controller. run either answers commands in preview mode, or calls start_up,
 * which picks the update source while a launcher update check runs in a parallel task, and then
 * loops in serve over the GUI's commands. The chosen address sits in a BaseUrlHolder and the
 * cancel flag in the PatcherContext record, and every update job shares both, so a source switch
 * or a Cancel reaches a job that is already running. At most one job exists; it is held in job_
 * and dropped once it has finished. Exit cancels the job and waits for it only a bounded time.
 * build_patch_http_client turns the [network] settings into the patch engine's client.
 */
#include "update/controller.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/update_sources.h"
#include "net/proxy.h"
#include "patch/context.h"
#include "patch/source_location.h"
#include "update/update_job.h"

namespace launcher {
namespace {

// Sent as a log line when a check or Play arrives while a job still runs.
constexpr std::string_view kUpdateRunning = "__qxi18n:launcherUpdateRunning";
// Status text shown both on Cancel and at Exit, before any job has actually stopped.
constexpr std::string_view kCancelling = "Отмена обновления...";

// Seconds from the configuration as a time-out; absurdly large values are
// held at a bound the millisecond count can carry.
std::chrono::milliseconds seconds_setting(uint64_t seconds) {
  // 10^12 seconds are 10^15 milliseconds, well inside a 64-bit count. For example, 30 gives 30000
  // ms, while UINT64_MAX would overflow the conversion and is held at 10^15 ms instead.
  constexpr uint64_t kLargest = 1'000'000'000'000;
  return std::chrono::seconds(std::min(seconds, kLargest));
}

class Controller {
 public:
  Controller(ControllerStart start, const WorkerOptions& options) : start_(std::move(start)), options_(options) {}

  void run() {
    // Preview never builds a context or runs a job. A false start_up means a stop came during
    // start-up, so serve is skipped.
    if (start_.preview) return run_preview();
    if (start_up()) serve();
  }

 private:
  void send(GuiEvent event) const { start_.events.send(std::move(event)); }
  void log_line(std::string_view text) const { send(GuiEvent::LogLine{std::string(text)}); }

  void run_preview() {
    send(GuiEvent::StatusText{"Предпросмотр: только интерфейс"});
    log_line("Режим предпросмотра — без сети и загрузок. «Полная проверка» и «Играть» отключены.");
    for (;;) {
      // An empty result means every sender is gone or the task is stopping. Cancel and any other
      // command fall through the chain unanswered.
      auto command = start_.commands.receive(this_task::stop_token());
      if (!command) return;
      if (command->get_if<WorkerCommand::StartGame>()) {
        log_line("Предпросмотр: запуск клиента отключён.");
      } else if (command->get_if<WorkerCommand::StartCheck>()) {
        log_line("Предпросмотр: «Полная проверка» недоступна.");
      } else if (command->get_if<WorkerCommand::SetUpdateServer>()) {
        log_line("Предпросмотр: смена сервера обновлений недоступна.");
      } else if (command->get_if<WorkerCommand::Exit>()) {
        log::info(log::kLauncher, "Выход из предпросмотра");
        return;
      }
    }
  }

  bool is_manual_choice(const std::string& normalized) const {
    const auto& list = start_.manual_mirror_urls;
    // Each listed URL is normalised before the comparison, so a listed URL written in another
    // spelling still matches the already normalised input.
    return std::any_of(list.begin(), list.end(), [&](const std::string& url) { return normalize_url(url) == normalized; });
  }

  // False when the task was stopped meanwhile.
  bool start_up() {
    // Both values are read in one access to the shared settings, so they come from the same state.
    const auto [preferred, language] = start_.settings->with(
        [](const LauncherSettings& s) { return std::pair(s.preferred_update_server_url, s.language); });

    // The launcher update check runs beside the choice of source.
    auto check = spawn([events = start_.events, config = clone_config(start_.config),
                        version = start_.current_version, check_options = options_.update_check] {
      (void)check_launcher_update(version, config, events, check_options);
      return 0;
    });

    std::string chosen;
    const std::string wanted = normalize_url(preferred);
    // A saved preference counts only while it is still on the manual list; otherwise, or when none
    // is saved, select_best_server picks the source.
    if (!wanted.empty() && is_manual_choice(wanted)) {
      chosen = wanted;
      send(GuiEvent::SourceReady{0, source_display_label(language, wanted, *start_.update_sources)});
    } else {
      chosen = select_best_server(start_.config, *start_.update_sources, language, start_.events, options_.selector)
                   .address;
    }
    // Polls every 200 ms so that a stop request is seen while the check runs, and keeps polling
    // until wait_for reports the task done.
    while (!check.wait_for(std::chrono::milliseconds(200))) {
      if (this_task::stop_requested()) check.abort();
    }
    // A stop during selection or during the check ends start-up before any context exists, so
    // serve never runs.
    if (this_task::stop_requested()) return false;

    // holder_ and the record share one BaseUrlHolder, so a later set_base_url changes the source
    // for the context and for every job made from it.
    holder_ = std::make_shared<BaseUrlHolder>(chosen);
    auto record = std::make_shared<PatcherContextRecord>();
    record->events = start_.events;
    record->config = clone_config(start_.config);
    record->http_client = build_patch_http_client(start_.config.network, start_.events);
    record->current_source = holder_;
    record->cancel = std::make_shared<CancelFlag>();
    record->settings = start_.settings;
    record->update_sources = start_.update_sources;
    // cancel_ aliases the record's flag, so setting it is what a running job sees.
    cancel_ = record->cancel;
    context_ = std::move(record);
    // Tells the GUI the chosen address together with the saved preference.
    send_mirror_urls();
    return true;
  }

  void send_mirror_urls() const {
    send(GuiEvent::MirrorUrls{holder_->base_url(), start_.settings->get().preferred_update_server_url});
  }

  void serve() {
    for (;;) {
      auto command = start_.commands.receive(this_task::stop_token());
      if (!command) {
        // Every sender gone (or the runtime stopping): a running job goes on
        // to its end by itself.
        if (job_) job_->detach();
        return;
      }
      // A finished job is cleared first, so each branch below sees job_ empty once the previous
      // work has ended.
      drop_finished_job();
      if (command->get_if<WorkerCommand::StartGame>()) {
        start_game();
      } else if (const auto* check = command->get_if<WorkerCommand::StartCheck>()) {
        log::info(log::kLauncher, "Пользователь запросил проверку файлов (full_scan={})", check->full_scan);
        request_job(check->full_scan, false);
      } else if (const auto* server = command->get_if<WorkerCommand::SetUpdateServer>()) {
        set_update_server(*server);
      } else if (command->get_if<WorkerCommand::Cancel>()) {
        // This only raises the shared flag; the job stops on its own. With no job running it has
        // no lasting effect, since the next job starts with the flag cleared.
        cancel_->set();
        send(GuiEvent::StatusText{std::string(kCancelling)});
      } else if (command->get_if<WorkerCommand::Exit>()) {
        return exit_sequence();
      }
    }
  }

  void drop_finished_job() {
    if (job_ && job_->is_finished()) job_.reset();
  }

  // Play moments after the client started (the second click of a double
  // click that came once the first job had ended) starts nothing.
  void start_game() {
    drop_finished_job();
    // The restart guard applies only when no job runs; with a job running, request_job just
    // reports that an update is under way.
    if (!job_ && client_started_moments_ago(*client_starts_, options_.client_restart_guard, start_.events)) return;
    request_job(false, true);
  }

  void request_job(bool full_scan, bool launch_after) {
    drop_finished_job();
    // Only one job may run at a time, so a second request is answered with a log line and dropped.
    if (job_) return log_line(kUpdateRunning);
    // The GUI learns that a job is running before its task is spawned.
    send(GuiEvent::UpdateRunning{true});
    // The job is made (and the cancel flag cleared) here, before its task
    // starts: a Cancel handled after this line is never undone.
    UpdateJob job = make_update_job(context_, start_.events, clone_config(start_.config), start_.update_sources,
                                    full_scan, launch_after);
    // The start record is shared with start_game's guard, so client starts made by this job count
    // for that guard.
    job.client_starts = client_starts_;
    job.client_restart_guard = options_.client_restart_guard;
    // The job is moved into the task; job_ holds the only handle for waiting on it, aborting it or
    // detaching it.
    job_.emplace(spawn([job = std::move(job)]() mutable {
      run_update_job(std::move(job));
      return 0;
    }));
  }

  // Saves the new preference and, when the save worked, stores it in the
  // shared record (no other field is touched).
  void save_preference(const std::string& url) {
    LauncherSettings copy = start_.settings->get();
    copy.preferred_update_server_url = url;
    if (save_launcher_settings(copy)) {
      // Changing only this one field in place keeps any change another thread made to the other
      // fields since get().
      start_.settings->update([&](LauncherSettings& s) { s.preferred_update_server_url = url; });
    }
  }

  void set_update_server(const WorkerCommand::SetUpdateServer& command) {
    // Blank or whitespace-only input means switching back to automatic choice.
    const std::string_view text = trim_unicode_whitespace(command.url);
    if (text.empty()) {
      // The empty preference is saved first, and stays saved even if the selection below is
      // interrupted.
      save_preference("");
      const std::string language = start_.settings->get().language;
      const SourceChoice choice =
          select_best_server(start_.config, *start_.update_sources, language, start_.events, options_.selector);
      if (this_task::stop_requested()) return;  // stopped while choosing: nothing is switched
      holder_->set_base_url(choice.address);
      log_line("Источник обновлений: автоматический выбор.");
    } else {
      const std::string url = normalize_url(text);
      // An unlisted URL changes nothing: there is no save, no switch, no mirror update and no
      // rerun.
      if (!is_manual_choice(url)) return log_line("Этот URL недоступен для ручного выбора (нет в списке VPS).");
      save_preference(url);
      holder_->set_base_url(url);
      log_line("Источник обновлений сохранён (ручной выбор VPS).");
    }
    send_mirror_urls();
    // A rerun goes through request_job, so it is dropped while a job still runs.
    if (command.rerun_check) request_job(false, false);
  }

  void exit_sequence() {
    log::info(log::kLauncher, "Пользователь завершил работу апдейтера");
    // The flag is raised even when no job exists, and before any waiting, so a running job starts
    // stopping during the grace period.
    cancel_->set();
    send(GuiEvent::StatusText{std::string(kCancelling)});
    if (!job_) return;
    // Waits up to exit_grace (2000 ms by default). Past that, the task is aborted and detached
    // instead of joined.
    if (!job_->wait_for(options_.exit_grace)) {
      log::warn(log::kLauncher, "Задача обновления не завершилась вовремя, выполняем abort");
      job_->abort();
      job_->detach();
    }
    job_.reset();
  }

  ControllerStart start_;
  WorkerOptions options_;
  std::shared_ptr<BaseUrlHolder> holder_;
  std::shared_ptr<CancelFlag> cancel_;
  PatcherContext context_;
  // This is initialised from options_, which must stay declared above this field so that the clock
  // is already set when this runs.
  std::shared_ptr<ClientStartRecord> client_starts_ = std::make_shared<ClientStartRecord>(options_.client_clock);
  // Empty while no job runs; drop_finished_job resets it once the task has ended.
  std::optional<JoinHandle<int>> job_;
};

}  // namespace

net::HttpClient build_patch_http_client(const NetworkConfig& network, const GuiEventSender& events) {
  net::HttpClientSettings settings;
  settings.connect_timeout = seconds_setting(network.connect_timeout_sec);
  settings.total_timeout = seconds_setting(network.read_timeout_sec);
  const auto proxy = net::parse_proxy(network.proxy);
  // parse_proxy fails on text it cannot use. A success holding nothing means no proxy is set, and
  // only a present proxy is kept, as trimmed text.
  if (!proxy) {
    events.send(GuiEvent::LogLine{"Некорректный прокси в config.toml, работаем без него"});
  } else if (*proxy) {
    settings.proxy = std::string(trim_unicode_whitespace(network.proxy));
  }
  auto client = net::HttpClient::create(std::move(settings));
  // Settings the client refuses give a default-constructed client, and no message is sent for
  // that.
  return client ? std::move(*client) : net::HttpClient();
}

// Uses the default WorkerOptions: a 2 s exit grace, a 10 s restart guard and the steady clock.
void run_worker(ControllerStart start) { run_worker(std::move(start), WorkerOptions{}); }

void run_worker(ControllerStart start, const WorkerOptions& options) { Controller(std::move(start), options).run(); }

}  // namespace launcher
