// The whole update path against nginx serving a folder as a publisher would
// host it: signed manifest, a ".zst" variant, nested and percent-encoded
// names; then local and served corruption.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/scoped_env.h"
#include "download_fixture.h"
#include "patch/download_queue.h"
#include "patch/local_check.h"
#include "patch/manifest.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::NginxServer;
using testing::read_file;
using testing::sample_bytes;
using testing::sha256_hex;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A publisher's signing key, made for the test.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}

  [[nodiscard]] bool valid() const { return key_ != nullptr; }

  [[nodiscard]] std::string public_hex() const {
    unsigned char raw[32];
    std::size_t length = sizeof(raw);
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &length) != 1) return {};
    std::string hex;
    for (std::size_t i = 0; i < length; ++i) hex += fmt::format("{:02X}", raw[i]);
    return hex;
  }

  // Base64 of the Ed25519 signature over `data`, as "manifest.sig" holds it.
  [[nodiscard]] std::string sign_base64(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned char signature[64];
    std::size_t length = sizeof(signature);
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1) {
      return {};
    }
    unsigned char text[4 * sizeof(signature) / 3 + 4];
    const int written = EVP_EncodeBlock(text, signature, static_cast<int>(length));
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(written));
  }

 private:
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
};

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Flips one byte in place, keeping the length (and, when asked, the
// modification time) of the file.
void flip_byte(const fs::path& path, std::size_t offset, bool keep_time) {
  const auto time = fs::last_write_time(path);
  std::string content = read_file(path);
  ASSERT_LT(offset, content.size());
  content[offset] = static_cast<char>(content[offset] ^ 0x5A);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.put(content[offset]);
  file.close();
  if (keep_time) fs::last_write_time(path, time);
}

// The digest as coreutils computes it, independent of the launcher.
std::string coreutils_sha256(const fs::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(fmt::format("sha256sum '{}'", path.string()).c_str(), "r"),
                                             ::pclose);
  if (!pipe) return {};
  char digest[65] = {};
  if (std::fread(digest, 1, 64, pipe.get()) != 64) return {};
  return std::string(digest, 64);
}

struct PublishedFile {
  std::string path;
  std::string content;
  bool with_zst = false;
  // Whether the manifest gives the ".zst" form's length (it may leave it out).
  bool zst_length_listed = true;
};

class NginxEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed at " << NginxServer::kBinary;
    ASSERT_TRUE(key_.valid());
    env_.set("LOCALAPPDATA", (temp_.path() / "appdata").string());
    env_.set("APPDATA", (temp_.path() / "appdata").string());
    auto server = NginxServer::start(temp_.path() / "www", temp_.path() / "nginx");
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    build_context();
  }

  void TearDown() override {
    if (server_) server_->stop();
  }

  [[nodiscard]] fs::path served(const std::string& path) const { return temp_.path() / "www/src/game" / path; }
  [[nodiscard]] fs::path installed(const std::string& path) const { return game_folder() / path; }
  [[nodiscard]] fs::path game_folder() const { return temp_.path() / "game"; }

  // Lays out the source as "game/manifest.json", "game/manifest.sig" and the
  // files under "game/", a ".zst" beside those that have one.
  void publish(const std::vector<PublishedFile>& files) {
    nlohmann::json entries = nlohmann::json::array();
    for (const PublishedFile& file : files) {
      write_file(served(file.path), file.content);
      nlohmann::json entry = {{"path", file.path}, {"size", file.content.size()}, {"sha256", sha256_hex(file.content)}};
      if (file.with_zst) {
        const std::string packed = testing::zstd_compress(file.content);
        write_file(served(file.path + ".zst"), packed);
        entry["compressed"] = true;
        if (file.zst_length_listed) entry["compressed_size"] = packed.size();
      }
      entries.push_back(entry);
    }
    const nlohmann::json manifest = {{"version", "1.2.3"}, {"base_url", ""}, {"files", entries}};
    const std::string text = manifest.dump(2);
    write_file(served("manifest.json"), text);
    write_file(served("manifest.sig"), key_.sign_base64(text) + "\n");
  }

  std::expected<Manifest, std::string> fetch() { return fetch_manifest(context_); }
  std::expected<std::vector<uint64_t>, std::string> check(const Manifest& manifest, bool full) {
    return verify_local_files(context_, manifest, full, 4);
  }
  std::expected<void, std::string> download(const Manifest& manifest, const std::vector<uint64_t>& files) {
    DownloadQueueOptions options;
    options.timings = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    options.poll_interval = std::chrono::milliseconds(20);
    options.processors = 4;
    return download_all(context_, manifest, files, options);
  }

  std::vector<std::string> log_lines() {
    while (auto event = events_.try_receive()) {
      if (const auto* line = event->get_if<GuiEvent::LogLine>()) lines_.push_back(line->text);
    }
    return lines_;
  }
  std::string journal() {
    std::string text;
    for (const std::string& line : log_lines()) text += line + "\n";
    return text;
  }

  // Temporary download files left anywhere in the game folder.
  [[nodiscard]] std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(game_folder())) {
      const std::string name = item.path().filename().string();
      if (name.find(".download") != std::string::npos || name.starts_with("download.tmp")) found.push_back(name);
    }
    return found;
  }

  testing::TempDir temp_;
  testing::ScopedEnv env_;
  SigningKey key_;
  std::unique_ptr<NginxServer> server_;
  PatcherContext context_;
  GuiEventReceiver events_;
  std::vector<std::string> lines_;

 private:
  void build_context() {
    auto [tx, rx] = make_gui_event_channel();
    events_ = std::move(rx);
    LauncherSettings settings;
    settings.language = "ru";
    settings.max_parallel_downloads = 4;
    auto record = testing::make_context_record(std::move(tx), game_folder(), server_->base_url() + "/src/", settings);
    record->config.server.manifest_public_key = key_.public_hex();
    net::HttpClientSettings client_settings;
    client_settings.connect_timeout = std::chrono::seconds(5);
    client_settings.total_timeout = std::chrono::seconds(30);
    auto client = net::HttpClient::create(client_settings);
    ASSERT_TRUE(client) << client.error();
    record->http_client = std::move(*client);
    context_ = std::move(record);
  }
};

TEST_F(NginxEndToEndTest, InstallsVerifiesAndNeverInstallsWrongBytes) {
  const std::vector<PublishedFile> files = {
      {"readme.txt", "Добро пожаловать\n"},
      {"data/levels/level1.pak", sample_bytes(300 * 1024, 1), true},
      {"data/Текстуры/a b.pak", sample_bytes(70 * 1024 + 3, 2)},
      {"bin/game.bin", sample_bytes(200 * 1024 + 17, 3)},
      {"empty.dat", ""},
  };
  publish(files);

  // A fresh install into an empty game folder.
  auto manifest = fetch();
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->files.size(), files.size());
  const std::string first_journal = journal();
  EXPECT_NE(first_journal.find("Манифест получен (game/manifest.json)"), std::string::npos) << first_journal;
  EXPECT_NE(first_journal.find("Подпись манифеста проверена"), std::string::npos) << first_journal;

  auto pending = check(*manifest, false);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->size(), files.size());
  auto downloaded = download(*manifest, *pending);
  ASSERT_TRUE(downloaded) << downloaded.error() << "\n" << journal();

  for (const PublishedFile& file : files) {
    const FileEntry* entry = nullptr;
    for (const FileEntry& listed : manifest->files) {
      if (listed.path == file.path) entry = &listed;
    }
    ASSERT_NE(entry, nullptr) << file.path;
    ASSERT_TRUE(fs::exists(installed(file.path))) << file.path;
    EXPECT_EQ(fs::file_size(installed(file.path)), entry->size) << file.path;
    EXPECT_EQ(coreutils_sha256(installed(file.path)), entry->sha256) << file.path;
  }
  EXPECT_TRUE(leftovers().empty());

  // The compressed entry came as its ".zst"; the name with a space and
  // Cyrillic letters was asked for percent-encoded.
  const auto requests = server_->access_log();
  auto requested = [&](const std::string& line) {
    return std::find(requests.begin(), requests.end(), line) != requests.end();
  };
  EXPECT_TRUE(requested("GET /src/game/data/levels/level1.pak.zst 200"));
  EXPECT_FALSE(requested("GET /src/game/data/levels/level1.pak 200"));
  EXPECT_TRUE(requested("GET /src/game/data/%D0%A2%D0%B5%D0%BA%D1%81%D1%82%D1%83%D1%80%D1%8B/a%20b.pak 200"));

  // Nothing left to do for the quick check. The files date from an hour
  // ago, so the states it records are trusted later (a state recorded in the
  // second of its file's last change is hashed again).
  for (const FileEntry& file : manifest->files) {
    fs::last_write_time(installed(file.path), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  auto again = check(*manifest, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());

  // A local byte changed behind the cache's back (same length and time): the
  // quick check trusts the cache, the full check finds it and the download
  // puts the right bytes back.
  const std::string tampered = "data/Текстуры/a b.pak";
  flip_byte(installed(tampered), 1000, true);
  auto quick = check(*manifest, false);
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_TRUE(quick->empty());
  auto full = check(*manifest, true);
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->size(), 1U);
  EXPECT_EQ(manifest->files[full->front()].path, tampered);
  ASSERT_TRUE(download(*manifest, *full)) << journal();
  EXPECT_EQ(coreutils_sha256(installed(tampered)), sha256_hex(files[2].content));

  // A served file with a wrong byte: the download fails and the stale local
  // copy stays as it was; the wrong bytes never reach the target.
  const std::string broken = "bin/game.bin";
  flip_byte(served(broken), 5000, false);
  const std::string served_bytes = read_file(served(broken));
  const std::string stale = files[3].content.substr(0, 1000);
  write_file(installed(broken), stale);
  auto stale_check = check(*manifest, false);
  ASSERT_TRUE(stale_check) << stale_check.error();
  ASSERT_EQ(stale_check->size(), 1U);
  EXPECT_EQ(manifest->files[stale_check->front()].path, broken);
  auto failed = download(*manifest, *stale_check);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Не удалось скачать 1 из 1 файлов");
  EXPECT_NE(journal().find("ошибка хеша (SHA256) после 3 попыток"), std::string::npos);
  const std::string after = read_file(installed(broken));
  EXPECT_EQ(after, stale);
  EXPECT_NE(after, served_bytes);
  EXPECT_TRUE(leftovers().empty());
}

// Bytes kept from an earlier run, taken up where nginx's own answers allow:
// a 206 continues the kept half of a file; a complete ".zst" form whose
// length the manifest leaves out is asked for past its end, and nginx's 416
// ("bytes */LENGTH", its length the kept one) has it checked as it is; a
// longer stale form gets a 416 of another length and the file comes again
// whole; kept bytes that are wrong fail their digest and come again whole.
TEST_F(NginxEndToEndTest, KeptBytesAreTakenUpAsNginxAnswersTheirRange) {
  const std::string plain = sample_bytes(300 * 1024, 11);
  const std::string packed_whole = sample_bytes(200 * 1024, 12);
  const std::string packed_stale = sample_bytes(200 * 1024, 13);
  const std::string wrong = sample_bytes(100 * 1024, 14);
  publish({
      {"half.pak", plain},
      {"whole.pak", packed_whole, true, false},
      {"stale.pak", packed_stale, true, false},
      {"wrong.pak", wrong},
  });
  const std::string whole_zst = read_file(served("whole.pak.zst"));
  const std::string stale_zst = read_file(served("stale.pak.zst"));
  write_file(installed("half.pak.download"), plain.substr(0, plain.size() / 2));
  write_file(installed("whole.pak.download.zst"), whole_zst);
  write_file(installed("stale.pak.download.zst"), stale_zst + std::string(1000, 'x'));
  write_file(installed("wrong.pak.download"), wrong.substr(0, wrong.size() / 2));
  flip_byte(installed("wrong.pak.download"), 10, false);

  auto manifest = fetch();
  ASSERT_TRUE(manifest) << manifest.error();
  auto pending = check(*manifest, false);
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_EQ(pending->size(), 4U);
  auto downloaded = download(*manifest, *pending);
  ASSERT_TRUE(downloaded) << downloaded.error() << "\n" << journal();
  for (const FileEntry& entry : manifest->files) {
    EXPECT_EQ(coreutils_sha256(installed(entry.path)), entry.sha256) << entry.path;
  }
  EXPECT_TRUE(leftovers().empty());

  std::vector<std::string> file_requests;
  for (const std::string& line : server_->access_log()) {
    if (line.find(".pak") != std::string::npos) file_requests.push_back(line);
  }
  std::sort(file_requests.begin(), file_requests.end());
  EXPECT_EQ(file_requests, (std::vector<std::string>{
                               "GET /src/game/half.pak 206",
                               "GET /src/game/stale.pak.zst 200",
                               "GET /src/game/stale.pak.zst 416",
                               "GET /src/game/whole.pak.zst 416",
                               "GET /src/game/wrong.pak 200",
                               "GET /src/game/wrong.pak 206",
                           }));
  const std::string log = journal();
  EXPECT_NE(log.find("Ошибка хеша wrong.pak: повтор..."), std::string::npos) << log;
  EXPECT_EQ(log.find("Ошибка хеша half.pak"), std::string::npos) << log;
  EXPECT_EQ(log.find("Ошибка хеша whole.pak"), std::string::npos) << log;
  EXPECT_EQ(log.find("Ошибка хеша stale.pak"), std::string::npos) << log;
}

}  // namespace
}  // namespace launcher
