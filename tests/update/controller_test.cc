/*
 * Drives the update controller end to end: each test builds a fixture with its own temporary game
 * folder, per-user folders and config, then `start()` runs `run_worker` on a separate task that
 * reads `WorkerCommand`s from a channel and reports `GuiEvent`s into an `EventLog`. Tests send
 * commands and wait for events, log lines, files in the game folder or requests seen by a local
 * `TestServer`. `start()` copies the config, settings, sources and options as they stand, so each
 * test sets them before calling it. Only the shared settings record stays shared with the running
 * controller, and `stop()` ends the task with `Exit`. The guard-clock globals replace the
 * controller's clock for the client-restart test and keep their value across every test.
 */
#include "update/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "core/runtime.h"
#include "core/scoped_env.h"
#include "support/wait.h"
#include "update_fixture.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::EventLog;
using testing::PublishedGame;
using testing::TempDir;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// The log line the controller sends when it is asked to start a job while one is still running;
// the tests match it exactly.
constexpr const char* kRunning = "__qxi18n:launcherUpdateRunning";

// A controller task fed through its command channel, over a real game
// folder and per-user folder, reporting through a real event channel.
class ControllerTest : public ::testing::Test {
 protected:
  // APPDATA and LOCALAPPDATA point into the temporary folder, so the saved settings file (read
  // back by `saved_settings`) and the cache land there.
  ControllerTest() {
    env_.set("APPDATA", (dir_.path() / "appdata").string());
    env_.set("LOCALAPPDATA", (dir_.path() / "local").string());
    config_.game.game_path = game().string();
    config_.game.game_exe = "client.sh";
    config_.network.connect_timeout_sec = 5;
    config_.network.read_timeout_sec = 120;
    config_.network.max_parallel_downloads = 4;
    settings_.language = "en";
    settings_.max_parallel_downloads = 4;
    settings_.cache_in_appdata = true;
  }

  // Stops the task before any member is destroyed, so the controller ends while its channels,
  // environment and temporary folder still exist.
  ~ControllerTest() override { stop(); }

  fs::path game() const { return dir_.path() / "game"; }

  // The named sources: the configured update address and mirrors.
  void set_sources(const std::string& primary, std::vector<std::string> mirrors = {}) {
    // Labels follow list order: a primary with two mirrors gives "Primary", "Mirror 1", "Mirror
    // 2", and `manual_` gets the same URLs in the same order. Call this before `start()`, which
    // copies these vectors.
    config_.server.update_server_url = primary;
    config_.server.mirrors = mirrors;
    sources_ = {{"Primary", primary}};
    manual_ = {primary};
    for (std::size_t i = 0; i < mirrors.size(); ++i) {
      sources_.push_back({fmt::format("Mirror {}", i + 1), mirrors[i]});
      manual_.push_back(mirrors[i]);
    }
  }

  // Each call makes fresh channels and copies the current fixture state. Later changes to
  // `config_`, `settings_` or `options_` reach only the next `start()`; the loop test calls
  // `stop()` before each new start.
  void start(bool preview = false) {
    auto [events, receiver] = make_gui_event_channel();
    auto [commands, command_receiver] = make_worker_command_channel();
    events_.emplace(std::move(receiver));
    commands_ = std::move(commands);
    // The controller and the test share this record, so tests read through it whatever preference
    // the controller keeps in memory.
    shared_settings_ = std::make_shared<SharedSettingsRecord>(settings_);
    ControllerStart start{
        .events = std::move(events),
        .config = config_,
        .current_version = "1.0.16",
        .manual_mirror_urls = manual_,
        .commands = std::move(command_receiver),
        .settings = shared_settings_,
        .update_sources = std::make_shared<const std::vector<UpdateSource>>(sources_),
        .preview = preview,
    };
    // `options_` is captured by value. The lambda returns 0 only so the handle has a value to join
    // on.
    worker_.emplace(spawn([start = std::move(start), options = options_]() mutable {
      run_worker(std::move(start), options);
      return 0;
    }));
  }

  void send(WorkerCommand command) { commands_.send(std::move(command)); }

  // Sends Exit (unless the worker ended already) and waits for the task.
  void stop() {
    // With no task running this does nothing, so a test that already stopped or reset the worker
    // leaves the destructor harmless.
    if (!worker_) return;
    send(WorkerCommand::Exit{});
    // A controller that does not end within 120 s is recorded as a failure, and the handle is
    // still dropped.
    EXPECT_TRUE(worker_->wait_for(std::chrono::seconds(120))) << "the controller did not end";
    worker_.reset();
  }

  EventLog& events() { return *events_; }

  // The events sent from now on up to the StatusText of a Cancel sent as a
  // marker: what the commands before it produced.
  std::vector<GuiEvent> events_until_marker() {
    // With no job running, the controller answers Cancel with this status text, as the
    // cancel-without-a-job test shows. Because commands are handled in order, everything received
    // before that status came from the earlier commands. The marker itself is not returned.
    send(WorkerCommand::Cancel{});
    std::vector<GuiEvent> found;
    events().wait_for_event([&](const GuiEvent& e) {
      const auto* status = e.get_if<GuiEvent::StatusText>();
      if (status && status->text == "Отмена обновления...") return true;
      found.push_back(e);
      return false;
    });
    return found;
  }

  // Sends a command that starts a job. A job that has just sent its last
  // event may not have been noticed as finished yet; the controller then
  // answers that one is running, so the command is sent again.
  void start_job_once_idle(const WorkerCommand& command) {
    // UpdateRunning means the job started, and the busy line means the previous job is still
    // counted as running. Up to 1000 tries with 20 ms pauses allow at least 20 s of waiting. An
    // ASSERT here only leaves this helper, not the calling test.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      send(command);
      const auto answer = events().wait_for_event([](const GuiEvent& e) {
        const auto* line = e.get_if<GuiEvent::LogLine>();
        return e.get_if<GuiEvent::UpdateRunning>() || (line && line->text == kRunning);
      });
      ASSERT_TRUE(answer);
      if (answer->get_if<GuiEvent::UpdateRunning>()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the finished job was never noticed";
  }

  // Reads the settings file the controller writes under the fixture's APPDATA. It is empty when
  // the file is missing or unreadable, for example when nothing was saved.
  std::optional<LauncherSettings> saved_settings() const {
    auto read = read_launcher_settings_file(dir_.path() / "appdata" / "DovrikLauncher" / "launcher_settings.toml");
    if (!read) return std::nullopt;
    return *read;
  }

  // Declaration order sets destruction order: `worker_` goes first and `dir_` last, so the
  // environment is restored and the task is gone before the folder is removed.
  TempDir dir_;
  testing::ScopedEnv env_;
  testing::LogCapture log_;
  Config config_;
  LauncherSettings settings_;
  std::vector<UpdateSource> sources_;
  std::vector<std::string> manual_;
  WorkerOptions options_;
  SharedSettings shared_settings_;
  // Optional because the receiver only exists after `start()`; calling `events()` before then
  // dereferences an empty optional.
  std::optional<EventLog> events_;
  WorkerCommandSender commands_;
  std::optional<JoinHandle<int>> worker_;
};


// With no preference saved, the only source is chosen by label and `preferred_url` stays empty.
// `StartCheck{false}` is the quick check, as the logged `full_scan=false` confirms, and the
// version in the log is the one `start()` passes.
TEST_F(ControllerTest, AStartCheckInstallsEveryFile) {
  PublishedGame published({{"data/a.pak", testing::sample_bytes(200'000, 3)}, {"b.txt", "second"}, {"c/d/e.bin", "x"}});
  TestServer server;
  server.serve_folder(published.folder());
  set_sources(server.base_url());
  start();
  const auto ready = events().wait_for<GuiEvent::SourceReady>();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->source_label, "Primary");
  const auto urls = events().wait_for<GuiEvent::MirrorUrls>();
  ASSERT_TRUE(urls);
  EXPECT_EQ(urls->active_url, server.base_url());
  EXPECT_EQ(urls->preferred_url, "");

  send(WorkerCommand::StartCheck{false});
  ASSERT_TRUE(events().wait_for<GuiEvent::UpdateRunning>());
  const auto end = events().wait_for_job_end();
  ASSERT_TRUE(end && end->get_if<GuiEvent::PatchComplete>());
  EXPECT_TRUE(published.installed_in(game()));
  EXPECT_THAT(log_.out(), HasSubstr("Пользователь запросил проверку файлов (full_scan=false)"));
  EXPECT_THAT(log_.out(), HasSubstr("Проверка обновления апдейтера: текущая версия 1.0.16"));
}

// `big.bin` is served 16 KiB per 100 ms, so its 2,000,000 bytes take about 122 steps, roughly 12
// s. The job is still downloading when the second check, the Play and the Cancel arrive.
TEST_F(ControllerTest, OneJobAtATimeAndCancelLeavesNoWrongFile) {
  PublishedGame published({{"big.bin", testing::sample_bytes(2'000'000, 5)}, {"small.txt", "small"}});
  TestServer server;
  server.serve_folder(published.folder());
  server.set_fault("/game/big.bin", testing::paced_body(16 * 1024, std::chrono::milliseconds(100)));
  set_sources(server.base_url());
  start();

  send(WorkerCommand::StartCheck{true});
  ASSERT_TRUE(events().wait_for<GuiEvent::UpdateRunning>());
  ASSERT_TRUE(events().wait_for<GuiEvent::FileStarted>(
      [](const GuiEvent::FileStarted& f) { return f.path == "big.bin"; }));
  send(WorkerCommand::StartCheck{false});
  ASSERT_TRUE(events().wait_for_line(kRunning));
  send(WorkerCommand::StartGame{});
  ASSERT_TRUE(events().wait_for_line(kRunning));
  send(WorkerCommand::Cancel{});
  const auto end = events().wait_for_job_end();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->get_if<GuiEvent::UpdateCancelled>());
  // Only one job ever started: the busy answers to the second check and to Play did not queue a
  // job.
  EXPECT_EQ(events().of<GuiEvent::UpdateRunning>().size(), 1u) << "the second requests started nothing";
  EXPECT_TRUE(published.nothing_wrong_in(game()));
  // The cancelled download leaves no partial or finished `big.bin` in the game folder.
  EXPECT_FALSE(fs::exists(game() / "big.bin"));

  // Once the job has ended, the next check runs and completes.
  server.clear_faults();
  start_job_once_idle(WorkerCommand::StartCheck{false});
  const auto second = events().wait_for_job_end();
  ASSERT_TRUE(second && second->get_if<GuiEvent::PatchComplete>());
  EXPECT_TRUE(published.installed_in(game()));
}

// A hand-chosen dead primary is used without probing (latency 0). Its failure ends the job with
// MirrorFailed, which offers every listed source with its label in list order.
TEST_F(ControllerTest, ADeadSourceOffersTheMirrorsAndAnotherListedSourceCompletes) {
  PublishedGame published({{"a.bin", "first"}, {"b.bin", "second"}});
  TestServer mirror;
  mirror.serve_folder(published.folder());
  const std::string dead = testing::refusing_url();
  set_sources(dead, {mirror.base_url()});
  settings_.preferred_update_server_url = dead;  // chosen by hand before
  start();
  const auto ready = events().wait_for<GuiEvent::SourceReady>();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->latency_ms, 0u);

  send(WorkerCommand::StartCheck{false});
  const auto failed = events().wait_for_job_end();
  ASSERT_TRUE(failed && failed->get_if<GuiEvent::MirrorFailed>());
  const auto& offer = *failed->get_if<GuiEvent::MirrorFailed>();
  EXPECT_THAT(offer.error, HasSubstr("Ошибка загрузки манифеста"));
  EXPECT_EQ(offer.sources,
            (std::vector<MirrorChoice>{{"Primary", dead}, {"Mirror 1", mirror.base_url()}}));

  // The blanks and trailing slash around the mirror URL are dropped before it is matched against
  // the list. The `true` makes the choice also start a job, which is why the helper waits for
  // UpdateRunning.
  start_job_once_idle(WorkerCommand::SetUpdateServer{" " + mirror.base_url() + "/ ", true});
  EXPECT_THAT(events().lines(), Contains("Источник обновлений сохранён (ручной выбор VPS)."));
  const auto urls = events().of<GuiEvent::MirrorUrls>();
  ASSERT_GE(urls.size(), 2u) << "one at start, one for the choice";
  EXPECT_EQ(urls.back().active_url, mirror.base_url());
  EXPECT_EQ(urls.back().preferred_url, mirror.base_url());
  const auto end = events().wait_for_job_end();
  ASSERT_TRUE(end && end->get_if<GuiEvent::PatchComplete>());
  EXPECT_TRUE(published.installed_in(game()));
  // The choice is kept both in the shared record and in the saved settings file.
  EXPECT_EQ(shared_settings_->get().preferred_update_server_url, mirror.base_url());
  ASSERT_TRUE(saved_settings());
  EXPECT_EQ(saved_settings()->preferred_update_server_url, mirror.base_url());
}

// With the dead source as the only one listed, the job ends in UpdateFailed carrying the
// connection error instead of offering mirrors.
TEST_F(ControllerTest, ADeadOnlySourceFails) {
  const std::string dead = testing::refusing_url();
  set_sources(dead);
  settings_.preferred_update_server_url = dead;
  start();
  send(WorkerCommand::StartCheck{false});
  const auto end = events().wait_for_job_end();
  ASSERT_TRUE(end && end->get_if<GuiEvent::UpdateFailed>());
  EXPECT_THAT(end->get_if<GuiEvent::UpdateFailed>()->error, HasSubstr("connection refused"));
}

TEST_F(ControllerTest, ADeadPrimaryLosesToTheAnsweringMirrorAtOnce) {
  PublishedGame published({{"a.bin", "first"}});
  testing::SilentListener primary;  // its probes only end at their timers
  TestServer mirror;
  mirror.serve_folder(published.folder());
  set_sources(primary.base_url(), {mirror.base_url()});
  // A 600 s selection deadline means only an answering probe, never the deadline, can end the
  // choice within the 20 s bound checked below.
  options_.selector.deadline = std::chrono::seconds(600);
  options_.update_check.request_timeout = std::chrono::seconds(1);  // the launcher check asks the silent one too
  const auto started = Clock::now();
  start();
  const auto ready = events().wait_for<GuiEvent::SourceReady>();
  const auto chosen_after = Clock::now() - started;
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->source_label, "Mirror 1");
  // Waiting for the silent probes would take four steps of 6 s each.
  EXPECT_LT(chosen_after, std::chrono::seconds(20));
  std::printf("[ figure ] mirror chosen %lld ms after the controller started\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(chosen_after).count()));
  const auto urls = events().wait_for<GuiEvent::MirrorUrls>();
  ASSERT_TRUE(urls);
  EXPECT_EQ(urls->active_url, mirror.base_url());

  send(WorkerCommand::StartCheck{false});
  const auto end = events().wait_for_job_end();
  ASSERT_TRUE(end && end->get_if<GuiEvent::PatchComplete>());
  EXPECT_TRUE(published.installed_in(game()));
  // Exactly one request for the file shows it was fetched only from the chosen mirror, once.
  EXPECT_EQ(mirror.request_count("/game/a.bin"), 1);
}

TEST_F(ControllerTest, AListedPreferenceIsUsedWithoutProbing) {
  TestServer primary, mirror;
  set_sources(primary.base_url(), {mirror.base_url()});
  // The preference has blanks and a slash around it, yet still matches Mirror 1. `preferred_url`
  // below reports it unchanged, and no `/health` probe is made on either server.
  settings_.preferred_update_server_url = "  " + mirror.base_url() + "/ ";
  start();
  const auto ready = events().wait_for<GuiEvent::SourceReady>();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->latency_ms, 0u);
  EXPECT_EQ(ready->source_label, "Mirror 1");
  const auto urls = events().wait_for<GuiEvent::MirrorUrls>();
  ASSERT_TRUE(urls);
  EXPECT_EQ(urls->active_url, mirror.base_url());
  EXPECT_EQ(urls->preferred_url, "  " + mirror.base_url() + "/ ");
  EXPECT_EQ(primary.request_count("/health") + mirror.request_count("/health"), 0);
}

// A preference that is not on the list is not used: sources are probed, the primary becomes
// active, and the stored preference is still reported and kept unchanged.
TEST_F(ControllerTest, AnUnlistedPreferenceIsKeptButNotUsed) {
  TestServer primary;
  primary.put("/health", "ok");
  set_sources(primary.base_url());
  settings_.preferred_update_server_url = "http://not-listed.test";
  start();
  const auto urls = events().wait_for<GuiEvent::MirrorUrls>();
  ASSERT_TRUE(urls);
  EXPECT_EQ(urls->active_url, primary.base_url());
  EXPECT_EQ(urls->preferred_url, "http://not-listed.test");
  EXPECT_GT(primary.request_count("/health"), 0);
  EXPECT_EQ(shared_settings_->get().preferred_update_server_url, "http://not-listed.test");
}

TEST_F(ControllerTest, SettingTheSourceByHandOrAutomatically) {
  TestServer primary, mirror;
  primary.put("/health", "ok");
  set_sources(primary.base_url(), {mirror.base_url()});
  settings_.preferred_update_server_url = mirror.base_url();
  start();
  ASSERT_TRUE(events().wait_for<GuiEvent::MirrorUrls>());

  // An address outside the list changes nothing and runs nothing.
  send(WorkerCommand::SetUpdateServer{"http://elsewhere.test", true});
  // Exactly one event, the refusal line, comes before the marker; the preference stays the mirror.
  const auto refused = events_until_marker();
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_TRUE(refused[0].get_if<GuiEvent::LogLine>());
  EXPECT_EQ(refused[0].get_if<GuiEvent::LogLine>()->text, "Этот URL недоступен для ручного выбора (нет в списке VPS).");
  EXPECT_EQ(shared_settings_->get().preferred_update_server_url, mirror.base_url());

  // Blanks ask for the automatic choice, which forgets the preference.
  send(WorkerCommand::SetUpdateServer{"   ", false});
  const auto automatic = events_until_marker();
  std::vector<std::size_t> tags;
  for (const GuiEvent& e : automatic) tags.push_back(e.tag());
  // The tags are compared as raw event indexes, in the order that the failure message names.
  EXPECT_EQ(tags, (std::vector<std::size_t>{13, 2, 18})) << "SourceReady, LogLine, MirrorUrls";
  EXPECT_EQ(automatic[1].get_if<GuiEvent::LogLine>()->text, "Источник обновлений: автоматический выбор.");
  EXPECT_EQ(automatic[2].get_if<GuiEvent::MirrorUrls>()->active_url, primary.base_url());
  EXPECT_EQ(automatic[2].get_if<GuiEvent::MirrorUrls>()->preferred_url, "");
  EXPECT_EQ(shared_settings_->get().preferred_update_server_url, "");
  ASSERT_TRUE(saved_settings());
  EXPECT_EQ(saved_settings()->preferred_update_server_url, "");
  // The language is still "en", so saving cleared only the preference and left the rest of the
  // settings file intact.
  EXPECT_EQ(saved_settings()->language, "en");
}

// Saving fails because APPDATA points at a regular file, set before `start()`. The controller
// still switches the active source and logs the same saved line. The in-memory preference keeps
// the primary, as the message at the end of this test says.
TEST_F(ControllerTest, AFailedSaveStillSwitchesTheSource) {
  TestServer primary, mirror;
  set_sources(primary.base_url(), {mirror.base_url()});
  settings_.preferred_update_server_url = primary.base_url();
  testing::write_file(dir_.path() / "not-a-folder", "");
  env_.set("APPDATA", (dir_.path() / "not-a-folder").string());  // the settings cannot be saved
  start();
  ASSERT_TRUE(events().wait_for<GuiEvent::MirrorUrls>());
  send(WorkerCommand::SetUpdateServer{mirror.base_url(), false});
  ASSERT_TRUE(events().wait_for_line("Источник обновлений сохранён (ручной выбор VPS)."));
  const auto urls = events().wait_for<GuiEvent::MirrorUrls>();
  ASSERT_TRUE(urls);
  EXPECT_EQ(urls->active_url, mirror.base_url());
  EXPECT_EQ(urls->preferred_url, primary.base_url()) << "the old preference stays in memory";
}

// A Cancel with no job only answers with its status text. The following Play still runs its check
// to PatchComplete and installs the files.
TEST_F(ControllerTest, ACancelWithoutAJobHasNoLastingEffect) {
  PublishedGame published({{"a.bin", "first"}});
  TestServer server;
  server.serve_folder(published.folder());
  set_sources(server.base_url());
  start();
  send(WorkerCommand::Cancel{});
  ASSERT_TRUE(events().wait_for<GuiEvent::StatusText>(
      [](const GuiEvent::StatusText& s) { return s.text == "Отмена обновления..."; }));
  send(WorkerCommand::StartGame{});
  const auto end = events().wait_for_job_end();
  ASSERT_TRUE(end && end->get_if<GuiEvent::PatchComplete>());
  EXPECT_TRUE(published.installed_in(game()));
}

TEST_F(ControllerTest, ExitAbortsAJobThatOutlivesItsGrace) {
  PublishedGame published({{"a.bin", "first"}});
  TestServer server;
  server.serve_folder(published.folder());
  server.put("/health", "ok");
  // The manifest trickles at 64 KiB per 60 s, so the job hangs inside its fetch. The loop below
  // waits, bounded by `kHang`, until the request has reached the server.
  server.set_fault("/game/manifest.json", testing::paced_body(64 * 1024, std::chrono::seconds(60)));
  set_sources(server.base_url());
  start();
  send(WorkerCommand::StartCheck{false});
  ASSERT_TRUE(events().wait_for<GuiEvent::UpdateRunning>());
  const auto deadline = Clock::now() + EventLog::kHang;
  while (server.request_count("/game/manifest.json") == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto exit_sent = Clock::now();
  send(WorkerCommand::Exit{});
  ASSERT_TRUE(worker_->wait_for(std::chrono::seconds(120)));
  // Exit took at least 2 s, so the controller waited out a grace period before aborting the job,
  // as the second log line confirms.
  EXPECT_GE(Clock::now() - exit_sent, std::chrono::seconds(2));
  worker_.reset();
  const std::string out = log_.out();
  EXPECT_THAT(out, HasSubstr("Пользователь завершил работу апдейтера"));
  EXPECT_THAT(out, HasSubstr("Задача обновления не завершилась вовремя, выполняем abort"));
  EXPECT_TRUE(events().wait_for<GuiEvent::StatusText>(
      [](const GuiEvent::StatusText& s) { return s.text == "Отмена обновления..."; }));
}

// With no job running, Exit logs no abort and produces exactly one StatusText, the same cancel
// text that Cancel gives.
TEST_F(ControllerTest, ExitWithoutAJobEndsAtOnce) {
  TestServer server;
  set_sources(server.base_url());
  settings_.preferred_update_server_url = server.base_url();
  start();
  send(WorkerCommand::Exit{});
  ASSERT_TRUE(worker_->wait_for(std::chrono::seconds(120)));
  worker_.reset();
  EXPECT_THAT(log_.out(), Not(HasSubstr("выполняем abort")));
  const auto status = events().of<GuiEvent::StatusText>();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].text, "Отмена обновления...");
}

TEST_F(ControllerTest, AClosedQueueLeavesARunningJobToFinish) {
  PublishedGame published({{"a.bin", testing::sample_bytes(40'000, 9)}});
  TestServer server;
  server.serve_folder(published.folder());
  // The manifest trickles in, so the job is inside its fetch when the queue closes.
  server.set_fault("/game/manifest.json", testing::paced_body(16, std::chrono::milliseconds(40)));
  set_sources(server.base_url());
  settings_.preferred_update_server_url = server.base_url();
  start();
  send(WorkerCommand::StartCheck{false});
  ASSERT_TRUE(events().wait_for<GuiEvent::UpdateRunning>());
  const auto deadline = Clock::now() + EventLog::kHang;
  while (server.request_count("/game/manifest.json") == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Replacing the only sender closes the command queue. The controller lets the job finish and
  // then ends, without logging the user exit. `events_` still holds its receiver, so the job's
  // last events can still be read afterwards.
  commands_ = WorkerCommandSender();  // every sender gone
  ASSERT_TRUE(worker_->wait_for(std::chrono::seconds(120)));
  worker_.reset();
  const auto end = events().wait_for_job_end();
  ASSERT_TRUE(end && end->get_if<GuiEvent::PatchComplete>());
  EXPECT_TRUE(published.installed_in(game()));
  EXPECT_THAT(log_.out(), Not(HasSubstr("Пользователь завершил работу апдейтера")));
}

// The clock of the guard against a second client start: time passes only
// when a test moves it.
std::atomic<std::chrono::steady_clock::rep> g_guard_clock{0};
// How often the guard has read its clock: a start is noted with one read.
std::atomic<int> g_guard_clock_reads{0};
// Counts each read and turns the shared tick count into a time point. The clock starts at zero and
// only `advance_guard_clock` moves it.
std::chrono::steady_clock::time_point guard_clock_now() {
  ++g_guard_clock_reads;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_guard_clock.load()));
}
// Adds the step in the steady clock's own tick units; the count is never reset between cases or
// tests.
void advance_guard_clock(std::chrono::milliseconds by) {
  g_guard_clock += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
}

// A second start of the game client moments after the first (the second
// click of a double click on Play, reaching the controller once the first
// job has ended, or a check that starts the game by itself) starts nothing,
// and the status line and the journal say why; once the guard's time has
// passed, Play starts the client again. Without the guard the same commands
// start it twice.
TEST_F(ControllerTest, NoSecondClientMomentsAfterTheFirst) {
  constexpr const char* kJustStarted = "__qxi18n:launcherClientJustStarted";
  constexpr const char* kMomentsAgo = "__qxi18n:launcherClientStartedMomentsAgo";
  // The default guard length; the test moves the clock by it instead of sleeping.
  constexpr std::chrono::milliseconds kGuard = WorkerOptions{}.client_restart_guard;
  // Each run of the script appends one line to `starts.txt` beside it, so `starts()` counts client
  // starts by counting newlines.
  const std::string client = "#!/bin/sh\necho started >> \"$(dirname \"$0\")/starts.txt\"\n";
  PublishedGame published({{"client.sh", client}});
  TestServer server;
  server.serve_folder(published.folder());
  set_sources(server.base_url());
  // Set once, before every `start()` in the loop, so each case's controller reads the fake clock.
  options_.client_clock = &guard_clock_now;
  const struct {
    const char* name;
    std::chrono::milliseconds guard;
    WorkerCommand second;
    bool auto_start;
    bool second_job;  // the second command starts a job
    bool left_out;    // the second command starts no client
  } cases[] = {
      {"Play twice", kGuard, WorkerCommand::StartGame{}, false, false, true},
      {"Play, then a check that starts the game", kGuard, WorkerCommand::StartCheck{false}, true, true, true},
      {"Play twice without the guard", std::chrono::milliseconds(0), WorkerCommand::StartGame{}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed already: Play's check finds nothing to download and starts the client.
    fs::remove_all(game());
    // Only `client.sh` is written, but the check that precedes the launch treats the install as
    // complete, as the comment before this line says, and the client runs.
    testing::write_file(game() / "client.sh", client);
    // Guard length and auto-start are set per case before `start()` copies them.
    options_.client_restart_guard = c.guard;
    config_.game.auto_start_game = c.auto_start;
    start();
    const auto starts = [&] {
      const std::string text = testing::read_file(game() / "starts.txt");
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    const int reads_before = g_guard_clock_reads.load();
    send(WorkerCommand::StartGame{});
    ASSERT_TRUE(events().wait_for<GuiEvent::PatchComplete>());
    ASSERT_TRUE(testing::wait_until([&] { return starts() == 1; })) << log_.out();
    // The client may run before its start is noted (the first read of the
    // guard's clock, which knows no start before it): time moves on after.
    ASSERT_TRUE(testing::wait_until([&] { return g_guard_clock_reads.load() > reads_before; }));

    // Three seconds later, by the guard's clock; sent again while the first
    // job has not been noticed as finished yet.
    advance_guard_clock(std::chrono::seconds(3));
    std::optional<GuiEvent> answer;
    // Same retry as `start_job_once_idle`, but the answer may also be the moments-ago status; the
    // loop stops on anything other than the busy line.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      send(c.second);
      answer = events().wait_for_event([&](const GuiEvent& e) {
        const auto* line = e.get_if<GuiEvent::LogLine>();
        const auto* status = e.get_if<GuiEvent::StatusText>();
        return e.get_if<GuiEvent::UpdateRunning>() || (line && line->text == kRunning) ||
               (status && status->text == kMomentsAgo);
      });
      ASSERT_TRUE(answer);
      const auto* line = answer->get_if<GuiEvent::LogLine>();
      if (!line || line->text != kRunning) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whether a job started must match the case: in "Play twice" the guard refuses before any job,
    // while the check and the guardless Play start one.
    ASSERT_EQ(answer->get_if<GuiEvent::UpdateRunning>() != nullptr, c.second_job);
    if (c.second_job) {
      // The check's own end comes first: the word on the start it left out
      // is what the status line shows last.
      ASSERT_TRUE(events().wait_for<GuiEvent::PatchComplete>());
    }
    if (c.left_out) {
      if (c.second_job) {
        EXPECT_TRUE(events().wait_for<GuiEvent::StatusText>(
            [&](const GuiEvent::StatusText& status) { return status.text == kMomentsAgo; }));
      }
      EXPECT_TRUE(events().wait_for_line(kJustStarted));
      // The logged gap is 3000 ms because the clock moved exactly 3 s after the first start was
      // noted.
      EXPECT_THAT(log_.out(), HasSubstr("Повторный запуск клиента пропущен: прошлый запуск 3000 мс назад"));

      // The guard's time is up: Play starts the client again.
      advance_guard_clock(kGuard - std::chrono::seconds(3));
      start_job_once_idle(WorkerCommand::StartGame{});
      ASSERT_TRUE(events().wait_for<GuiEvent::PatchComplete>());
      EXPECT_TRUE(testing::wait_until([&] { return starts() == 2; })) << log_.out();
    } else {
      EXPECT_TRUE(testing::wait_until([&] { return starts() == 2; })) << log_.out();
    }
    stop();
    // Each case ends with exactly two starts: the first Play plus either the Play after the guard
    // or the unguarded second command.
    EXPECT_EQ(starts(), 2u);
    const auto statuses = events().of<GuiEvent::StatusText>();
    EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                            [&](const GuiEvent::StatusText& status) { return status.text == kMomentsAgo; }),
              c.left_out ? 1 : 0);
    // The notice stands for what was left of the guard three seconds after
    // the start; no other status line gives way by itself.
    for (const auto& status : statuses) {
      // Only the moments-ago notice carries a `stands_for`, equal to `kGuard` minus 3 s; every
      // other status has none.
      EXPECT_EQ(status.stands_for,
                status.text == kMomentsAgo ? std::optional(kGuard - std::chrono::seconds(3)) : std::nullopt)
          << status.text;
    }
    // Moves the shared clock a full guard past this case's last start, so the next case's first
    // Play is not judged against it.
    advance_guard_clock(kGuard);
  }
}

TEST_F(ControllerTest, PreviewModeOnlyAnswers) {
  TestServer server;
  set_sources(server.base_url());
  // In preview mode each command is answered with a log line only. The total of five events (one
  // status and four lines) shows that Cancel and Exit add none, and the server sees no request.
  start(true);
  send(WorkerCommand::StartGame{});
  send(WorkerCommand::StartCheck{true});
  send(WorkerCommand::SetUpdateServer{server.base_url(), true});
  send(WorkerCommand::Cancel{});
  send(WorkerCommand::Exit{});
  ASSERT_TRUE(worker_->wait_for(std::chrono::seconds(120)));
  worker_.reset();
  const auto status = events().of<GuiEvent::StatusText>();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].text, "Предпросмотр: только интерфейс");
  EXPECT_EQ(events().lines(), (std::vector<std::string>{
                                  "Режим предпросмотра — без сети и загрузок. «Полная проверка» и «Играть» отключены.",
                                  "Предпросмотр: запуск клиента отключён.",
                                  "Предпросмотр: «Полная проверка» недоступна.",
                                  "Предпросмотр: смена сервера обновлений недоступна.",
                              }));
  EXPECT_EQ(events().all().size(), 5u);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_THAT(log_.out(), HasSubstr("Выход из предпросмотра"));
}

TEST(PatchHttpClientTest, UsesTheConfiguredProxyOrGoesWithout) {
  TestServer proxy;  // answers proxy-style requests from its own content
  proxy.put("/x.txt", "through the proxy");
  auto channel = testing::make_event_channel();
  NetworkConfig network;
  network.connect_timeout_sec = 5;
  network.read_timeout_sec = 30;

  // The blanks around the host and port are trimmed. The absolute target URL seen by the server
  // shows the request went through it as a proxy, and no warning is sent.
  network.proxy = fmt::format(" 127.0.0.1:{} ", proxy.port());
  const auto via_proxy = build_patch_http_client(network, channel.sender).get("http://updates.test/x.txt");
  ASSERT_TRUE(via_proxy) << via_proxy.error();
  EXPECT_EQ(via_proxy->body, "through the proxy");
  EXPECT_EQ(proxy.requests().back().target, "http://updates.test/x.txt");
  EXPECT_TRUE(channel.events.lines().empty());

  network.proxy = "https://proxy.test:8443";
  // An https proxy URL is accepted and stored unchanged in the client settings.
  EXPECT_EQ(build_patch_http_client(network, channel.sender).settings().proxy, network.proxy);
  EXPECT_TRUE(channel.events.lines().empty()) << "an HTTPS proxy is a proxy";

  network.proxy = "ftp://proxy.test:21";
  // An ftp proxy is rejected: the request goes direct with a path-only target, and exactly one
  // warning line reports it.
  const auto direct = build_patch_http_client(network, channel.sender).get(proxy.url("/x.txt"));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(proxy.requests().back().target, "/x.txt");
  EXPECT_EQ(channel.events.lines(), std::vector<std::string>{"Некорректный прокси в config.toml, работаем без него"});
}

}  // namespace
}  // namespace launcher
