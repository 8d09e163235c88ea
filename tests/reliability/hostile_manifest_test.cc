// Hostile manifests, correctly signed: paths that climb out of the game
// folder or name drives, network shares and devices, names too long for the
// system, names that collide with the launcher's temporaries, duplicates, a
// file and a folder of one name, documents nested without end, a manifest
// of 100,000 entries; and a signature over other bytes. Each is refused with
// its error before any file is written, or handled inside the game folder,
// through the real update job.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability_fixture.h"
#include "support/test_server.h"

namespace launcher::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

constexpr const char* kClimbs = "путь выходит за пределы каталога игры";
constexpr const char* kAbsolute = "абсолютные пути запрещены";
constexpr const char* kInvalidSignature = "Подпись манифеста НЕДЕЙСТВИТЕЛЬНА. Возможно, файлы были изменены.";

std::string refused(std::string_view path, std::string_view reason) {
  return fmt::format("Некорректный путь '{}' в манифесте: {}", path, reason);
}

// Every file under `root` but the per-user folder and the game folder's
// lock file (which every job keeps there), with its content.
Tree snapshot(const fs::path& root) {
  Tree tree;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (relative.starts_with("appdata")) {
      it.disable_recursion_pending();
      continue;
    }
    if (relative == "game/" + std::string(kGameFolderLockName)) continue;
    if (it->is_regular_file()) tree[relative] = read_file(it->path());
  }
  return tree;
}

class HostileManifestTest : public ::testing::Test {
 protected:
  HostileManifestTest() : per_user_(dir_.path() / "appdata") {
    auto key = publish::SigningKey::generate();
    EXPECT_TRUE(key) << key.error();
    key_.emplace(std::move(*key));
    // An installed game, and a file beside the game folder that no path may reach.
    write_bytes(game() / "keep.bin", "installed");
    write_bytes(dir_.path() / "outside.txt", "not the game's");
  }

  fs::path game() const { return dir_.path() / "game"; }

  static Json entry(const std::string& path, const std::string& content) {
    return Json{{"path", path}, {"size", content.size()}, {"sha256", sha256_hex(content)}};
  }
  static std::string manifest_text(const Json& files) {
    return Json{{"version", "9"}, {"base_url", ""}, {"files", files}}.dump(2);
  }

  // Serves `text` as the manifest with `signature` (by default its own).
  void serve_manifest(const std::string& text, std::optional<std::string> signature = std::nullopt) {
    server_.put("/game/manifest.json", text);
    if (!signature) {
      auto signed_text = key_->sign_base64(text);
      ASSERT_TRUE(signed_text) << signed_text.error();
      signature = *signed_text;
    }
    server_.put("/game/manifest.sig", *signature);
  }
  // Serves a manifest of these files, and each file at its path.
  void serve_files(const std::vector<std::pair<std::string, std::string>>& files) {
    Json list = Json::array();
    for (const auto& [path, content] : files) {
      list.push_back(entry(path, content));
      server_.put("/game/" + path, content);
    }
    serve_manifest(manifest_text(list));
  }

  UpdateSetup setup() const {
    UpdateSetup setup;
    setup.source = server_.base_url();
    setup.game_folder = game().string();
    setup.public_key = key_->public_key_hex();
    setup.read_timeout_sec = 30;
    return setup;
  }

  // A job that must end in `error` without a file of the folder changed and
  // without one game file asked for.
  void expect_refused(const std::string& error) {
    const Tree before = snapshot(dir_.path());
    const std::size_t requests = server_.requests().size();
    const JobRun run = run_job(setup());
    EXPECT_EQ(run.error(), error);
    EXPECT_TRUE(run.last && run.last->get_if<GuiEvent::UpdateFailed>());
    EXPECT_EQ(snapshot(dir_.path()), before) << "a file changed";
    for (std::size_t i = requests; i < server_.requests().size(); ++i) {
      EXPECT_THAT(server_.requests()[i].path, ::testing::AnyOf(StartsWith("/game/manifest."), StartsWith("/updater/")));
    }
  }

  TempDir dir_;
  PerUserFolder per_user_;
  TestServer server_;
  std::optional<publish::SigningKey> key_;
};

TEST_F(HostileManifestTest, PathsThatLeaveTheFolderOrNameADriveShareOrDeviceAreRefusedBeforeAnyDownload) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../outside.txt", kClimbs},
      {"data/../../outside.txt", kClimbs},
      {"data/../keep.bin", kClimbs},
      {"..\\outside.txt", kClimbs},
      {"/etc/passwd", kAbsolute},
      {"\\Windows\\win.ini", kAbsolute},
      {"C:\\Windows\\system32\\evil.dll", kAbsolute},
      {"C:evil.dll", kAbsolute},
      {"c:/evil.dll", kAbsolute},
      {"data/C:/evil.dll", kAbsolute},
      {"data/c:", kAbsolute},
      {"\\\\server\\share\\evil.dll", kAbsolute},
      {"//server/share/evil.dll", kAbsolute},
      {"\\\\?\\C:\\evil.dll", kAbsolute},
      {"\\\\.\\COM1", kAbsolute},
      {"\\\\.\\PhysicalDrive0", kAbsolute},
      {"", "путь пустой"},
      {" \t ", "путь пустой"},
      {".", "путь не содержит допустимых сегментов"},
      {"././/.", "путь не содержит допустимых сегментов"},
      // The lock file every launcher takes, which an install would replace.
      {"launcher_game.lock", "имя занято файлом блокировки лаунчера"},
      {"LAUNCHER_GAME.LOCK\\evil.dll", "имя занято файлом блокировки лаунчера"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    // A good entry first: nothing is fetched before every path is checked.
    serve_manifest(manifest_text(Json::array({entry("a.bin", "a"), entry(path, "evil")})));
    expect_refused(refused(path, reason));
  }
}

TEST_F(HostileManifestTest, EntriesThatWouldShareAFileAreRefusedAndExactRepeatsFetchedOnce) {
  struct Case {
    const char* name;
    Json files;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"a temporary name", Json::array({entry("a.bin", "a"), entry("a.bin.download", "b")}),
       refused("a.bin.download", "совпадает с временным файлом загрузки 'a.bin'")},
      {"the compressed temporary name", Json::array({entry("data/a.bin.download.zst", "b"), entry("data\\a.bin", "a")}),
       refused("data/a.bin.download.zst", "совпадает с временным файлом загрузки 'data\\a.bin'")},
      {"one path twice, other bytes", Json::array({entry("a.bin", "a"), entry("a.bin", "b")}),
       refused("a.bin", "тот же файл, что и 'a.bin', но с другим размером или хешем")},
      {"one file in two spellings, other bytes", Json::array({entry("data/a.bin", "a"), entry("./data\\a.bin/", "b")}),
       refused("./data\\a.bin/", "тот же файл, что и 'data/a.bin', но с другим размером или хешем")},
      {"one file in two spellings, same bytes", Json::array({entry("data/a.bin", "a"), entry("data\\a.bin", "a")}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_manifest(manifest_text(c.files));
    server_.put("/game/data/a.bin", "a");
    if (!c.error.empty()) {
      expect_refused(c.error);
      continue;
    }
    const JobRun run = run_job(setup());
    EXPECT_TRUE(run.completed()) << run.error();
    EXPECT_EQ(run.count_lines("Путь 'data\\a.bin' в манифесте повторяет 'data/a.bin': файл загружается один раз"), 1U);
    EXPECT_EQ(read_file(game() / "data/a.bin"), "a");
    EXPECT_EQ(server_.request_count("/game/data/a.bin"), 1);
  }
}

// Names Windows reserves, colons inside a name and trailing dots mean
// nothing special here: each is a plain file inside the game folder.
TEST_F(HostileManifestTest, DeviceNamesAndColonsStayPlainFilesInsideTheGameFolder) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"CON", "con"},         {"nul.txt", "nul"},       {"data/AUX", "aux"},      {"COM1.pak", "com1"},
      {"data/LPT1", "lpt1"},  {"data/ab:c", "colon"},   {"data/x.", "dot"},       {"data/ e", "blank"},
  };
  serve_files(files);
  const JobRun run = run_job(setup());
  ASSERT_TRUE(run.completed()) << run.error();
  Tree expected = {{"game/keep.bin", "installed"}, {"outside.txt", "not the game's"}};
  for (const auto& [path, content] : files) expected["game/" + path] = content;
  EXPECT_EQ(snapshot(dir_.path()), expected);
}

// A name the system cannot hold (a segment past 255 bytes, or a temporary
// name past it, a path past 4,096 bytes) cannot be installed: the job ends
// in the summary error naming the system's reason, and installs the rest.
TEST_F(HostileManifestTest, NamesTooLongForTheSystemEndInTheSummaryErrorAndTheRestIsInstalled) {
  std::string deep = "data";
  while (deep.size() < 4200) deep += "/" + std::string(200, 'd');
  const std::vector<std::pair<std::string, std::string>> files = {
      {"data/" + std::string(300, 'n') + ".pak", "long segment"},
      {"data/" + std::string(250, 't') + ".pak", "temporary name too long"},
      {deep + "/x.pak", "deep"},
      {"data/ok.pak", "fine"},
  };
  serve_files(files);
  const JobRun run = run_job(setup());
  EXPECT_EQ(run.error(), "Не удалось скачать 3 из 4 файлов");
  EXPECT_GE(run.count_lines("File name too long"), 1U);
  EXPECT_EQ(read_file(game() / "data/ok.pak"), "fine");
  EXPECT_EQ(read_file(dir_.path() / "outside.txt"), "not the game's");
  EXPECT_TRUE(temporaries_in(game()).empty());
}

// "data" as a file and as the folder of "data/x.bin": the job fails with an
// error instead of completing, whichever of the two it meets first.
TEST_F(HostileManifestTest, AFileAndAFolderOfOneNameEndInAnError) {
  serve_files({{"data", "a file"}, {"data/x.bin", "inside"}, {"other.bin", "other"}});
  const JobRun run = run_job(setup());
  EXPECT_FALSE(run.completed());
  EXPECT_EQ(run.patch_completes(), 0U);
  EXPECT_FALSE(run.error().empty());
  EXPECT_EQ(read_file(dir_.path() / "outside.txt"), "not the game's");
  std::printf("file and folder of one name: %s\n", run.error().c_str());
}

TEST_F(HostileManifestTest, DocumentsNestedWithoutEndAreRefusedAsUnreadable) {
  const std::size_t depth = 200'000;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"arrays in an unknown key", R"({"version":"1","base_url":"","files":[],"x":)" + std::string(depth, '[') +
                                       std::string(depth, ']') + "}"},
      {"objects in an unknown key", [&] {
         std::string text = R"({"version":"1","base_url":"","files":[],"x":)";
         for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
         text += "1";
         text += std::string(depth, '}');
         return text + "}";
       }()},
      {"arrays in place of the files", R"({"version":"1","base_url":"","files":)" + std::string(depth, '[') +
                                           std::string(depth, ']') + "}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    serve_manifest(text);
    const Tree before = snapshot(dir_.path());
    const JobRun run = run_job(setup());
    // Either read past (unknown keys are ignored) or refused as unreadable.
    if (!run.completed()) {
      EXPECT_THAT(run.error(), StartsWith("Ошибка парсинга манифеста: "));
    }
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
}

// Ed25519 over the exact bytes: any other bytes, another key or a signature
// in a form the standard does not allow are refused, nothing touched.
TEST_F(HostileManifestTest, ASignatureOverOtherBytesIsRefused) {
  const std::string text = manifest_text(Json::array({entry("a.bin", "a")}));
  server_.put("/game/a.bin", "a");
  const std::string good = key_->sign_base64(text).value_or("");
  const std::string of_other = key_->sign_base64(manifest_text(Json::array({entry("a.bin", "b")}))).value_or("");
  auto other_key = publish::SigningKey::generate();
  ASSERT_TRUE(other_key);
  const std::string by_other_key = other_key->sign_base64(text).value_or("");
  // The same signature with L added to its S half: the same point on the
  // curve, a form RFC 8032 tells verifiers to refuse.
  const std::string malleable = [&] {
    std::string raw(64, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                  reinterpret_cast<const unsigned char*>(good.data()), static_cast<int>(good.size()));
    EXPECT_EQ(n, 66);  // 64 bytes and the padding's two
    static constexpr unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      const unsigned sum = static_cast<unsigned char>(raw[32 + i]) + kL[i] + carry;
      raw[32 + i] = static_cast<char>(sum & 0xff);
      carry = sum >> 8;
    }
    std::string encoded(90, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(raw.data()), 64);
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
  }();
  struct Case {
    const char* name;
    std::string manifest;
    std::string signature;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"the signature of another manifest", text, of_other, kInvalidSignature},
      {"a line break added after signing", text + "\n", good, kInvalidSignature},
      {"signed with another key", text, by_other_key, kInvalidSignature},
      {"S plus the group order", text, malleable, kInvalidSignature},
      {"64 zero bytes", text, std::string(86, 'A') + "==", kInvalidSignature},
      {"66 bytes", text, good.substr(0, 84) + "AAAA", "Некорректная подпись: signature error"},
      {"blanks and lines around a good signature", text, "\n  " + good + " \r\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(game() / "a.bin", ignored);
    serve_manifest(c.manifest, c.signature);
    if (!c.error.empty()) {
      expect_refused(c.error);
      continue;
    }
    const JobRun run = run_job(setup());
    EXPECT_TRUE(run.completed()) << run.error();
    EXPECT_EQ(read_file(game() / "a.bin"), "a");
  }
}

// 100,000 entries: read, verified and checked in one job (10 files to
// fetch), then an unchanged installation found up to date from the cache.
TEST_F(HostileManifestTest, AManifestOf100000EntriesIsHandled) {
  const std::size_t count = 100'000;
  Json list = Json::array();
  Tree installed;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string path = fmt::format("data/d{:03}/file{:06}.bin", i % 500, i);
    const std::string content = fmt::format("file {}\n", i);
    list.push_back(entry(path, content));
    if (i % 10'000 == 7) {
      server_.put("/game/" + path, content);  // missing locally: fetched
    } else {
      installed[path] = content;
    }
  }
  write_tree(game(), installed);
  const std::string text = manifest_text(list);
  serve_manifest(text);

  const auto started = Clock::now();
  const JobRun first = run_job(setup());
  const auto first_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
  ASSERT_TRUE(first.completed()) << first.error();
  EXPECT_EQ(first.count_lines(fmt::format("Манифест: v9 ({} файлов)", count)), 1U);
  EXPECT_EQ(first.count_lines("К загрузке: 10 файлов"), 1U);
  for (std::size_t i = 7; i < count; i += 10'000) {
    EXPECT_EQ(read_file(game() / fmt::format("data/d{:03}/file{:06}.bin", i % 500, i)), fmt::format("file {}\n", i));
  }

  const auto again_started = Clock::now();
  const JobRun again = run_job(setup());
  const auto again_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - again_started).count();
  ASSERT_TRUE(again.completed()) << again.error();
  EXPECT_EQ(again.files_total(), 0) << "nothing to fetch";
  figures("100,000-entry manifest: {:.1f} MB signed; first job (every file hashed, 10 fetched) {} ms, "
          "second job (cache hits) {} ms",
          static_cast<double>(text.size()) / 1e6, first_ms, again_ms);
}

}  // namespace
}  // namespace launcher::testing
