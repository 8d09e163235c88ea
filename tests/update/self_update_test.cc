#include "update/self_update.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "core/runtime.h"
#include "core/scoped_current_dir.h"
#include "core/startup.h"
#include "platform/process.h"
#include "support/player.h"
#include "update_fixture.h"

extern char** environ;

namespace launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::sha256_hex;
using testing::TempDir;
using testing::TestServer;
using testing::write_file;

UpdaterVersionInfo descriptor(std::string url, std::string base, std::string sha = "") {
  return UpdaterVersionInfo{"2.0.0", std::move(url), std::move(sha), "", std::move(base)};
}

TEST(SelfUpdateAddressTest, FollowsTheDescriptorsReference) {
  TempDir folder;
  struct Case {
    std::string url;
    std::string base;
    std::string expected;
  };
  const Case cases[] = {
      {"", "http://updates.test/root/", "http://updates.test/root/updater/Launcher.exe"},
      {"  builds\\new.exe ", "https://updates.test", "https://updates.test/builds/new.exe"},
      {"https://cdn.test/l.exe", "http://elsewhere.test", "https://cdn.test/l.exe"},
      {"file:///srv/l.exe", "", "file:///srv/l.exe"},
      {"/srv/builds/l.exe", "", "/srv/builds/l.exe"},
      {"sub/l.exe", folder.path().string(), (folder.path() / "sub" / "l.exe").string()},
      {"", folder.path().string(), (folder.path() / "updater" / "Launcher.exe").string()},
  };
  for (const Case& c : cases) {
    const auto address = self_update_download_address(descriptor(c.url, c.base));
    ASSERT_TRUE(address) << c.url << " " << address.error();
    EXPECT_EQ(*address, c.expected) << c.url;
  }

  const auto no_source = self_update_download_address(descriptor("l.exe", "  "));
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error(), "источник обновлений не указан");
  const auto outside = self_update_download_address(descriptor("../l.exe", folder.path().string()));
  ASSERT_FALSE(outside);
  EXPECT_THAT(outside.error(), HasSubstr("выходит за пределы локальной папки обновлений"));
}

TEST(SelfUpdateStagingTest, LiesBesideTheExecutable) {
  EXPECT_EQ(self_update_staging_path("/opt/launcher/launcher", "/tmp"), fs::path("/opt/launcher/launcher_update.download.exe"));
  EXPECT_EQ(self_update_staging_path("/launcher", "/tmp"), fs::path("/launcher_update.download.exe"));
  EXPECT_EQ(self_update_staging_path("launcher", "/tmp"), fs::path("/tmp/launcher_update_new.exe"));
}

class VerifiedDownloadTest : public ::testing::Test {
 protected:
  fs::path staging() const { return dir_.path() / "launcher_update.download.exe"; }

  TempDir dir_;
  TestServer server_;
  const std::string build_ = testing::sample_bytes(300'000, 7);
};

TEST_F(VerifiedDownloadTest, AMatchingBuildIsStaged) {
  write_file(staging(), "left over from an earlier attempt, longer than nothing");
  server_.put("/updater/Launcher.exe", build_);
  server_.set_fault("/updater/Launcher.exe", testing::paced_body(4096));
  const auto done = download_verified_update(descriptor("", server_.base_url(), sha256_hex(build_)), staging());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(staging()), build_);
}

TEST_F(VerifiedDownloadTest, ALocalBuildIsCopied) {
  const fs::path source = dir_.write("source/updater/Launcher.exe", build_);
  const std::string folder = (dir_.path() / "source").string();
  ASSERT_TRUE(download_verified_update(descriptor(source.string(), folder, sha256_hex(build_)), staging()));
  EXPECT_EQ(read_file(staging()), build_);

  const auto missing = download_verified_update(
      descriptor((dir_.path() / "nope.exe").string(), folder, sha256_hex(build_)), staging());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fmt::format("Ошибка чтения локального обновления {}: No such file or directory",
                                         (dir_.path() / "nope.exe").string()));
}

TEST_F(VerifiedDownloadTest, AnythingButTheExactDigestIsAMismatch) {
  server_.put("/updater/Launcher.exe", build_);
  std::string upper = sha256_hex(build_);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<std::string, std::string> cases[] = {
      {server_.url("/updater/Launcher.exe"), upper},
      {server_.url("/updater/Launcher.exe"), " " + sha256_hex(build_)},
  };
  for (const auto& [url, sha] : cases) {
    const auto done = download_verified_update(descriptor(url, "", sha), staging());
    ASSERT_FALSE(done) << url;
    EXPECT_EQ(done.error(), "Ошибка проверки целостности файла (SHA256 mismatch)");
    EXPECT_TRUE(read_file(staging()) == build_);
  }
}

// Where the build is fetched from and what the answer says, as a player
// meets them: a scheme written in capitals is an address of its own, not a
// path under the source; an error answer is that HTTP failure, its body
// never written; a build of a relative local folder is joined under it once.
TEST_F(VerifiedDownloadTest, AddressesAndAnswersAreTakenAsTheySay) {
  server_.put("/updater/Launcher.exe", build_);
  server_.set_fault("/broken.exe", testing::status_fault(500));
  testing::Fault moved;
  moved.redirect_to = "/missing.exe";
  server_.set_fault("/moved.exe", moved);
  TestServer source;  // the descriptor's source, which holds no build
  const std::string upper = fmt::format("HTTP://127.0.0.1:{}/updater/Launcher.exe", server_.port());
  const std::string mixed = fmt::format("hTtP://127.0.0.1:{}/updater/Launcher.exe", server_.port());
  const std::string gone = server_.url("/missing.exe");
  const std::string broken = server_.url("/broken.exe");
  struct Case {
    std::string url;
    std::string base;
    std::string error;  // empty: the build is staged
  };
  const Case cases[] = {
      {upper, source.base_url(), ""},
      {mixed, source.base_url(), ""},
      {gone, source.base_url(), "Ошибка загрузки обновления " + gone + ": HTTP 404 Not Found"},
      {broken, source.base_url(), "Ошибка загрузки обновления " + broken + ": HTTP 500 Internal Server Error"},
      {server_.url("/moved.exe"), "",
       "Ошибка загрузки обновления " + server_.url("/moved.exe") + ": HTTP 404 Not Found"},
      {"", server_.base_url() + "/nowhere",
       "Ошибка загрузки обновления " + server_.base_url() + "/nowhere/updater/Launcher.exe: HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto done = download_verified_update(descriptor(c.url, c.base, sha256_hex(build_)), staging());
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error();
      EXPECT_TRUE(read_file(staging()) == build_);
    } else {
      EXPECT_EQ(done ? std::string("staged") : done.error(), c.error);
      EXPECT_EQ(read_file(staging()), "") << "the error page is not written";
    }
  }
  EXPECT_TRUE(source.requests().empty()) << source.requests().front().target;

  // A local folder named relative to the current folder, as config.toml or
  // the bundle may give it: the check names the build, the install takes it.
  const testing::ScopedCurrentDir in_work(dir_.path());
  dir_.write("lsrc2/updater/Launcher.exe", build_);
  dir_.write("lsrc2/updater/version.json",
             nlohmann::json{{"version", "2.0.0"}, {"url", ""}, {"sha256", sha256_hex(build_)}, {"changelog", ""}}
                 .dump());
  Config config;
  config.server.update_server_url = "lsrc2";
  auto channel = testing::make_event_channel();
  const auto offered = check_launcher_update("1.0.16", config, channel.sender);
  ASSERT_TRUE(offered && *offered) << (offered ? "no offer" : offered.error());
  const auto done = download_verified_update(**offered, staging());
  EXPECT_TRUE(done) << done.error();
  EXPECT_TRUE(read_file(staging()) == build_);
}

TEST_F(VerifiedDownloadTest, AnUnreachableSourceFailsWithTheClientsText) {
  const auto done = download_verified_update(descriptor("", testing::refusing_url(), "x"), staging());
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error(), HasSubstr("connection refused"));
}

// A descriptor from a web source (or from no known source) never reads the
// player's files: only a local-folder source names a local file.
TEST_F(VerifiedDownloadTest, OnlyALocalFolderSourceNamesALocalFile) {
  const fs::path local = dir_.write("elsewhere/build.exe", build_);
  const std::string file_url = "file://" + local.string();
  struct Case {
    std::string url;
    std::string base;
    std::string error;
  };
  const std::string refused = " не принят: с веб-источника обновление загружается только по http:// или https://";
  const Case cases[] = {
      {file_url, server_.base_url(), "Адрес обновления " + file_url + refused},
      {local.string(), server_.base_url(), "Адрес обновления " + local.string() + refused},
      {local.string(), "", "источник обновлений не указан"},
  };
  for (const Case& c : cases) {
    const auto done = download_verified_update(descriptor(c.url, c.base, sha256_hex(build_)), staging());
    ASSERT_FALSE(done) << c.url;
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(read_file(staging()), "") << "nothing of the local file was copied";
  }
  EXPECT_TRUE(server_.requests().empty());
}

// A local-folder source gives only a regular file, reached without a link
// and no larger than the bound; anything else is refused before a byte is
// copied.
TEST_F(VerifiedDownloadTest, ALocalSourceGivesOnlyARegularFileWithinTheBound) {
  const fs::path folder = dir_.path() / "source";
  const fs::path build = dir_.write("source/updater/Launcher.exe", build_);
  fs::create_symlink(build, folder / "link.exe");
  fs::create_directories(folder / "folder.exe");
  const fs::path large = folder / "large.exe";
  { std::ofstream(large, std::ios::binary) << ""; }
  fs::resize_file(large, (uint64_t{1} << 20) + 1);  // sparse: nothing of it is on the disk
  SelfUpdateLimits limits;
  limits.max_bytes = uint64_t{1} << 20;
  const std::pair<fs::path, std::string> cases[] = {
      {folder / "link.exe", "a symbolic link is not followed"},
      {folder / "folder.exe", "Is a directory"},
      {large, "file larger than 1 MiB"},
  };
  for (const auto& [path, why] : cases) {
    const auto done =
        download_verified_update(descriptor(path.string(), folder.string(), sha256_hex(build_)), staging(), limits);
    ASSERT_FALSE(done) << path;
    EXPECT_EQ(done.error(), fmt::format("Ошибка чтения локального обновления {}: {}", path.string(), why));
    EXPECT_EQ(read_file(staging()), "") << path;
  }
  const std::string exact(limits.max_bytes, 'x');
  const fs::path fits = dir_.write("source/fits.exe", exact);
  const auto done = download_verified_update(descriptor(fits.string(), folder.string(), sha256_hex(exact)), staging(),
                                             limits);
  EXPECT_TRUE(done) << done.error();
}

// Runs the download as a task and waits for it with a limit only a hang
// reaches; a hung transfer is aborted so that the test itself ends.
std::optional<std::expected<void, std::string>> download_or_hang(const UpdaterVersionInfo& info,
                                                                 const fs::path& staging,
                                                                 const SelfUpdateLimits& limits) {
  auto task = spawn([&] { return download_verified_update(info, staging, limits); });
  if (!task.wait_for(std::chrono::seconds(120))) {
    task.abort();
    (void)task.join();
    return std::nullopt;
  }
  auto outcome = task.join();
  if (!outcome) return std::unexpected(std::string("the download task failed"));
  return std::move(*outcome);
}

// A body without end stops at the bound, and a peer that sends nothing is
// given up after the stall span.
TEST_F(VerifiedDownloadTest, AnEndlessBodyOrASilentPeerIsGivenUp) {
  testing::Fault endless;
  endless.endless_tail = std::string(4096, 'z');
  server_.set_fault("/updater/Launcher.exe", endless);
  server_.put("/updater/Launcher.exe", "MZ");
  testing::SilentListener silent;
  SelfUpdateLimits limits;
  limits.max_bytes = uint64_t{1} << 20;
  limits.stall_timeout = std::chrono::seconds(2);
  const std::pair<std::string, std::string> cases[] = {
      {server_.base_url(), "response body too large (more than 1048576 bytes)"},
      {silent.base_url(), "operation timed out"},
  };
  for (const auto& [base, error] : cases) {
    const auto done = download_or_hang(descriptor("", base, sha256_hex(build_)), staging(), limits);
    ASSERT_TRUE(done) << base << ": the download never ended";
    ASSERT_FALSE(*done) << base;
    EXPECT_THAT(done->error(), HasSubstr(error));
    EXPECT_LE(fs::file_size(staging()), limits.max_bytes);
  }
}

// A link put at the staging name, symbolic or hard, sends nothing
// elsewhere: the name is cleared first and the staging file created afresh.
TEST_F(VerifiedDownloadTest, ALinkAtTheStagingNameIsNotFollowed) {
  const fs::path victim = dir_.write("victim.txt", "the player's own file");
  server_.put("/updater/Launcher.exe", build_);
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    fs::remove(staging());
    if (hard) {
      fs::create_hard_link(victim, staging());
    } else {
      fs::create_symlink(victim, staging());
    }
    const auto done = download_verified_update(descriptor("", server_.base_url(), sha256_hex(build_)), staging());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(victim), "the player's own file");
    EXPECT_FALSE(fs::is_symlink(staging()));
    EXPECT_EQ(fs::hard_link_count(staging()), 1U);
    EXPECT_EQ(read_file(staging()), build_);
  }
}

TEST(RemoveDownloadedUpdaterTest, OnlyAFileThatStaysIsWarnedAbout) {
  TempDir dir;
  testing::LogCapture log;
  remove_downloaded_updater(dir.path() / "gone.exe");
  EXPECT_THAT(log.out(), Not(HasSubstr("Не удалось сразу удалить")));
  dir.write("busy.exe/inside", "x");  // a folder with content cannot be removed as a file
  remove_downloaded_updater(dir.path() / "busy.exe");
  EXPECT_THAT(log.out(), HasSubstr(fmt::format("Не удалось сразу удалить загруженный апдейтер {}: ",
                                               (dir.path() / "busy.exe").string())));
  EXPECT_THAT(log.out(), HasSubstr("(при следующем запуске будет очистка)"));
}

// A copy of the stand-in launcher in a folder of its own, run as a real
// process that updates itself. Builds are compared with EXPECT_TRUE: a
// failed EXPECT_EQ of two executables would diff megabytes line by line.
class SelfUpdateEndToEndTest : public ::testing::Test {
 protected:
  static constexpr mode_t kMode = 0750;

  SelfUpdateEndToEndTest() {
    old_build_ = read_file(SELF_UPDATE_APP);
    write_file(launcher(), old_build_);
    ::chmod(launcher().c_str(), kMode);
    fs::create_directories(work());
  }

  fs::path launcher() const { return dir_.path() / "app" / "launcher"; }
  fs::path staging() const { return dir_.path() / "app" / "launcher_update.download.exe"; }
  fs::path marker() const { return dir_.path() / "restarts.txt"; }
  fs::path work() const { return dir_.path() / "work"; }

  struct Run {
    int exit_code = -1;
    std::string output;
  };

  // Who runs the launcher copy: the test's own user, or (for a test as
  // root) the unprivileged player, whom the file permissions then bind.
  enum class As { Self, Nobody };

  // A launcher copy started and not yet waited for.
  struct Started {
    pid_t pid = -1;
    fs::path output;
  };

  // Runs the launcher copy with `args` from the work folder and waits for it.
  Run run(const std::vector<std::string>& args, As as = As::Self) const { return finish(start(args, as)); }

  // Starts the launcher copy with `args` from the work folder; its standard
  // output goes to `output_name` in the test's folder.
  Started start(const std::vector<std::string>& args, As as = As::Self,
                const std::string& output_name = "output.txt") const {
    const fs::path output = dir_.path() / output_name;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> texts;
    if (as == As::Nobody) texts = testing::as_player(testing::the_player());
    texts.push_back(launcher().string());
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts{"SELF_UPDATE_MARKER=" + marker().string()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("SELF_UPDATE_MARKER=")) env_texts.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return Started{spawned == 0 ? pid : -1, output};
  }

  // Waits for a started copy to end.
  Run finish(const Started& started) const {
    Run result;
    if (started.pid <= 0) return result;
    const pid_t pid = started.pid;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the launcher copy did not end";
        return result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = read_file(started.output);
    return result;
  }

  // The restart records, waiting for `count` of them.
  std::string restarts(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      const std::string text = read_file(marker());
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count ||
          std::chrono::steady_clock::now() > deadline) {
        return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  mode_t launcher_mode() const {
    struct stat info {};
    ::stat(launcher().c_str(), &info);
    return info.st_mode & 07777;
  }

  TempDir dir_;
  TestServer server_;
  std::string old_build_;
};

TEST_F(SelfUpdateEndToEndTest, AVerifiedBuildReplacesTheExecutableAndIsStarted) {
  const std::string new_build = old_build_ + "\n#build=v2#\n";
  server_.put("/updater/Launcher.exe", new_build);

  const Run install = run({"install", "", server_.base_url(), sha256_hex(new_build)});
  EXPECT_EQ(install.exit_code, 0);
  ASSERT_THAT(install.output, Not(HasSubstr("dialog:")));
  EXPECT_EQ(restarts(1), fmt::format("build=v2 args=0 cwd={}\n", work().string()));
  EXPECT_TRUE(read_file(launcher()) == new_build);
  EXPECT_EQ(launcher_mode(), kMode);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(std::distance(fs::directory_iterator(launcher().parent_path()), fs::directory_iterator()), 1)
      << "only the executable is left in its folder";
}

// Two launchers of one player accept the offer at once: the second finds the
// first writing the staging file, says so in its dialog and touches nothing;
// the first installs its verified build and restarts into it.
TEST_F(SelfUpdateEndToEndTest, TwoLaunchersUpdatingAtOnceNeverShareTheStagingFile) {
  const std::string new_build = old_build_ + "\n#build=v2#\n";
  server_.put("/updater/Launcher.exe", new_build);
  // About four seconds for the whole build, whatever its size.
  server_.set_fault("/updater/Launcher.exe",
                    testing::paced_body(new_build.size() / 40 + 1, std::chrono::milliseconds(100)));
  const std::vector<std::string> install = {"install", "", server_.base_url(), sha256_hex(new_build)};

  const Started first = start(install, As::Self, "first.txt");
  ASSERT_GT(first.pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::error_code error;
  while (!(fs::exists(staging()) && fs::file_size(staging(), error) > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(staging())) << "the first install never began to write";

  const Run second = finish(start(install, As::Self, "second.txt"));
  int status = 0;
  EXPECT_EQ(::waitpid(first.pid, &status, WNOHANG), 0) << "the first install was over before the second began";
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_THAT(second.output, HasSubstr("dialog: Update error | Another launcher is already installing this update. "
                                       "Wait for it to finish. | Self-update could not complete."));

  const Run installed = finish(first);
  EXPECT_EQ(installed.exit_code, 0);
  EXPECT_THAT(installed.output, Not(HasSubstr("dialog:")));
  EXPECT_EQ(restarts(1), fmt::format("build=v2 args=0 cwd={}\n", work().string()));
  EXPECT_TRUE(read_file(launcher()) == new_build);
  EXPECT_EQ(std::distance(fs::directory_iterator(launcher().parent_path()), fs::directory_iterator()), 1)
      << "neither the staging file nor its lock is left beside the executable";
}

TEST_F(SelfUpdateEndToEndTest, AWrongDigestLeavesTheOldExecutableAlone) {
  const std::string new_build = old_build_ + "\n#build=v2#\n";
  server_.put("/updater/Launcher.exe", new_build);

  const Run install = run({"install", "", server_.base_url(), sha256_hex(old_build_)});
  EXPECT_EQ(install.exit_code, 0);
  EXPECT_THAT(install.output, HasSubstr("dialog: Update error | Ошибка проверки целостности файла (SHA256 mismatch) | "
                                        "Self-update could not complete."));
  EXPECT_TRUE(read_file(launcher()) == old_build_);
  EXPECT_EQ(launcher_mode(), kMode);
  EXPECT_TRUE(read_file(staging()) == new_build);  // left for the next start's clean-up
  EXPECT_FALSE(fs::exists(marker()));

  // The old build still runs.
  EXPECT_EQ(run({}).exit_code, 0);
  EXPECT_EQ(restarts(1), fmt::format("build=none args=0 cwd={}\n", work().string()));
}

TEST_F(SelfUpdateEndToEndTest, ARestartThatFailsAfterTheReplacementIsReported) {
  const std::string not_a_program = "this file passes the digest check but cannot be run\n";
  server_.put("/updater/Launcher.exe", not_a_program);

  const Run install = run({"install", "", server_.base_url(), sha256_hex(not_a_program)});
  EXPECT_EQ(install.exit_code, 0);
  EXPECT_THAT(install.output, HasSubstr("dialog: Update error | Exec format error | Self-update could not complete."));
  EXPECT_EQ(read_file(launcher()), not_a_program);
  EXPECT_FALSE(fs::exists(marker()));
}

// What a hostile descriptor names never reaches the executable and never
// stops the install short of its dialog: a local file from a web source, a
// device or a pipe that would never end or never answer, a file larger than
// any build.
TEST_F(SelfUpdateEndToEndTest, AHostileDescriptorEndsInTheDialogAndLeavesTheExecutable) {
  const std::string new_build = old_build_ + "\n#build=v2#\n";
  const fs::path local_build = dir_.path() / "elsewhere" / "build.exe";
  write_file(local_build, new_build);
  const fs::path folder = dir_.path() / "source";
  fs::create_directories(folder);
  const fs::path pipe = folder / "pipe.exe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const fs::path large = folder / "large.exe";
  { std::ofstream(large, std::ios::binary) << ""; }
  fs::resize_file(large, kMaxLauncherBuildBytes + 1);  // sparse: nothing of it is on the disk
  const std::string file_url = "file://" + local_build.string();
  struct Case {
    std::string url;
    std::string base;
    std::string message;
  };
  const Case cases[] = {
      {file_url, server_.base_url(),
       "Адрес обновления " + file_url + " не принят: с веб-источника обновление загружается только по http:// или https://"},
      {"file:///dev/zero", folder.string(), "Ошибка чтения локального обновления /dev/zero: not a regular file"},
      {pipe.string(), folder.string(), fmt::format("Ошибка чтения локального обновления {}: not a regular file", pipe.string())},
      {large.string(), folder.string(),
       fmt::format("Ошибка чтения локального обновления {}: file larger than 1024 MiB", large.string())},
  };
  for (const Case& c : cases) {
    const Run install = run({"install", c.url, c.base, sha256_hex(new_build)});
    EXPECT_EQ(install.exit_code, 0) << c.url;
    EXPECT_THAT(install.output, HasSubstr("dialog: Update error | " + c.message + " | Self-update could not complete."));
    EXPECT_TRUE(read_file(launcher()) == old_build_) << c.url;
  }
  EXPECT_FALSE(fs::exists(marker()));
}

// In a folder the user may not write, the staging lock cannot be made
// either: the install stops there, before it looks at the staging name, and
// a link at that name is not written through.
TEST_F(SelfUpdateEndToEndTest, AFolderTheUserMayNotWriteStopsAtTheStagingLock) {
  const std::string new_build = old_build_ + "\n#build=v2#\n";
  server_.put("/updater/Launcher.exe", new_build);
  const fs::path victim = dir_.path() / "victim.txt";
  write_file(victim, "the player's own file");
  fs::create_symlink(victim, staging());
  const bool root = ::geteuid() == 0;
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(launcher().c_str(), 0755);
  if (root) {
    // The folder stays root's; the victim is writable by the user that runs.
    ASSERT_TRUE(testing::give_to(testing::the_player(), victim));
  } else {
    ::chmod(launcher().parent_path().c_str(), 0555);
  }

  const Run install = run({"install", "", server_.base_url(), sha256_hex(new_build)}, root ? As::Nobody : As::Self);
  ::chmod(launcher().parent_path().c_str(), 0755);
  EXPECT_EQ(install.exit_code, 0);
  // The staging lock cannot be made there either: the install stops before
  // it looks at the staging name.
  EXPECT_THAT(install.output,
              HasSubstr("dialog: Update error | Permission denied | Self-update could not complete."));
  EXPECT_EQ(read_file(victim), "the player's own file");
  EXPECT_TRUE(read_file(launcher()) == old_build_);
  EXPECT_TRUE(fs::is_symlink(staging()));
}

// In a shared sticky folder the player may make the staging lock but may
// not remove another user's link at the staging name: the install meets
// the link itself, refuses it and writes nothing through it.
TEST_F(SelfUpdateEndToEndTest, AStagingLinkThatCannotBeRemovedIsNotWrittenThrough) {
  const testing::Player player = testing::the_player();
  if (!player.another_user_exists) GTEST_SKIP() << "needs root to put another user's link in a shared folder";
  const std::string new_build = old_build_ + "\n#build=v2#\n";
  server_.put("/updater/Launcher.exe", new_build);
  const fs::path victim = dir_.path() / "victim.txt";
  write_file(victim, "the player's own file");
  ASSERT_TRUE(testing::give_to(player, victim));
  fs::create_symlink(victim, staging());
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(launcher().c_str(), 0755);
  ::chmod(launcher().parent_path().c_str(), 01777);

  const Run install = run({"install", "", server_.base_url(), sha256_hex(new_build)}, As::Nobody);
  EXPECT_EQ(install.exit_code, 0);
  EXPECT_THAT(install.output, HasSubstr("dialog: Update error | File exists | Self-update could not complete."));
  EXPECT_TRUE(read_file(victim) == "the player's own file") << "the build was written through the link";
  EXPECT_TRUE(read_file(launcher()) == old_build_);
  EXPECT_TRUE(fs::is_symlink(staging()));
  EXPECT_FALSE(fs::exists(update_staging_lock_path(staging()))) << "the staging lock was let go of";
  EXPECT_FALSE(fs::exists(marker()));
}

TEST(ReplaceExecutableTest, AFailedReplacementLeavesTheOldFileRunnable) {
  TempDir dir;
  const fs::path target = dir.path() / "launcher";
  write_file(target, read_file(SELF_UPDATE_APP));
  ::chmod(target.c_str(), 0755);

  const auto missing = platform::replace_executable_file(target, dir.path() / "no-such-build");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_TRUE(read_file(target) == read_file(SELF_UPDATE_APP));
  const auto started = platform::start_detached(target, dir.path());
  EXPECT_TRUE(started) << started.error().message;
}

TEST(ReplaceExecutableTest, ABuildOnAnotherFileSystemIsCopiedBesideTheTargetFirst) {
  TempDir dir;
  const fs::path target = dir.path() / "launcher";
  write_file(target, "old build");
  ::chmod(target.c_str(), 0750);
  struct stat target_info {}, shm_info {};
  if (::stat("/dev/shm", &shm_info) != 0 || ::stat(dir.path().c_str(), &target_info) != 0 ||
      shm_info.st_dev == target_info.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path new_file = fs::path("/dev/shm") / fmt::format("launcher-test-{}.new", ::getpid());
  write_file(new_file, "new build");
  const auto replaced = platform::replace_executable_file(target, new_file);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(read_file(target), "new build");
  struct stat replaced_info {};
  ::stat(target.c_str(), &replaced_info);
  EXPECT_EQ(replaced_info.st_mode & 07777, 0750u);
  EXPECT_FALSE(fs::exists(new_file));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no copy left behind";
}

}  // namespace
}  // namespace launcher
