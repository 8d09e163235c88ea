// The publishing tools against the launcher's own readers: what they write is
// fetched, verified and installed by the patch engine, from a folder and from
// nginx; names the launcher would misplace are refused.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/scoped_env.h"
#include "core/text.h"
#include "file_util.h"
#include "manifest_writer.h"
#include "patch/download_fixture.h"
#include "patch/download_queue.h"
#include "patch/local_check.h"
#include "patch/manifest.h"
#include "patch/zstd_decompress.h"
#include "signing_key.h"
#include "source_check.h"
#include "support/nginx_server.h"
#include "support/player.h"
#include "support/temp_dir.h"
#include "tool_fixture.h"
#include "updater_descriptor.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::sample_bytes;
using testing::sha256_hex;
using testing::TempDir;
using testing::InstallContext;
using testing::read_file;
using testing::run_program;
using testing::run_tool;
using testing::shell_quote;
using testing::ToolRun;

struct GameFile {
  std::string path;
  std::string content;
};

// A small game with the names players meet: blanks, Cyrillic letters,
// nested folders, an empty file and the client under "system/".
std::vector<GameFile> sample_game() {
  return {
      {"read me.txt", "Добро пожаловать\n"},
      {"data/levels/level1.pak", sample_bytes(300 * 1024, 1)},
      {"data/Текстуры/a b.pak", sample_bytes(70 * 1024 + 3, 2)},
      {"bin/game.bin", sample_bytes(1024 * 1024 + 17, 3)},
      {"empty.dat", ""},
      {"system/qx.exe", "#!/bin/sh\necho started\n"},
  };
}

void lay_out(const TempDir& temp, const fs::path& folder, const std::vector<GameFile>& files) {
  for (const GameFile& file : files) temp.write(folder / fs::path(file.path), file.content);
}

// ---------------------------------------------------------------------------
// The whole road: key, manifest, signature, then the launcher installs it.

enum class Served { Folder, Nginx };

class PublishedSourceTest : public ::testing::TestWithParam<Served> {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", (temp_.path() / "appdata").string());
    env_.set("APPDATA", (temp_.path() / "appdata").string());
  }

  TempDir temp_;
  testing::ScopedEnv env_;
};

TEST_P(PublishedSourceTest, TheLauncherVerifiesAndInstallsWhatTheToolWrote) {
  if (GetParam() == Served::Nginx && !testing::NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  const auto files = sample_game();
  lay_out(temp_, "release", files);
  const fs::path key = temp_.path() / "keys/publisher.pem";
  const fs::path source = temp_.path() / "source";

  const ToolRun keygen = run_tool(temp_.path(), {"keygen", key.string()});
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
  const std::string public_key = keygen.out.substr(0, keygen.out.find('\n'));
  ASSERT_EQ(public_key.size(), 64U) << keygen.out;

  const ToolRun made = run_tool(temp_.path(), {"manifest", (temp_.path() / "release").string(), source.string(),
                                               "--version", "1.2.3", "--compress", "*.pak", "--compress",
                                               "empty.dat", "--key", key.string(), "--quiet"});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  std::unique_ptr<testing::NginxServer> server;
  std::string address = source.string();
  if (GetParam() == Served::Nginx) {
    auto started = testing::NginxServer::start(source, temp_.path() / "nginx");
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    address = server->base_url() + "/";
  }

  const fs::path game = temp_.path() / "game";
  InstallContext install(game, address, public_key);
  auto manifest = install.update();
  ASSERT_TRUE(manifest) << manifest.error() << "\n" << install.journal();
  const std::string journal = install.journal();
  EXPECT_NE(journal.find("Подпись манифеста проверена"), std::string::npos) << journal;
  EXPECT_NE(journal.find("Манифест: v1.2.3 (6 файлов)"), std::string::npos) << journal;

  for (const GameFile& file : files) {
    EXPECT_EQ(read_file(game / fs::path(file.path)), file.content) << file.path;
  }
  const auto compressed = std::count_if(manifest->files.begin(), manifest->files.end(),
                                        [](const FileEntry& entry) { return entry.compressed; });
  EXPECT_EQ(compressed, 3);

  if (server) {
    // Compressed entries travelled as their ".zst"; the plain form was never asked for.
    const auto requests = server->access_log();
    const auto requested = [&](const std::string& line) {
      return std::find(requests.begin(), requests.end(), line) != requests.end();
    };
    EXPECT_TRUE(requested("GET /game/data/levels/level1.pak.zst 200"));
    EXPECT_TRUE(requested("GET /game/empty.dat.zst 200"));
    EXPECT_FALSE(requested("GET /game/data/levels/level1.pak 200"));
    EXPECT_TRUE(requested("GET /game/read%20me.txt 200"));
  }

  // Nothing is left to do on the next run.
  auto again = verify_local_files(install.context(), *manifest, true, 4);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());
}

INSTANTIATE_TEST_SUITE_P(Sources, PublishedSourceTest, ::testing::Values(Served::Folder, Served::Nginx),
                         [](const ::testing::TestParamInfo<Served>& param_info) { return param_info.param == Served::Folder ? "Folder" : "Nginx"; });

// ---------------------------------------------------------------------------
// The manifest's records and signature, through the launcher's reader.

TEST(ManifestWriter, RecordsReadBackAndTheCompressedFormDecodesToThePlainFile) {
  TempDir temp;
  lay_out(temp, "release", sample_game());
  publish::ManifestOptions options;
  options.version = "2.0.0-rc1";
  options.base_url = "https://cdn.example.test/build 7/";
  options.mandatory_update = true;
  options.compress = {"data/*"};
  options.exclude = {"bin"};
  options.url_overrides = {{"system/qx.exe", "https://cdn.example.test/qx.exe"}};
  options.level = 19;
  auto written = publish::write_source_manifest(temp.path() / "release", temp.path() / "src", options);
  ASSERT_TRUE(written) << written.error();

  const std::string bytes = read_file(temp.path() / "src/game/manifest.json");
  auto read = parse_manifest(bytes);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, *written);
  EXPECT_EQ(read->version, "2.0.0-rc1");
  EXPECT_EQ(read->base_url, "https://cdn.example.test/build 7/");
  EXPECT_TRUE(read->mandatory_update);

  std::vector<std::string> paths;
  for (const FileEntry& entry : read->files) paths.push_back(entry.path);
  // Byte order of the paths; the excluded folder is left out.
  EXPECT_EQ(paths, (std::vector<std::string>{"data/levels/level1.pak", "data/Текстуры/a b.pak", "empty.dat",
                                             "read me.txt", "system/qx.exe"}));
  for (const FileEntry& entry : read->files) {
    const fs::path plain = temp.path() / "src/game" / fs::path(entry.path);
    EXPECT_EQ(entry.sha256, sha256_hex(read_file(plain))) << entry.path;
    EXPECT_EQ(entry.size, fs::file_size(plain)) << entry.path;
    EXPECT_EQ(entry.compressed, entry.path.starts_with("data/")) << entry.path;
    EXPECT_EQ(entry.url_override.has_value(), entry.path == "system/qx.exe") << entry.path;
    const fs::path packed = fs::path(plain.string() + ".zst");
    EXPECT_EQ(fs::exists(packed), entry.compressed) << entry.path;
    if (!entry.compressed) continue;
    ASSERT_TRUE(entry.compressed_size) << entry.path;
    EXPECT_EQ(*entry.compressed_size, fs::file_size(packed)) << entry.path;
    const fs::path decoded = temp.path() / "decoded";
    ASSERT_TRUE(decompress_zst_file(packed, decoded)) << entry.path;
    EXPECT_EQ(read_file(decoded), read_file(plain)) << entry.path;
  }
  EXPECT_FALSE(fs::exists(temp.path() / "src/game/bin"));
}

TEST(ManifestWriter, SignatureCoversTheExactBytes) {
  TempDir temp;
  lay_out(temp, "release", {{"a.bin", "abc"}});
  auto key = publish::SigningKey::generate();
  auto other = publish::SigningKey::generate();
  ASSERT_TRUE(key && other);
  publish::ManifestOptions options;
  options.version = "1";
  ASSERT_TRUE(publish::write_source_manifest(temp.path() / "release", temp.path() / "src", options));
  const fs::path manifest = temp.path() / "src/game/manifest.json";
  auto signature_path = publish::sign_manifest_file(*key, manifest);
  ASSERT_TRUE(signature_path) << signature_path.error();
  EXPECT_EQ(*signature_path, temp.path() / "src/game/manifest.sig");

  const std::string bytes = read_file(manifest);
  const std::string signature = read_file(*signature_path);
  EXPECT_TRUE(verify_manifest_signature(bytes, signature, key->public_key_hex()));
  // The key's hex in capitals is the same key to the launcher.
  std::string upper = key->public_key_hex();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_TRUE(verify_manifest_signature(bytes, signature, upper));

  const struct {
    const char* what;
    std::string bytes;
    std::string key;
  } refused[] = {
      {"one more blank", bytes + " ", key->public_key_hex()},
      {"another key", bytes, other->public_key_hex()},
  };
  for (const auto& row : refused) {
    const auto verified = verify_manifest_signature(row.bytes, signature, row.key);
    ASSERT_FALSE(verified) << row.what;
    EXPECT_EQ(verified.error(), signature_invalid_error()) << row.what;
  }

  // Publishing again without a key leaves no signature of the old manifest.
  options.version = "2";
  ASSERT_TRUE(publish::write_source_manifest(temp.path() / "release", temp.path() / "src", options));
  EXPECT_FALSE(fs::exists(*signature_path));
}

TEST(ManifestWriter, RefusesNamesTheLauncherWouldInstallElsewhereOrDelete) {
  const struct {
    std::string name;
    std::string why;
  } cases[] = {
      {"trailing blank ", "would install it as"},
      {" leading blank", "would install it as"},
      {"back\\slash.bin", "would install it as"},
      {"C:drive.bin", "абсолютные пути запрещены"},
      {"sub/d:x", "абсолютные пути запрещены"},
      {"x.download", "left-over download"},
      {"sub/y.pak.download.zst", "left-over download"},
      {"bad-\xff.bin", "not valid UTF-8"},
  };
  for (const auto& row : cases) {
    TempDir temp;
    lay_out(temp, "release", {{"fine.bin", "ok"}, {row.name, "x"}});
    publish::ManifestOptions options;
    options.version = "1";
    auto written = publish::write_source_manifest(temp.path() / "release", temp.path() / "src", options);
    ASSERT_FALSE(written) << row.name;
    EXPECT_NE(written.error().find(row.why), std::string::npos) << row.name << ": " << written.error();
    EXPECT_FALSE(fs::exists(temp.path() / "src/game/manifest.json")) << row.name;
    EXPECT_FALSE(fs::exists(temp.path() / "src/game/fine.bin")) << row.name;
  }
}

TEST(ManifestWriter, RefusesLayoutsThatWouldOverwriteTheSourceOrTheGame) {
  const struct {
    const char* what;
    std::vector<GameFile> files;
    std::vector<std::string> compress;
    fs::path source;  // relative to the temporary folder
    const char* why;
  } cases[] = {
      {"source inside the game", {{"a.bin", "a"}}, {}, "release/publish", "overlap"},
      {"game inside the source", {{"a.bin", "a"}}, {}, ".", "overlap"},
      {"a manifest of the game's own", {{"manifest.json", "{}"}}, {}, "src", "manifest.json"},
      {"a .zst of the game's own", {{"a.pak", "a"}, {"a.pak.zst", "b"}}, {"*.pak"}, "src", "a.pak.zst"},
      {"names that differ in case only", {{"Data/a.pak", "a"}, {"data/A.pak", "b"}}, {}, "src", "letter case"},
  };
  for (const auto& row : cases) {
    TempDir temp;
    lay_out(temp, "release", row.files);
    publish::ManifestOptions options;
    options.version = "1";
    options.compress = row.compress;
    const fs::path source = row.source == "." ? temp.path() : temp.path() / row.source;
    fs::path game = temp.path() / "release";
    if (row.source == ".") {
      // The game is the source's own "game/" folder.
      fs::rename(game, temp.path() / "game");
      game = temp.path() / "game";
    }
    auto written = publish::write_source_manifest(game, source, options);
    ASSERT_FALSE(written) << row.what;
    EXPECT_NE(written.error().find(row.why), std::string::npos) << row.what << ": " << written.error();
  }
}

// ---------------------------------------------------------------------------
// Keys and the command line.

TEST(PublishTool, KeyFileIsPrivateAndNeverReplacedUnasked) {
  TempDir temp;
  const fs::path key = temp.path() / "k/key.pem";
  const ToolRun first = run_tool(temp.path(), {"keygen", key.string(), "--public", (temp.path() / "k/key.pub").string()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  const std::string pem = read_file(key);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----")) << pem;
  EXPECT_EQ(read_file(temp.path() / "k/key.pub"), first.out);

  const ToolRun again = run_tool(temp.path(), {"keygen", key.string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
  EXPECT_EQ(read_file(key), pem);

  const ToolRun pub = run_tool(temp.path(), {"pubkey", key.string()});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  EXPECT_EQ(pub.out, first.out);

  const ToolRun forced = run_tool(temp.path(), {"keygen", key.string(), "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_NE(forced.out, first.out);
}

// Runs launcher-publish under a time limit: a command that waits for ever
// ends with 124 instead of holding up the suite.
ToolRun run_tool_bounded(const fs::path& scratch, const std::vector<std::string>& args) {
  std::vector<std::string> words = {"-k", "10", "120", PUBLISH_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  return run_program(scratch, "timeout", words);
}

// `arg`, or the path under `folder` of an `arg` that begins with "@".
std::string in_folder(const fs::path& folder, const std::string& arg) {
  return arg.starts_with("@") ? (folder / arg.substr(1)).string() : arg;
}

// Runs launcher-publish in `folder` as the player; "@" marks a path in
// `folder`.
ToolRun run_tool_as_player(const fs::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> words = testing::as_player(testing::the_player());
  words.push_back(PUBLISH_BINARY);
  for (const std::string& arg : args) words.push_back(in_folder(folder, arg));
  const std::string program = words.front();
  words.erase(words.begin());
  return run_program(folder, program, words);
}

// Every file under `folder` with its content (the tool runs' own output
// left out), to show that a refused command changed nothing.
std::map<std::string, std::string> folder_content(const fs::path& folder) {
  std::map<std::string, std::string> content;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).generic_string();
    if (name == "tool.out" || name == "tool.err") continue;
    if (entry.is_symlink()) {
      content[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      content[name] = read_file(entry.path());
    } else {
      content[name] = "(not a file)";
    }
  }
  return content;
}

TEST(PublishTool, KeygenReplacesNoFileUnaskedAndNeverPutsBothKeysInOne) {
  const struct {
    const char* what;
    std::vector<std::string> args;  // after "keygen"; "@" marks a path in the test's folder
    const char* why;
  } cases[] = {
      {"the public key over an existing file", {"@new.pem", "--public", "@old.pub"}, "old.pub already exists"},
      {"the public key over the private key", {"@new.pem", "--public", "@old.pem"}, "old.pem already exists"},
      {"the private key over an existing file", {"@old.pub", "--public", "@new.pub"}, "old.pub already exists"},
      {"the public key over a folder", {"@new.pem", "--public", "@folder", "--force"}, "folder is a folder"},
      {"one new file for both", {"@new.pem", "--public", "@new.pem"}, "one file"},
      {"one new file for both, forced", {"@new.pem", "--public", "@new.pem", "--force"}, "one file"},
      {"one existing file for both, forced", {"@old.pem", "--public", "@old.pem", "--force"}, "one file"},
      {"the same file by another path", {"@old.pem", "--public", "@folder/../old.pem", "--force"}, "one file"},
      {"the key's link as the public file", {"@old.pem", "--public", "@link.pem", "--force"}, "one file"},
      {"the key's hard link as the public file", {"@old.pem", "--public", "@hard.pem", "--force"}, "one file"},
      {"a link to where the new key goes", {"@new.pem", "--public", "@ahead.pem", "--force"}, "one file"},
  };
  for (const auto& row : cases) {
    TempDir temp;
    const fs::path dir = temp.path();
    ASSERT_EQ(run_tool(dir, {"keygen", (dir / "old.pem").string(), "--public", (dir / "old.pub").string()}).exit_code, 0);
    fs::create_directory(dir / "folder");
    fs::create_symlink("old.pem", dir / "link.pem");
    fs::create_hard_link(dir / "old.pem", dir / "hard.pem");
    fs::create_symlink("new.pem", dir / "ahead.pem");
    const auto before = folder_content(dir);

    std::vector<std::string> args = {"keygen"};
    for (const std::string& arg : row.args) args.push_back(in_folder(dir, arg));
    const ToolRun run = run_tool(dir, args);
    EXPECT_EQ(run.exit_code, 1) << row.what << "\n" << run.err;
    EXPECT_NE(run.err.find(row.why), std::string::npos) << row.what << ": " << run.err;
    EXPECT_EQ(folder_content(dir), before) << row.what;
  }
}

TEST(PublishTool, KeygenWithForceReplacesBothFiles) {
  TempDir temp;
  const fs::path key = temp.path() / "key.pem";
  const fs::path pub = temp.path() / "key.pub";
  temp.write("key.pem", "old key");
  temp.write("key.pub", "old public key");
  const ToolRun unforced = run_tool(temp.path(), {"keygen", key.string(), "--public", pub.string()});
  EXPECT_EQ(unforced.exit_code, 1);
  EXPECT_EQ(read_file(key), "old key");
  EXPECT_EQ(read_file(pub), "old public key");

  const ToolRun forced = run_tool(temp.path(), {"keygen", key.string(), "--public", pub.string(), "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(read_file(pub), forced.out);
  const ToolRun pubkey = run_tool(temp.path(), {"pubkey", key.string()});
  EXPECT_EQ(pubkey.out, forced.out);
}

TEST(PublishTool, KeygenKeepsNoNewKeyWhosePublicFileCannotBeWritten) {
  const testing::Player player = testing::the_player();
  TempDir temp;
  fs::create_directory(temp.path() / "locked");
  ASSERT_TRUE(testing::give_to(player, temp.path()));
  ASSERT_EQ(::chmod((temp.path() / "locked").c_str(), 0555), 0);
  const ToolRun run = run_tool_as_player(temp.path(), {"keygen", "@key.pem", "--public", "@locked/key.pub"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("locked/key.pub"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(temp.path() / "key.pem"));
}

// What is found where a command expects a key, a manifest, a changelog, a
// launcher build or a file to compress.
enum class Found { Device, Fifo, Folder };

TEST(PublishTool, FilesThatAreNoRegularFilesAreRefusedWithoutBeingRead) {
  const struct {
    Found found;
    const char* why;
  } kinds[] = {
      {Found::Device, "not a regular file"},
      {Found::Fifo, "not a regular file"},
      {Found::Folder, "Is a directory"},
  };
  // Each command with the odd file at "odd" or "src2/game/manifest.json";
  // "key.pem" is a sound key and "src" a sound signed source. "@" marks a
  // path in the test's folder.
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* odd;
  } commands[] = {
      {"pubkey", {"pubkey", "@odd"}, "odd"},
      {"sign's key", {"sign", "@odd", "@src/game/manifest.json"}, "odd"},
      {"sign's manifest", {"sign", "@key.pem", "@odd"}, "odd"},
      {"manifest --key", {"manifest", "@game", "@out", "--version", "2", "--key", "@odd"}, "odd"},
      {"verify --key", {"verify", "@src", "--key", "@odd"}, "odd"},
      {"verify's manifest", {"verify", "@src2"}, "src2/game/manifest.json"},
      {"updater --changelog-file",
       {"updater", "@out", "--version", "2", "--exe", "@key.pem", "--changelog-file", "@odd"},
       "odd"},
      {"updater --exe", {"updater", "@out", "--version", "2", "--exe", "@odd"}, "odd"},
      {"compress", {"compress", "@odd", "--out", "@odd.zst"}, "odd"},
  };
  for (const auto& kind : kinds) {
    TempDir temp;
    const fs::path dir = temp.path();
    temp.write("game/a.bin", "a");
    ASSERT_EQ(run_tool(dir, {"keygen", (dir / "key.pem").string()}).exit_code, 0);
    ASSERT_EQ(run_tool(dir, {"manifest", (dir / "game").string(), (dir / "src").string(), "--version", "1", "--key",
                             (dir / "key.pem").string()})
                  .exit_code,
              0);
    fs::create_directories(dir / "src2/game");
    for (const fs::path& odd : {dir / "odd", dir / "src2/game/manifest.json"}) {
      switch (kind.found) {
        case Found::Device: fs::create_symlink("/dev/zero", odd); break;
        case Found::Fifo: ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0); break;
        case Found::Folder: fs::create_directory(odd); break;
      }
    }
    const auto before = folder_content(dir);
    for (const auto& command : commands) {
      std::vector<std::string> args;
      for (const std::string& arg : command.args) args.push_back(in_folder(dir, arg));
      const std::string what = fmt::format("{} on {}", command.what, kind.why);
      const ToolRun run = run_tool_bounded(dir, args);
      ASSERT_NE(run.exit_code, 124) << what << ": still waiting after two minutes";
      EXPECT_EQ(run.exit_code, 1) << what << "\n" << run.err;
      EXPECT_NE(run.err.find((dir / command.odd).string()), std::string::npos) << what << ": " << run.err;
      EXPECT_NE(run.err.find(kind.why), std::string::npos) << what << ": " << run.err;
      EXPECT_EQ(folder_content(dir), before) << what;
    }
  }
}

TEST(PublishTool, SignTakesOnlyAManifestTheLauncherReads) {
  const std::string entry = R"({"path": "a.bin", "size": 1, "sha256": ")" + sha256_hex("a") + R"("})";
  const auto manifest_with = [&](const std::string& path) {
    return R"({"version": "1", "base_url": "", "files": [{"path": ")" + path + R"(", "size": 1, "sha256": ")" +
           sha256_hex("a") + R"("}]})";
  };
  const struct {
    const char* what;
    std::string text;
    const char* why;  // empty: signed
  } cases[] = {
      {"a manifest", R"({"version": "1", "base_url": "", "files": [)" + entry + "]}", ""},
      {"no JSON", "version 1\n", "Ошибка парсинга манифеста"},
      {"no manifest", "{}", "Ошибка парсинга манифеста"},
      {"a path out of the game folder", manifest_with("../a.bin"), "путь выходит за пределы каталога игры"},
      {"an absolute path", manifest_with("/etc/a.bin"), "абсолютные пути запрещены"},
      {"the folder lock's name", manifest_with("launcher_game.lock"), "файлом блокировки"},
      {"one file listed twice with two hashes",
       R"({"version": "1", "base_url": "", "files": [)" + entry + R"(, {"path": "./a.bin", "size": 2, "sha256": ")" +
           sha256_hex("ab") + R"("}]})",
       "тот же файл"},
  };
  for (const auto& row : cases) {
    TempDir temp;
    const fs::path key = temp.path() / "key.pem";
    ASSERT_EQ(run_tool(temp.path(), {"keygen", key.string()}).exit_code, 0);
    const fs::path manifest = temp.write("game/manifest.json", row.text);
    temp.write("game/manifest.sig", "an earlier signature\n");
    const ToolRun run = run_tool(temp.path(), {"sign", key.string(), manifest.string()});
    if (std::string_view(row.why).empty()) {
      ASSERT_EQ(run.exit_code, 0) << row.what << "\n" << run.err;
      const ToolRun pub = run_tool(temp.path(), {"pubkey", key.string()});
      EXPECT_TRUE(verify_manifest_signature(row.text, read_file(temp.path() / "game/manifest.sig"),
                                            pub.out.substr(0, 64)))
          << row.what;
      continue;
    }
    EXPECT_EQ(run.exit_code, 1) << row.what;
    EXPECT_NE(run.err.find(manifest.string()), std::string::npos) << row.what << ": " << run.err;
    EXPECT_NE(run.err.find(row.why), std::string::npos) << row.what << ": " << run.err;
    EXPECT_EQ(read_file(temp.path() / "game/manifest.sig"), "an earlier signature\n") << row.what;
  }
}

TEST(PublishTool, AnUnreadableSubfolderIsNamed) {
  const testing::Player player = testing::the_player();
  TempDir temp;
  temp.write("game/a.bin", "a");
  temp.write("game/data/locked/b.bin", "b");
  ASSERT_TRUE(testing::give_to(player, temp.path()));
  ASSERT_EQ(::chmod((temp.path() / "game/data/locked").c_str(), 0), 0);
  const ToolRun run = run_tool_as_player(temp.path(), {"manifest", "@game", "@src", "--version", "1"});
  ::chmod((temp.path() / "game/data/locked").c_str(), 0755);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find(fmt::format("cannot read {}: Permission denied", (temp.path() / "game/data/locked").string())),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(temp.path() / "src/game/manifest.json"));
}

TEST(PublishTool, SignRefusesAKeyThatIsNotEd25519) {
  TempDir temp;
  const fs::path key = temp.path() / "rsa.pem";
  ASSERT_EQ(std::system(fmt::format("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out {} 2>/dev/null",
                                    shell_quote(key.string()))
                            .c_str()),
            0);
  temp.write("m.json", "{}");
  const ToolRun run = run_tool(temp.path(), {"sign", key.string(), (temp.path() / "m.json").string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("not an Ed25519 key"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(temp.path() / "m.sig"));
}

TEST(PublishTool, VerifyFindsFilesThatNoLongerMatchTheManifest) {
  TempDir temp;
  lay_out(temp, "release", {{"a.pak", sample_bytes(5000)}, {"b.txt", "b"}});
  const fs::path key = temp.path() / "key.pem";
  ASSERT_EQ(run_tool(temp.path(), {"keygen", key.string()}).exit_code, 0);
  const fs::path source = temp.path() / "src";
  ASSERT_EQ(run_tool(temp.path(), {"manifest", (temp.path() / "release").string(), source.string(), "--version", "1",
                                   "--compress", "*.pak", "--key", key.string()})
                .exit_code,
            0);
  const ToolRun sound = run_tool(temp.path(), {"verify", source.string(), "--key", key.string()});
  EXPECT_EQ(sound.exit_code, 0) << sound.err;
  EXPECT_NE(sound.out.find("signature verified; 0 faults"), std::string::npos) << sound.out;

  temp.write("src/game/b.txt", "B");
  temp.write("src/game/a.pak.zst", "not zstd");
  const ToolRun broken = run_tool(temp.path(), {"verify", source.string(), "--key", key.string()});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(broken.err.find("fault: b.txt: SHA-256"), std::string::npos) << broken.err;
  EXPECT_NE(broken.err.find("fault: a.pak.zst: Ошибка распаковки Zstd"), std::string::npos) << broken.err;

  temp.write("src/game/manifest.json", read_file(source / "game/manifest.json") + "\n");
  const ToolRun unsigned_bytes = run_tool(temp.path(), {"verify", source.string(), "--key", key.string()});
  EXPECT_EQ(unsigned_bytes.exit_code, 1);
  EXPECT_NE(unsigned_bytes.err.find(signature_invalid_error()), std::string::npos) << unsigned_bytes.err;
}

TEST(PublishTool, VerifyInstalledChecksTheGameFolderAgainstTheSignedManifest) {
  TempDir temp;
  lay_out(temp, "release", {{"a.pak", sample_bytes(5000)}, {"b.txt", "bbbb"}, {"sub dir/c.bin", sample_bytes(700, 2)}});
  const fs::path key = temp.path() / "key.pem";
  ASSERT_EQ(run_tool(temp.path(), {"keygen", key.string()}).exit_code, 0);
  const fs::path source = temp.path() / "src";
  ASSERT_EQ(run_tool(temp.path(), {"manifest", (temp.path() / "release").string(), source.string(), "--version", "7",
                                   "--compress", "*.pak", "--key", key.string()})
                .exit_code,
            0);
  const fs::path game = temp.path() / "game";
  const auto verify = [&] {
    return run_tool(temp.path(), {"verify", source.string(), "--key", key.string(), "--installed", game.string()});
  };

  // An installed game: the plain files only, and whatever else the game
  // writes beside them.
  fs::copy(temp.path() / "release", game, fs::copy_options::recursive);
  temp.write("game/qx_started.txt", "started");
  const ToolRun sound = verify();
  EXPECT_EQ(sound.exit_code, 0) << sound.err;
  EXPECT_NE(sound.out.find("holds version 7: 3 files checked; signature verified; 0 faults"), std::string::npos)
      << sound.out;

  // One byte changed with the size kept, a short file, a missing one.
  temp.write("game/b.txt", "bbbB");
  temp.write("game/a.pak", sample_bytes(4999));
  fs::remove(game / "sub dir/c.bin");
  const ToolRun broken = verify();
  EXPECT_EQ(broken.exit_code, 1);
  for (const char* fault : {"fault: b.txt: SHA-256", "fault: a.pak: 4999 bytes, the manifest says 5000",
                            "fault: sub dir/c.bin: "}) {
    EXPECT_NE(broken.err.find(fault), std::string::npos) << fault << "\n" << broken.err;
  }

  // The manifest is trusted only under its signature.
  temp.write("src/game/manifest.json", read_file(source / "game/manifest.json") + "\n");
  const ToolRun unsigned_bytes = verify();
  EXPECT_EQ(unsigned_bytes.exit_code, 1);
  EXPECT_NE(unsigned_bytes.err.find(signature_invalid_error()), std::string::npos) << unsigned_bytes.err;
}

TEST(PublishTool, UsageErrorsExitWithTwo) {
  TempDir temp;
  temp.write("game/a.bin", "a");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"manifest", (temp.path() / "game").string(), (temp.path() / "src").string()},
      {"manifest", (temp.path() / "game").string(), (temp.path() / "src").string(), "--version", "1", "--bogus"},
      {"manifest", (temp.path() / "game").string(), (temp.path() / "src").string(), "--version", "1", "--level", "99"},
      {"manifest", (temp.path() / "game").string(), (temp.path() / "src").string(), "--version", "1", "--url", "x"},
      {"keygen"},
      {"updater", (temp.path() / "src").string(), "--version", "1"},
  };
  for (const auto& args : cases) {
    const ToolRun run = run_tool(temp.path(), args);
    EXPECT_EQ(run.exit_code, 2) << fmt::format("{}", fmt::join(args, " ")) << "\n" << run.err;
    EXPECT_FALSE(fs::exists(temp.path() / "src/game/manifest.json"));
  }
}

TEST(PublishTool, AnOptionIsNoValueOfTheOptionBeforeIt) {
  TempDir temp;
  temp.write("game/a.bin", "a");
  const fs::path exe = temp.write("launcher", "build");
  const std::vector<std::vector<std::string>> cases = {
      {"manifest", "@game", "@src", "--version", "--quiet"},
      {"manifest", "@game", "@src", "--version", "1", "--key", "--quiet"},
      {"manifest", "@game", "@src", "--version", "1", "--compress", "--mandatory"},
      {"updater", "@src", "--exe", "@launcher", "--version", "--changelog", "text"},
      {"updater", "@src", "--version", "2", "--exe", "@launcher", "--url", "--changelog", "text"},
      {"keygen", "@key.pem", "--public", "--force"},
  };
  for (const auto& words : cases) {
    std::vector<std::string> args;
    for (const std::string& word : words) args.push_back(in_folder(temp.path(), word));
    const std::string what = fmt::format("{}", fmt::join(words, " "));
    const ToolRun run = run_tool(temp.path(), args);
    EXPECT_EQ(run.exit_code, 2) << what << "\n" << run.err;
    EXPECT_NE(run.err.find("needs a value"), std::string::npos) << what << ": " << run.err;
    EXPECT_FALSE(fs::exists(temp.path() / "src")) << what;
    EXPECT_FALSE(fs::exists(temp.path() / "key.pem")) << what;
  }
  // Written with "=", such a value is meant.
  const ToolRun meant = run_tool(temp.path(), {"manifest", (temp.path() / "game").string(),
                                               (temp.path() / "src").string(), "--version=--quiet"});
  ASSERT_EQ(meant.exit_code, 0) << meant.err;
  auto read = parse_manifest(read_file(temp.path() / "src/game/manifest.json"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version, "--quiet");
}

// ---------------------------------------------------------------------------
// The launcher-build descriptor.

TEST(UpdaterDescriptor, PlacesTheBuildWhereTheLauncherLooksAndDescribesIt) {
  const std::string build = sample_bytes(40000, 9);
  const struct {
    std::string url;
    std::string placed;  // relative to the source; empty: not copied
  } cases[] = {
      {"", "updater/Launcher.exe"},
      {"  builds/launcher 2.bin ", "builds/launcher 2.bin"},
      {"https://cdn.example.test/Launcher.exe", ""},
  };
  for (const auto& row : cases) {
    TempDir temp;
    const fs::path exe = temp.write("build/launcher", build);
    publish::UpdaterRelease release;
    release.version = "1.0.17";
    release.executable = exe;
    release.url = row.url;
    release.changelog = "Исправления\nи улучшения";
    auto published = publish::publish_updater(temp.path() / "src", release);
    ASSERT_TRUE(published) << row.url << ": " << published.error();
    EXPECT_EQ(published->sha256, sha256_hex(build));

    const auto descriptor = nlohmann::json::parse(read_file(temp.path() / "src/updater/version.json"));
    EXPECT_EQ(descriptor, (nlohmann::json{{"version", "1.0.17"},
                                          {"url", std::string(trim_unicode_whitespace(row.url))},
                                          {"sha256", sha256_hex(build)},
                                          {"changelog", "Исправления\nи улучшения"},
                                          {"source_base_url", ""}}))
        << row.url;
    if (row.placed.empty()) {
      EXPECT_TRUE(published->copied_to.empty());
    } else {
      EXPECT_EQ(read_file(temp.path() / "src" / row.placed), build) << row.url;
    }
  }
}

TEST(UpdaterDescriptor, RefusesReferencesOutsideTheSource) {
  for (const std::string url : {"../outside.exe", "/usr/bin/launcher", "C:\\launcher.exe", "a/../../b"}) {
    TempDir temp;
    publish::UpdaterRelease release;
    release.version = "2";
    release.executable = temp.write("launcher", "x");
    release.url = url;
    EXPECT_FALSE(publish::publish_updater(temp.path() / "src", release)) << url;
    EXPECT_FALSE(fs::exists(temp.path() / "src/updater/version.json")) << url;
  }
}

TEST(UpdaterDescriptor, TakesTheSchemeInAnyCaseAndRefusesOthers) {
  const std::string build = sample_bytes(3000, 4);
  const struct {
    std::string url;
    const char* placed;  // relative to the source; empty: not copied; null: refused
  } cases[] = {
      {"HTTP://host/x.exe", ""},
      {"http://host/x.exe", ""},
      {"Https://cdn.example.test/builds/x.exe", ""},
      {"FILE:///srv/builds/x.exe", ""},
      {"builds/x.exe", "builds/x.exe"},
      {"ftp://host/x.exe", nullptr},
      {"FTP://host/x.exe", nullptr},
      {"svn+ssh://host/x.exe", nullptr},
      {"mailto:builds@example.test", nullptr},
      {"HTTP:/host/x.exe", nullptr},
  };
  for (const auto& row : cases) {
    TempDir temp;
    const fs::path exe = temp.write("build/launcher", build);
    const fs::path source = temp.path() / "src";
    const ToolRun run = run_tool(temp.path(), {"updater", source.string(), "--version", "1.0.17", "--exe",
                                               exe.string(), "--url", row.url});
    if (row.placed == nullptr) {
      EXPECT_EQ(run.exit_code, 1) << row.url << "\n" << run.err;
      EXPECT_NE(run.err.find(row.url), std::string::npos) << row.url << ": " << run.err;
      EXPECT_NE(run.err.find("http://, https://"), std::string::npos) << row.url << ": " << run.err;
      EXPECT_FALSE(fs::exists(source)) << row.url;
      continue;
    }
    ASSERT_EQ(run.exit_code, 0) << row.url << "\n" << run.err;
    const auto descriptor = nlohmann::json::parse(read_file(source / "updater/version.json"));
    EXPECT_EQ(descriptor["url"], row.url);
    EXPECT_EQ(descriptor["sha256"], sha256_hex(build)) << row.url;
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(source).generic_string());
    }
    std::vector<std::string> expected = {"updater/version.json"};
    if (!std::string_view(row.placed).empty()) {
      expected.insert(expected.begin(), row.placed);
      EXPECT_EQ(read_file(source / row.placed), build) << row.url;
    }
    EXPECT_EQ(files, expected) << row.url;
  }
}

TEST(UpdaterDescriptor, RefusesAChangelogTheLauncherCouldNotRead) {
  TempDir temp;
  const fs::path exe = temp.write("launcher", "build");
  const fs::path notes = temp.write("notes.txt", std::string(300 * 1024, 'x'));
  const ToolRun run = run_tool(temp.path(), {"updater", (temp.path() / "src").string(), "--version", "2", "--exe",
                                             exe.string(), "--changelog-file", notes.string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(notes.string()), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(temp.path() / "src"));

  publish::UpdaterRelease release;
  release.version = "2";
  release.executable = exe;
  release.changelog = std::string(256 * 1024, 'x');
  auto published = publish::publish_updater(temp.path() / "src", release);
  ASSERT_FALSE(published);
  EXPECT_NE(published.error().find("shorten the changelog"), std::string::npos) << published.error();
  EXPECT_FALSE(fs::exists(temp.path() / "src"));
}

// ---------------------------------------------------------------------------
// A re-publish over a live source: it lands whole or not at all.

constexpr const char* kStopVariable = "LAUNCHER_PUBLISH_TEST_STOP_AFTER_FIRST_CHUNK_OF=";

std::vector<std::string> staging_folders(const fs::path& game) {
  std::vector<std::string> found;
  for (const auto& item : fs::directory_iterator(game)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(publish::kStagingPrefix)) found.push_back(name);
  }
  return found;
}

// Every file and folder of the source's `game` folder by relative path, its
// staging folders left out: a file's SHA-256, a folder as "/".
std::map<std::string, std::string> snapshot(const fs::path& game) {
  std::map<std::string, std::string> items;
  for (const auto& item : fs::recursive_directory_iterator(game)) {
    const std::string relative = item.path().lexically_relative(game).generic_string();
    items[relative] = item.is_directory() ? "/" : sha256_hex(read_file(item.path()));
  }
  for (const std::string& staging : staging_folders(game)) {
    std::erase_if(items, [&](const auto& item) { return item.first.starts_with(staging); });
  }
  return items;
}

// Release 1.0 published, signed and checked; release 2.0 beside it changes
// every file, the big one first in order.
class LiveSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ToolRun keygen = run_tool(temp_.path(), {"keygen", key_.string()});
    ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
    lay_out(temp_, "release1",
            {{"big.pak", sample_bytes(kBig, 1)}, {"data/a.txt", "old a\n"}, {"maps/m.bin", "old map"},
             {"zz_last.bin", "old last"}});
    lay_out(temp_, release_, release2_files());
    const ToolRun made = run_tool(temp_.path(), publish_args(temp_.path() / "release1", "1.0"));
    ASSERT_EQ(made.exit_code, 0) << made.err;
    before_ = snapshot(game());
  }

  static std::vector<GameFile> release2_files() {
    return {{"big.pak", sample_bytes(kBig, 2)}, {"data/a.txt", "new a\n"}, {"maps/m.bin", "new map"},
            {"zz_last.bin", "new last"}};
  }

  std::vector<std::string> publish_args(const fs::path& release, const std::string& version,
                                        bool compressed = true) const {
    return {"manifest", release.string(), source_.string(), "--version", version, "--compress",
            compressed ? "*.pak" : "none", "--key", key_.string(), "--quiet"};
  }

  // Release 2.0's publish, stopped once the first MiB of big.pak is read.
  std::unique_ptr<testing::ToolProcess> start_stopped_publish(bool compressed = true) {
    auto tool = std::make_unique<testing::ToolProcess>(temp_.path(), publish_args(release_, "2.0", compressed),
                                                       std::vector<std::string>{std::string(kStopVariable) + "big.pak"});
    EXPECT_TRUE(tool->wait_stopped()) << tool->finish().err;
    return tool;
  }

  [[nodiscard]] fs::path game() const { return source_ / "game"; }

  // The source holds release 1.0 as it was published, nothing more.
  void expect_source_as_before() {
    EXPECT_EQ(snapshot(game()), before_);
    EXPECT_TRUE(staging_folders(game()).empty());
    const ToolRun checked = run_tool(temp_.path(), {"verify", source_.string(), "--key", key_.string()});
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_NE(checked.out.find("version 1.0: 4 files"), std::string::npos) << checked.out;
  }

  static constexpr std::size_t kBig = 6 << 20;
  TempDir temp_;
  fs::path key_ = temp_.path() / "key.pem";
  fs::path source_ = temp_.path() / "source";
  fs::path release_ = temp_.path() / "release2";
  std::map<std::string, std::string> before_;
};

TEST_F(LiveSourceTest, AFileChangedWhileItIsReadIsNeverPublished) {
  const fs::path big = release_ / "big.pak";
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"truncated", [&] { fs::resize_file(big, 100 * 1024); }},
      {"grown", [&] { std::ofstream(big, std::ios::binary | std::ios::app) << sample_bytes(1 << 20, 3); }},
      {"overwritten in place, same size",
       [&] {
         std::fstream out(big, std::ios::binary | std::ios::in | std::ios::out);
         out.seekp(3 << 20);
         out << "torn";
       }},
      {"replaced by another file", [&] {
         temp_.write(release_ / "other", sample_bytes(kBig, 4));
         fs::rename(release_ / "other", big);
       }},
  };
  for (const bool compressed : {false, true}) {
    for (const auto& row : cases) {
      SCOPED_TRACE(fmt::format("{}{}", row.what, compressed ? ", with a .zst form" : ""));
      lay_out(temp_, release_, release2_files());
      // Older than any write the case makes: an in-place write shows in the time alone.
      fs::last_write_time(big, fs::file_time_type::clock::now() - std::chrono::hours(1));
      auto tool = start_stopped_publish(compressed);
      row.change();
      const ToolRun run = tool->finish();
      EXPECT_EQ(run.exit_code, 1) << run.err;
      EXPECT_NE(run.err.find(big.string() + " changed while it was read"), std::string::npos) << run.err;
      expect_source_as_before();
    }
  }
}

TEST_F(LiveSourceTest, AnInterruptedPublishLeavesTheSourceAsItWas) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    auto tool = start_stopped_publish();
    tool->signal(signal);
    const ToolRun run = tool->finish();
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("interrupted: nothing was published"), std::string::npos) << run.err;
    expect_source_as_before();
  }
}

TEST_F(LiveSourceTest, APublishThatFailsLateLeavesTheSourceAsItWas) {
  const struct {
    const char* what;
    std::function<void()> meanwhile;  // while the first file is read
    const char* why;
  } cases[] = {
      {"the last file is gone", [&] { fs::remove(release_ / "zz_last.bin"); }, "No such file"},
      {"a folder stands where the last file goes",
       [&] {
         fs::remove(game() / "zz_last.bin");
         fs::create_directory(game() / "zz_last.bin");
         before_ = snapshot(game());
       },
       "zz_last.bin is a folder in the source, where the new release has a file"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    lay_out(temp_, release_, release2_files());
    auto tool = start_stopped_publish();
    row.meanwhile();
    const ToolRun run = tool->finish();
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find(row.why), std::string::npos) << run.err;
    EXPECT_EQ(snapshot(game()), before_);
    EXPECT_TRUE(staging_folders(game()).empty());
  }
}

TEST_F(LiveSourceTest, AFileThePublisherMayNotReadFailsThePublishAndLeavesTheSourceAsItWas) {
  const testing::Player player = testing::the_player();
  ASSERT_TRUE(testing::give_to(player, temp_.path()));
  // The last file in order: every other one is staged before it fails.
  fs::permissions(release_ / "zz_last.bin", fs::perms::none);
  std::vector<std::string> words = testing::as_player(player);
  words.push_back(PUBLISH_BINARY);
  const std::vector<std::string> args = publish_args(release_, "2.0");
  words.insert(words.end(), args.begin(), args.end());
  const std::string program = words.front();
  words.erase(words.begin());
  const ToolRun run = testing::run_program(temp_.path(), program, words);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("zz_last.bin: Permission denied; nothing was published"), std::string::npos) << run.err;
  expect_source_as_before();
}

TEST_F(LiveSourceTest, AReleaseInTheWayOfTheNewOneIsRefusedBeforeAnyWrite) {
  const struct {
    const char* what;
    std::vector<GameFile> files;
    const char* why;
  } cases[] = {
      {"a folder becomes a file", {{"maps", "now a file"}}, "maps is a folder in the source"},
      {"a file becomes a folder", {{"zz_last.bin/inside", "x"}}, "zz_last.bin is a file in the source"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    TempDir release;
    auto files = row.files;
    files.push_back({"big.pak", "changed"});
    lay_out(release, "r", files);
    const ToolRun run = run_tool(temp_.path(), publish_args(release.path() / "r", "2.0"));
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find(row.why), std::string::npos) << run.err;
    expect_source_as_before();
  }
}

TEST_F(LiveSourceTest, AKilledPublishLeavesOnlyItsStagingWhichTheNextPublishRemoves) {
  // A publish still running keeps its staging folder through all of it.
  auto running = start_stopped_publish();
  const std::vector<std::string> running_staging = staging_folders(game());
  ASSERT_EQ(running_staging.size(), 1U);

  auto killed = start_stopped_publish();
  killed->signal(SIGKILL);
  EXPECT_EQ(killed->finish().exit_code, -1);
  EXPECT_EQ(staging_folders(game()).size(), 2U);
  // Apart from the staging folders the live release is untouched.
  EXPECT_EQ(snapshot(game()), before_);

  // Earlier versions of the tool left their temporaries beside the files.
  temp_.write(game() / "data/a.txt.publish-0123456789ab", "left over");
  temp_.write(game() / "big.pak.zst.publish-c0ffee000fff", "left over");
  const ToolRun again = run_tool(temp_.path(), publish_args(release_, "2.0"));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(staging_folders(game()), running_staging);
  EXPECT_FALSE(fs::exists(game() / "data/a.txt.publish-0123456789ab"));
  EXPECT_FALSE(fs::exists(game() / "big.pak.zst.publish-c0ffee000fff"));

  const ToolRun finished = running->finish();
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_TRUE(staging_folders(game()).empty());
  const ToolRun checked = run_tool(temp_.path(), {"verify", source_.string(), "--key", key_.string()});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_NE(checked.out.find("version 2.0: 4 files"), std::string::npos) << checked.out;
  for (const GameFile& file : release2_files()) EXPECT_EQ(read_file(game() / fs::path(file.path)), file.content);
}

// ---------------------------------------------------------------------------
// Long names: published while the launcher can install them, refused before
// anything is written when it cannot.

TEST(PublishTool, PublishesTheLongestNamesTheLauncherInstallsAndRefusesLongerOnes) {
  const bool nginx = testing::NginxServer::available();
  const struct {
    std::size_t length;
    bool compressed;
    bool publishable;
  } cases[] = {
      {240, false, true}, {246, false, true}, {247, false, false}, {250, false, false},
      {240, true, true},  {242, true, true},  {243, true, false},  {250, true, false},
  };
  for (const auto& row : cases) {
    const std::string extension = row.compressed ? ".pak" : ".bin";
    const std::string name = "long/" + std::string(row.length - extension.size(), 'n') + extension;
    SCOPED_TRACE(fmt::format("{} bytes{}", row.length, row.compressed ? ", compressed" : ""));
    TempDir temp;
    const std::string content = sample_bytes(200 * 1024, 5);
    lay_out(temp, "release", {{"a.bin", "a"}, {name, content}});
    const fs::path source = temp.path() / "source";
    const ToolRun made = run_tool(temp.path(), {"manifest", (temp.path() / "release").string(), source.string(),
                                                "--version", "1", "--compress", "*.pak", "--quiet"});
    if (!row.publishable) {
      EXPECT_EQ(made.exit_code, 1) << made.err;
      EXPECT_NE(made.err.find(fmt::format("the name is {} bytes long", row.length)), std::string::npos) << made.err;
      EXPECT_NE(made.err.find("names of up to 246 bytes (242 for a file with a .zst form)"), std::string::npos)
          << made.err;
      EXPECT_FALSE(fs::exists(source));
      continue;
    }
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The launcher installs it: over HTTP a ".zst" form is downloaded under
    // the longer temporary name.
    std::unique_ptr<testing::NginxServer> server;
    std::string address = source.string();
    if (nginx) {
      auto started = testing::NginxServer::start(source, temp.path() / "nginx");
      ASSERT_TRUE(started) << started.error();
      server = std::move(*started);
      address = server->base_url() + "/";
    }
    InstallContext install(temp.path() / "game", address, "");
    auto installed = install.update();
    ASSERT_TRUE(installed) << installed.error() << "\n" << install.journal();
    EXPECT_EQ(read_file(temp.path() / "game" / fs::path(name)), content);
  }
  if (!nginx) GTEST_SKIP() << "nginx is not installed: the names were installed from a folder only";
}

}  // namespace
}  // namespace launcher