/*
 * Tests for the update job and the helpers around it: Unicode lowercasing, sorting failure texts
 * into a cancel, a failure or a choice of another mirror, removal of stale partial downloads, and
 * whole runs of run_update_job against a game published in a temporary folder. Each run sends its
 * events into an EventChannel whose EventLog the test reads afterwards, and the captured log
 * output shows how often the client was started. UpdateJobTest builds a two-file published game
 * and a start script, and its run builds a job from make_context and overrides the game settings
 * before running it on the test thread. The abort test instead runs the job on a spawned task and
 * aborts it in the middle of its transfers.
 */
#include "update/update_job.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "core/log_capture.h"
#include "core/runtime.h"
#include "patch/game_folder_lock.h"
#include "patch/manifest.h"
#include "update_fixture.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::PublishedGame;
using testing::TempDir;
using testing::TestServer;
using testing::write_file;

std::vector<UpdateSource> sources_of(std::size_t count) {
  std::vector<UpdateSource> sources;
  for (std::size_t i = 0; i < count; ++i) sources.push_back({fmt::format("Server {}", i + 1), fmt::format("http://s{}.test", i)});
  return sources;
}

// A patch context over `game_folder` with `source` as the current source.
PatcherContext make_context(const std::string& source, const fs::path& game_folder, const GuiEventSender& events,
                            std::vector<UpdateSource> sources = sources_of(1)) {
  LauncherSettings settings;
  settings.cache_in_appdata = false;
  settings.max_parallel_downloads = 4;
  auto record = testing::make_context_record(events, game_folder, source, settings);
  // The given list replaces the record's update_sources; the abort and cancel tests read it back
  // from the context and hand it to make_update_job.
  record->update_sources = std::make_shared<const std::vector<UpdateSource>>(std::move(sources));
  return record;
}

// The first two cases cover Cyrillic with Ё, accented Latin, Greek and Turkish: ß stays as it is
// and İ becomes i with a combining dot. In the third, lone bytes that are not valid UTF-8 must
// come back unchanged.
TEST(UnicodeLowercaseTest, FoldsTheScriptsOfTheLauncherTexts) {
  EXPECT_EQ(unicode_lowercase("ОШИБКА ЗАГРУЗКИ МАНИФЕСТА: Ёлка"), "ошибка загрузки манифеста: ёлка");
  EXPECT_EQ(unicode_lowercase("ÀÉÎ Straße ΣΑΣ ĞİŞ"), "àéî straße σασ ği̇ş");
  EXPECT_EQ(unicode_lowercase("bad \xFF byte \xD0"), "bad \xFF byte \xD0");
}

TEST(FailureClassificationTest, SortsTextsIntoCancelledFailedOrAnotherMirror) {
  enum Outcome { Cancelled, Failed, Mirror };
  struct Case {
    std::string error;
    std::size_t sources;
    Outcome outcome;
  };
  // Some texts appear twice with different source counts: a text another source may cure gives
  // MirrorFailed only when at least two sources exist, and UpdateFailed with one. A cancel gives
  // UpdateCancelled whatever the count. The last four (local manifest, bad signature, escaping
  // path, failed files) stay UpdateFailed even with several sources. Upper-case variants are
  // included, so the matching must not depend on case.
  const Case cases[] = {
      {"Операция отменена", 1, Cancelled},
      {"Операция отменена", 3, Cancelled},
      {"Манифест не найден: 404 Not Found (пробовали …/game/manifest.json и …/manifest.json)", 2, Mirror},
      {"Манифест не найден: 404 Not Found (пробовали …/game/manifest.json и …/manifest.json)", 1, Failed},
      {"ОШИБКА ЗАГРУЗКИ МАНИФЕСТА: x", 2, Mirror},
      {"Ошибка чтения манифеста: x", 2, Mirror},
      {"Ошибка парсинга манифеста: EOF", 2, Mirror},
      {"Подпись манифеста (manifest.sig) не найдена, но проверка включена", 2, Mirror},
      {"HTTP 503 при загрузке файла", 2, Mirror},
      {"Some CONNECTION REFUSED text", 2, Mirror},
      {"dns error: Error Resolving host", 2, Mirror},
      {"Не удалось скачать 2 из 3 файлов", 3, Failed},
      {"Ошибка чтения локального манифеста /srv/game/manifest.json: No such file or directory", 2, Failed},
      {"Подпись манифеста НЕДЕЙСТВИТЕЛЬНА. Возможно, файлы были изменены.", 2, Failed},
      {"Некорректный путь '../x' в манифесте: путь выходит за пределы каталога игры", 2, Failed},
  };
  for (const Case& c : cases) {
    const auto sources = sources_of(c.sources);
    const GuiEvent event = classify_update_failure(c.error, sources);
    switch (c.outcome) {
      case Cancelled:
        EXPECT_TRUE(event.get_if<GuiEvent::UpdateCancelled>()) << c.error;
        break;
      case Failed:
        // ASSERT rather than EXPECT, because the next line dereferences the pointer; a mismatch
        // therefore stops the whole table.
        ASSERT_TRUE(event.get_if<GuiEvent::UpdateFailed>()) << c.error << " with " << c.sources;
        EXPECT_EQ(event.get_if<GuiEvent::UpdateFailed>()->error, c.error);
        break;
      case Mirror:
        ASSERT_TRUE(event.get_if<GuiEvent::MirrorFailed>()) << c.error;
        EXPECT_EQ(event.get_if<GuiEvent::MirrorFailed>()->error, c.error);
        // A MirrorFailed carries one choice for each source passed in.
        EXPECT_EQ(event.get_if<GuiEvent::MirrorFailed>()->sources.size(), c.sources);
        break;
    }
  }
}

// The texts the HTTP client and the patch engine really give for failed
// requests are all taken for failures another source may cure.
TEST(FailureClassificationTest, RecognisesTheClientsOwnNetworkErrors) {
  // Produces four real client failures. The slow body is 100000 bytes in 64 KiB pieces, each sent
  // after 2000 ms, so its first piece comes well after the 500 ms total timeout set below.
  TestServer plain;
  const std::string body(100'000, 'x');
  plain.put("/slow.bin", body);
  plain.set_fault("/slow.bin", testing::paced_body(64 * 1024, std::chrono::milliseconds(2000)));
  plain.put("/cut.bin", body);
  testing::Fault cut;
  // The cut file is served with drop_after at 1000, so its body ends well short of its 100000
  // bytes.
  cut.drop_after = 1000;
  plain.set_fault("/cut.bin", cut);
  // An HTTPS test server whose certificate the default client is expected to reject, the
  // "untrusted certificate" case below.
  TestServer secure(TestServer::Scheme::Https);
  secure.put("/file.bin", body);

  net::HttpClientSettings quick;
  quick.total_timeout = std::chrono::milliseconds(500);
  const auto timing_out = net::HttpClient::create(quick);
  // create can fail; the result is checked before it is used for the time-out request.
  ASSERT_TRUE(timing_out);
  const net::HttpClient client;
  const std::pair<const char*, std::expected<net::HttpResponse, std::string>> failures[] = {
      {"refused port", client.get(testing::refusing_url() + "/file.bin")},
      {"time-out", timing_out->get(plain.url("/slow.bin"))},
      {"untrusted certificate", client.get(secure.url("/file.bin"))},
      {"dropped body", client.get(plain.url("/cut.bin"))},
  };
  std::vector<std::string> texts;
  for (const auto& [what, failure] : failures) {
    // Each request must fail; its error text is kept for the classification checks below.
    ASSERT_FALSE(failure) << what;
    texts.push_back(failure.error());
  }

  // The same failures as the manifest fetch reports them.
  auto channel = testing::make_event_channel();
  TempDir game;
  TestServer empty;
  // The manifest fetch's own texts for a refused port and for a server that holds no files at all.
  for (const std::string& source : {testing::refusing_url(), empty.base_url()}) {
    const auto manifest = fetch_manifest(make_context(source, game.path(), channel.sender));
    ASSERT_FALSE(manifest);
    texts.push_back(manifest.error());
  }

  const auto sources = sources_of(2);
  for (const std::string& text : texts) {
    EXPECT_TRUE(is_source_related_failure(text)) << text;
    const GuiEvent event = classify_update_failure(text, sources);
    ASSERT_TRUE(event.get_if<GuiEvent::MirrorFailed>()) << text;
    EXPECT_EQ(event.get_if<GuiEvent::MirrorFailed>()->error, text);
    EXPECT_THAT(event.get_if<GuiEvent::MirrorFailed>()->sources,
                ElementsAre(MirrorChoice{"Server 1", "http://s0.test"}, MirrorChoice{"Server 2", "http://s1.test"}));
    // With a single source there is nowhere else to go, so the same text must become UpdateFailed.
    EXPECT_TRUE(classify_update_failure(text, sources_of(1)).get_if<GuiEvent::UpdateFailed>()) << text;
  }
}

// Only names ending exactly in ".download" or ".download.zst" are removed, a nested one and a file
// named only ".download" included. Upper case, a further suffix, a plain file and a file inside a
// directory named "*.download" are kept, and the link is not followed, so the count is 3.
TEST(StaleCleanupTest, RemovesOnlyInterruptedDownloads) {
  TempDir game;
  const char* removed[] = {"data.bin.download", "sub/c.pak.download.zst", ".download"};
  const char* kept[] = {"x.DOWNLOAD", "x.download.tmp", "data.bin", "y.download/inner.txt"};
  for (const char* path : removed) game.write(path, "partial");
  for (const char* path : kept) game.write(path, "keep");
  TempDir outside;
  outside.write("linked/z.download", "not ours");
  fs::create_directory_symlink(outside.path() / "linked", game.path() / "link");

  const StaleCleanup cleanup = remove_stale_downloads(game.path());
  EXPECT_EQ(cleanup.removed, 3u);
  EXPECT_FALSE(cleanup.error);
  for (const char* path : removed) EXPECT_FALSE(fs::exists(game.path() / path)) << path;
  for (const char* path : kept) EXPECT_TRUE(fs::exists(game.path() / path)) << path;
  EXPECT_TRUE(fs::exists(outside.path() / "linked/z.download")) << "links are not followed";
}

// The member order matters: dir_ is declared before client_, so write_client, called in the
// initializer, finds dir_ already built. The game folder and the client both live under dir_, and
// the published game lives in its own folder.
class UpdateJobTest : public ::testing::Test {
 protected:
  UpdateJobTest()
      : published_({{"data/a.pak", testing::sample_bytes(5000, 1)}, {"b.txt", "second file"}}),
        client_(write_client()) {}

  fs::path game() const { return dir_.path() / "game"; }

  // A script that only exits 0, made executable and kept outside the game folder at an absolute
  // path.
  fs::path write_client() const {
    const fs::path path = dir_.path() / "client" / "start.sh";
    write_file(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  void install_everything() const {
    for (const auto& [path, content] : published_.files()) write_file(game() / path, content);
  }

  // An empty `source` stands for the published folder; any other value becomes the context's
  // current source. launch_after goes to make_update_job, while auto_start and the client path are
  // set on the job's config afterwards.
  void run(bool launch_after, bool auto_start, const std::string& source = "") {
    UpdateJob job = make_update_job(
        make_context(source.empty() ? published_.folder().string() : source, game(), channel_.sender), channel_.sender,
        Config{}, std::make_shared<const std::vector<UpdateSource>>(sources_of(1)), false, launch_after);
    job.config.game.game_path = game().string();
    job.config.game.game_exe = client_.string();  // an absolute executable takes the folder's place
    job.config.game.auto_start_game = auto_start;
    run_update_job(std::move(job));
  }

  // Counts each "Запуск игры:" in the captured output; searching again from at + 1 counts every
  // occurrence once. The count covers every run so far, so tests compare it before and after.
  int client_starts() const {
    const std::string out = log_.out();
    int count = 0;
    for (std::size_t at = out.find("Запуск игры:"); at != std::string::npos; at = out.find("Запуск игры:", at + 1)) {
      ++count;
    }
    return count;
  }

  TempDir dir_;
  PublishedGame published_;
  fs::path client_;
  testing::EventChannel channel_ = testing::make_event_channel();
  testing::LogCapture log_;
};

// The expected starts: a current game starts when launch_after or auto_start is set; an outdated
// one starts only with auto_start and no launch_after; an unreachable source never starts it.
// Every case must still end with the game installed.
TEST_F(UpdateJobTest, StartsTheClientOnlyWhenTheRulesAllowIt) {
  enum State { Current, Outdated, Unreachable };
  struct Case {
    State state;
    bool launch_after;
    bool auto_start;
    int starts;
  };
  const Case cases[] = {
      {Current, true, false, 1},   {Current, true, true, 1},    {Current, false, true, 1},
      {Current, false, false, 0},  {Outdated, true, true, 0},   {Outdated, true, false, 0},
      {Outdated, false, true, 1},  {Outdated, false, false, 0}, {Unreachable, true, true, 0},
      {Unreachable, false, true, 0},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty folder; Outdated leaves it empty so the job has every file to
    // fetch, while the other states install everything first.
    fs::remove_all(game());
    if (c.state != Outdated) install_everything();
    const int before = client_starts();
    run(c.launch_after, c.auto_start, c.state == Unreachable ? testing::refusing_url() : "");
    EXPECT_EQ(client_starts() - before, c.starts)
        << "state " << c.state << " launch_after " << c.launch_after << " auto " << c.auto_start;
    EXPECT_TRUE(published_.installed_in(game()));
  }
}

// An aborted job (the controller's last resort after Exit) ends its
// download workers' transfers too, with the cancel flag clear, sends nothing
// more and installs nothing half-fetched.
TEST(UpdateJobAbortTest, AbortEndsTheDownloadTransfers) {
  // Two 16 MiB files at 4096 bytes per 50 ms, about 80 KiB a second, take around 205 seconds each,
  // far beyond the 60-second wait below.
  TempDir dir;
  const fs::path game = dir.path() / "game";
  TestServer server;
  // Far longer than the limit below at this pace: only an abort ends them.
  const testing::Fault slow = testing::paced_body(4096, std::chrono::milliseconds(50));
  std::map<std::string, std::string> files;
  nlohmann::json list = nlohmann::json::array();
  for (const char* path : {"big.bin", "data/second.bin"}) {
    // A different seed for each file gives the two files different contents.
    files[path] = testing::sample_bytes(16 * 1024 * 1024, static_cast<unsigned>(files.size() + 1));
    server.put(fmt::format("/game/{}", path), files[path]);
    server.set_fault(fmt::format("/game/{}", path), slow);
    list.push_back({{"path", path}, {"size", files[path].size()}, {"sha256", testing::sha256_hex(files[path])}});
  }
  // The manifest lists both files under /game, the same layout as a published game.
  server.put("/game/manifest.json", nlohmann::json{{"version", "1"}, {"base_url", ""}, {"files", list}}.dump());

  testing::EventChannel channel = testing::make_event_channel();
  const PatcherContext context = make_context(server.base_url(), game, channel.sender);
  UpdateJob job = make_update_job(context, channel.sender, Config{}, context->update_sources, false, false);
  job.config.game.game_path = game.string();
  // The job runs on a task so that this thread can watch its events and abort it.
  auto task = spawn([job = std::move(job)]() mutable {
    run_update_job(std::move(job));
    return 0;
  });
  // Each wait takes one FileProgress, then the FileStarted events are counted again, until both
  // transfers are running; a hang ends in the ASSERT.
  for (int transfers = 0; transfers < 2;) {
    ASSERT_TRUE(channel.events.wait_for<GuiEvent::FileProgress>()) << "the transfers never started";
    transfers = static_cast<int>(channel.events.of<GuiEvent::FileStarted>().size());
  }
  // Events up to this point are allowed; only the ones after it are checked for an ending.
  const std::size_t sent_before_abort = channel.events.all().size();

  task.abort();
  const bool ended = task.wait_for(std::chrono::seconds(60));
  // When the abort did not end the job, setting cancel lets it finish so the process can exit; the
  // ASSERT still fails the test.
  if (!ended) context->cancel->set();  // so that the test itself ends
  ASSERT_TRUE(ended) << "the transfers went on after the abort";
  // The abort must end the transfers without going through the cancel flag.
  EXPECT_FALSE(context->cancel->is_set());

  // Neither file may reach its final place, and each partial ".download" file must be shorter than
  // the file and a prefix of it, so a later run can resume from it.
  for (const auto& [path, content] : files) {
    EXPECT_FALSE(fs::exists(game / path)) << path;
    const std::string kept = testing::read_file(game / (path + ".download"));
    EXPECT_LT(kept.size(), content.size()) << path;
    EXPECT_TRUE(content.starts_with(kept)) << path << ": the partial file resumes from right bytes";
  }
  const auto& events = channel.events.all();
  // Only the events that end a job are forbidden after the snapshot; progress sent just before the
  // abort is allowed.
  for (std::size_t i = sent_before_abort; i < events.size(); ++i) {
    EXPECT_FALSE(events[i].get_if<GuiEvent::UpdateCancelled>() || events[i].get_if<GuiEvent::UpdateFailed>() ||
                 events[i].get_if<GuiEvent::MirrorFailed>() || events[i].get_if<GuiEvent::PatchComplete>())
        << "an aborted job sends nothing more";
  }
}

// Runs a job that installs `published` into `game` and then starts `game_exe`.
void install_and_start(const PublishedGame& published, const fs::path& game, const GuiEventSender& events,
                       const std::string& game_exe) {
  // One source (the published folder), auto_start on and launch_after off: the case in the table
  // where the client starts after the update.
  UpdateJob job = make_update_job(make_context(published.folder().string(), game, events), events, Config{},
                                  std::make_shared<const std::vector<UpdateSource>>(sources_of(1)), false, false);
  job.config.game.game_path = game.string();
  job.config.game.auto_start_game = true;
  job.config.game.game_exe = game_exe;
  run_update_job(std::move(job));
}

// The client is one of the game's files: installed by the job (with no file
// mode in the manifest) and then started from the configured path.
TEST(UpdateJobClientTest, AClientTheJobInstalledStarts) {
  TempDir dir;
  const fs::path game = dir.path() / "game";
  // The script writes started.txt in its working directory, so finding it under the game folder
  // shows the client ran with the game folder as that directory.
  const PublishedGame published({{"system/qx.exe", "#!/bin/sh\necho started > started.txt\n"}});
  testing::EventChannel channel = testing::make_event_channel();
  install_and_start(published, game, channel.sender, "system/qx.exe");
  EXPECT_TRUE(published.installed_in(game));
  ASSERT_TRUE(channel.events.of<GuiEvent::UpdateFailed>().empty());
  // The file may appear only after run_update_job has returned, hence the polling up to a limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(game / "started.txt") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::exists(game / "started.txt"));
}

// The configured client is not the manifest's: a file the manifest does not
// list, inside the game folder or outside it, keeps its mode and does not run.
TEST(UpdateJobClientTest, AClientTheManifestDoesNotListIsNotMadeExecutable) {
  TempDir dir;
  const fs::path game = dir.path() / "game";
  const PublishedGame published({{"system/qx.exe", "#!/bin/sh\necho started > started.txt\n"}});
  // The script writes ran.txt next to itself; both copies are planted with mode 0644.
  const std::string script = "#!/bin/sh\necho ran > \"$(dirname \"$0\")/ran.txt\"\n";
  const fs::path inside = game / "system" / "noexec.sh";
  const fs::path outside = dir.path() / "elsewhere" / "noexec.sh";
  for (const fs::path& planted : {inside, outside}) {
    write_file(planted, script);
    ::chmod(planted.c_str(), 0644);
  }
  // One path relative to the game folder and one absolute path outside it; each run installs the
  // game yet sends exactly one UpdateFailed with the permission error.
  for (const std::string& game_exe : {std::string("system/noexec.sh"), outside.string()}) {
    testing::EventChannel channel = testing::make_event_channel();
    install_and_start(published, game, channel.sender, game_exe);
    EXPECT_TRUE(published.installed_in(game));
    const auto failures = channel.events.of<GuiEvent::UpdateFailed>();
    ASSERT_EQ(failures.size(), 1u) << game_exe;
    EXPECT_THAT(failures[0].error, HasSubstr("Не удалось запустить клиент: Permission denied")) << game_exe;
  }
  for (const fs::path& planted : {inside, outside}) {
    struct stat facts {};
    ASSERT_EQ(::stat(planted.c_str(), &facts), 0);
    // Masking with 07777 leaves only the permission and special bits, so the file type bits play
    // no part in the 0644 check.
    EXPECT_EQ(facts.st_mode & 07777, 0644U) << planted;
    EXPECT_FALSE(fs::exists(planted.parent_path() / "ran.txt")) << planted;
  }
}

// A current game: the events start with Progress and then FileLabels, and end with a Progress at
// 100 percent followed by PatchComplete, after the status has turned to the up-to-date marker.
TEST_F(UpdateJobTest, ACurrentGameIsReportedUpToDateBeforeTheClientStarts) {
  install_everything();
  run(true, false);
  const auto& events = channel_.events.all();
  const auto status = channel_.events.of<GuiEvent::StatusText>();
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back().text, "__qxi18n:launcherClientUpToDate");
  ASSERT_GE(events.size(), 3u);
  // A tag is compared with the variant index of a default-built value of the expected kind.
  EXPECT_EQ(events[0].tag(), GuiEvent::Value(GuiEvent::Progress{}).index());
  EXPECT_EQ(events[1].tag(), GuiEvent::Value(GuiEvent::FileLabels{}).index());
  EXPECT_TRUE(events.back().get_if<GuiEvent::PatchComplete>());
  const auto* last_progress = events[events.size() - 2].get_if<GuiEvent::Progress>();
  ASSERT_TRUE(last_progress);
  EXPECT_EQ(last_progress->total_percent, 100.0f);
  EXPECT_EQ(client_starts(), 1);
}

// Two stale files, one nested two levels deep, give the count 2 in the log line, and the install
// still completes once.
TEST_F(UpdateJobTest, CleansUpStaleFilesFirst) {
  write_file(game() / "old.bin.download", "x");
  write_file(game() / "deep/er/old.bin.download.zst", "x");
  run(false, false);
  EXPECT_THAT(channel_.events.lines(), ::testing::Contains("Удалены старые временные файлы: 2"));
  EXPECT_FALSE(fs::exists(game() / "old.bin.download"));
  EXPECT_TRUE(published_.installed_in(game()));
  EXPECT_EQ(channel_.events.of<GuiEvent::PatchComplete>().size(), 1u);
}

// The game folder does not exist yet: no clean-up line may appear, and the install still
// completes.
TEST_F(UpdateJobTest, AMissingGameFolderIsNoReasonToStop) {
  run(false, false);
  for (const std::string& line : channel_.events.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("временные")));
  EXPECT_TRUE(published_.installed_in(game()));
}

// Another launcher at work in the folder (its lock held, its partial
// download there): a job of any kind ends at once in the player's language
// and touches nothing, its clean-up included; once the other is done, the
// next job updates.
TEST_F(UpdateJobTest, AFolderAnotherLauncherIsUpdatingIsLeftAloneUntilItHasFinished) {
  // The partial file stands for another launcher's download in progress.
  write_file(game() / "data/a.pak.download", "the other launcher's bytes");
  {
    // The lock stays held until the end of this block, and each run inside it must add exactly one
    // event: the UpdateFailed with the translated locked-folder text.
    const auto other = lock_game_folder(make_context(published_.folder().string(), game(), channel_.sender));
    ASSERT_TRUE(other && other->held());
    for (const bool launch_after : {false, true}) {
      const std::size_t before = channel_.events.all().size();
      run(launch_after, /*auto_start=*/true);
      const auto& events = channel_.events.all();
      ASSERT_EQ(events.size(), before + 1) << "launch_after " << launch_after;
      ASSERT_TRUE(events.back().get_if<GuiEvent::UpdateFailed>());
      EXPECT_EQ(events.back().get_if<GuiEvent::UpdateFailed>()->error,
                tr(LauncherSettings{}.language, "launcherLockedGameFolder"));
    }
    EXPECT_EQ(testing::read_file(game() / "data/a.pak.download"), "the other launcher's bytes");
    EXPECT_FALSE(fs::exists(game() / "data/a.pak"));
    EXPECT_FALSE(fs::exists(game() / "b.txt"));
    EXPECT_EQ(client_starts(), 0);
  }
  // With the lock released, the next run completes, and the earlier partial file no longer exists.
  run(false, false);
  EXPECT_EQ(channel_.events.of<GuiEvent::PatchComplete>().size(), 1u);
  EXPECT_TRUE(published_.installed_in(game()));
  EXPECT_FALSE(fs::exists(game() / "data/a.pak.download"));
}

// A folder whose lock cannot be had (here something else has the lock
// file's name) is only read: a current game is checked and started, and a
// game that needs files ends with the lock's message before anything is
// written, the clean-up of stale downloads included.
TEST_F(UpdateJobTest, AFolderWithoutItsLockIsCheckedAndStartedButNeverWritten) {
  // A directory with the lock file's name makes locking fail with "Is a directory". The game needs
  // files (a.pak is missing and b.txt is old), so both modes must end with the refusal before any
  // download or clean-up.
  fs::create_directories(game() / "launcher_game.lock");
  write_file(game() / "data/a.pak.download", "an earlier run's bytes");
  write_file(game() / "b.txt", "an older second file");
  const std::string refusal =
      tr(LauncherSettings{}.language, "launcherGameFolderLockRefused",
         {{"path", (game() / "launcher_game.lock").string()}, {"error", "Is a directory"}});
  for (const bool launch_after : {false, true}) {
    SCOPED_TRACE(launch_after);
    const std::size_t before = channel_.events.all().size();
    run(launch_after, /*auto_start=*/true);
    const auto& events = channel_.events.all();
    ASSERT_GT(events.size(), before);
    const auto* failed = events.back().get_if<GuiEvent::UpdateFailed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, refusal);
    for (std::size_t i = before; i < events.size(); ++i) {
      EXPECT_FALSE(events[i].get_if<GuiEvent::FileStarted>()) << "a download started";
      const auto* line = events[i].get_if<GuiEvent::LogLine>();
      EXPECT_FALSE(line && line->text.find("временные файлы") != std::string::npos) << "the clean-up ran";
    }
  }
  EXPECT_EQ(testing::read_file(game() / "data/a.pak.download"), "an earlier run's bytes");
  EXPECT_EQ(testing::read_file(game() / "b.txt"), "an older second file");
  EXPECT_FALSE(fs::exists(game() / "data/a.pak"));
  EXPECT_EQ(client_starts(), 0);
  EXPECT_NE(log_.out().find("Папка игры не заблокирована, файлы игры не будут изменены: " +
                            (game() / "launcher_game.lock").string() + ": Is a directory"),
            std::string::npos)
      << log_.out();

  // Once the game is current the lock is still unavailable, yet the job checks the files,
  // completes and starts the client once.
  fs::remove(game() / "data/a.pak.download");
  install_everything();
  run(true, false);
  EXPECT_TRUE(channel_.events.all().back().get_if<GuiEvent::PatchComplete>());
  EXPECT_EQ(client_starts(), 1);
  EXPECT_TRUE(published_.installed_in(game()));
}

// The fixture's manifest is rewritten with mandatory_update set before the run, and the job logs
// the mandatory marker.
TEST_F(UpdateJobTest, AMandatoryManifestIsAnnounced) {
  nlohmann::json manifest = nlohmann::json::parse(testing::read_file(published_.folder() / "game/manifest.json"));
  manifest["mandatory_update"] = true;
  write_file(published_.folder() / "game/manifest.json", manifest.dump());
  run(false, false);
  EXPECT_THAT(channel_.events.lines(), ::testing::Contains("__qxi18n:launcherMandatoryUpdate"));
}

// Cancel is set both before and after the job is built, so it is set when the job runs whatever
// make_update_job does with an earlier one. The job must end cancelled without completing, and
// every game file present must be whole.
TEST_F(UpdateJobTest, ACancelBeforeTheJobRunsIsKept) {
  const PatcherContext context = make_context(published_.folder().string(), game(), channel_.sender);
  context->cancel->set();  // an old Cancel, with no job running
  UpdateJob job = make_update_job(context, channel_.sender, Config{}, context->update_sources, false, false);
  context->cancel->set();  // a Cancel that arrives after the job was created
  run_update_job(std::move(job));
  EXPECT_FALSE(channel_.events.of<GuiEvent::UpdateCancelled>().empty());
  EXPECT_TRUE(channel_.events.of<GuiEvent::PatchComplete>().empty());
  EXPECT_TRUE(published_.nothing_wrong_in(game()));
}

}  // namespace
}  // namespace launcher
