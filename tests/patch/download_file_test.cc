#include "patch/download_file.h"

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "download_fixture.h"
#include "support/test_server.h"

namespace launcher {
namespace {

using testing::DownloadContext;
using testing::Fault;
using testing::sample_bytes;
using testing::sha256_hex;
using testing::TempDir;
using testing::TestServer;
using testing::zstd_compress;

constexpr DownloadTimings kQuick{std::chrono::milliseconds(1), std::chrono::milliseconds(1)};

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

FileEntry entry_for(std::string path, std::string_view content) {
  return testing::make_entry(std::move(path), content.size(), sha256_hex(content));
}

FileEntry compressed_entry_for(std::string path, std::string_view content, std::string_view packed) {
  FileEntry entry = entry_for(std::move(path), content);
  entry.compressed = true;
  entry.compressed_size = packed.size();
  return entry;
}

// Runs one download task against a source and keeps what it sent.
class DownloadFileTest : public ::testing::Test {
 protected:
  DownloadFileTest() : ctx_(server_.base_url()) {}

  DownloadOutcome run(FileEntry entry, std::string manifest_base_url = {}) {
    Manifest manifest;
    manifest.base_url = std::move(manifest_base_url);
    manifest.files = {testing::make_entry("other.bin"), std::move(entry)};
    const DownloadRunShared shared{ctx_.context(), &manifest, "Test source", "ru", progress_, files_done_, 5, kQuick};
    return download_file(shared, 1);
  }

  std::filesystem::path target(std::string_view relative) const { return ctx_.game_folder() / relative; }

  // Files other than the installed ones left in the game folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& item : std::filesystem::recursive_directory_iterator(ctx_.game_folder(), ignored)) {
      const std::string name = item.path().filename().string();
      if (name.find(".download") != std::string::npos || name.find("download.tmp") != std::string::npos) {
        names.push_back(name);
      }
    }
    return names;
  }

  TestServer server_;
  DownloadContext ctx_;
  std::shared_ptr<DownloadProgress> progress_ = std::make_shared<DownloadProgress>(1'000'000);
  std::shared_ptr<std::atomic<uint32_t>> files_done_ = std::make_shared<std::atomic<uint32_t>>(2);
};

TEST_F(DownloadFileTest, InstallsAPlainFileAndCountsIt) {
  const std::string content = sample_bytes(5000);
  server_.put("/game/data/a.pak", content);
  std::filesystem::create_directories(target("data"));
  std::ofstream(target("data/a.pak")) << "old version";

  const DownloadOutcome outcome = run(entry_for("data/a.pak", content));
  ASSERT_NE(outcome.get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_EQ(outcome.get_if<DownloadOutcome::Installed>()->index, 1U);
  EXPECT_TRUE(read_all(target("data/a.pak")) == content);
  EXPECT_TRUE(leftovers().empty());

  const auto events = ctx_.take_events();
  ASSERT_GE(events.size(), 3U);
  const auto* started = events.front().get_if<GuiEvent::FileStarted>();
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->path, "data/a.pak");
  EXPECT_EQ(started->source_label, "Test source");
  ASSERT_NE(events[events.size() - 2].get_if<GuiEvent::FileFinished>(), nullptr);
  const auto* count = events.back().get_if<GuiEvent::FilesCount>();
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->done, 3) << "the counter is shared with the run";
  EXPECT_EQ(count->total, 5);
  EXPECT_EQ(files_done_->load(), 3U);
  EXPECT_TRUE(ctx_.log_lines().empty());
}

TEST_F(DownloadFileTest, CompressedFormIsFetchedAndUnpacked) {
  const std::string content = sample_bytes(300 * 1024);
  const std::string packed = zstd_compress(content);
  server_.put("/game/big.pak.zst", packed);

  const DownloadOutcome outcome = run(compressed_entry_for("big.pak", content, packed));
  ASSERT_NE(outcome.get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_TRUE(read_all(target("big.pak")) == content);
  EXPECT_EQ(server_.request_count("/game/big.pak"), 0);
  EXPECT_TRUE(leftovers().empty());
  const auto status = ctx_.events_of<GuiEvent::StatusText>();
  ASSERT_EQ(status.size(), 1U);
  EXPECT_EQ(status[0].text, "Распаковка с Test source: big.pak...");
}

TEST_F(DownloadFileTest, MissingCompressedFormFallsBackToThePlainFile) {
  const std::string content = sample_bytes(4000);
  server_.put("/game/a.pak", content);

  const DownloadOutcome outcome = run(compressed_entry_for("a.pak", content, "xx"));
  ASSERT_NE(outcome.get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_TRUE(read_all(target("a.pak")) == content);
  EXPECT_EQ(server_.request_count("/game/a.pak.zst"), 1);
  EXPECT_EQ(ctx_.log_lines(), std::vector<std::string>{"Сжатый файл не найден, используем обычный: a.pak"});
  EXPECT_TRUE(ctx_.events_of<GuiEvent::StatusText>().empty()) << "nothing to unpack";
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadFileTest, ThreeFailedTransfersEndInRetry) {
  const std::string content = sample_bytes(4000);
  server_.put("/game/a.pak", content);
  Fault fault;
  fault.status = 500;
  server_.set_fault("/game/a.pak.zst", fault);

  const DownloadOutcome outcome = run(compressed_entry_for("a.pak", content, "xx"));
  const auto* retry = outcome.get_if<DownloadOutcome::Retry>();
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->error, "HTTP 500 при загрузке файла");
  EXPECT_EQ(retry->index, 1U);
  EXPECT_EQ(server_.request_count("/game/a.pak.zst"), 3);
  EXPECT_EQ(server_.request_count("/game/a.pak"), 0);
  EXPECT_EQ(ctx_.log_lines(), (std::vector<std::string>{"Ошибка a.pak: HTTP 500 при загрузке файла. Попытка 1/3",
                                                        "Ошибка a.pak: HTTP 500 при загрузке файла. Попытка 2/3"}));
  EXPECT_FALSE(std::filesystem::exists(target("a.pak")));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadFileTest, WrongBytesAreNeverInstalled) {
  const std::string content = sample_bytes(4000);
  server_.put("/game/a.pak", sample_bytes(4000, 99));
  std::filesystem::create_directories(ctx_.game_folder());
  std::ofstream(target("a.pak")) << "old version";

  const DownloadOutcome outcome = run(entry_for("a.pak", content));
  const auto* retry = outcome.get_if<DownloadOutcome::Retry>();
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->error, "ошибка хеша (SHA256) после 3 попыток");
  EXPECT_EQ(read_all(target("a.pak")), "old version");
  EXPECT_EQ(server_.request_count("/game/a.pak"), 3) << "each attempt starts over";
  EXPECT_EQ(ctx_.log_lines(), std::vector<std::string>(3, "Ошибка хеша a.pak: повтор..."));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(progress_->done_bytes(), 0U) << "failed attempts take their bytes back";
}

TEST_F(DownloadFileTest, UpperCaseDigestNeverMatches) {
  const std::string content = "abc";
  server_.put("/game/a.txt", content);
  FileEntry entry = entry_for("a.txt", content);
  for (char& c : entry.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const DownloadOutcome outcome = run(entry);
  const auto* retry = outcome.get_if<DownloadOutcome::Retry>();
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->error, "ошибка хеша (SHA256) после 3 попыток");
}

TEST_F(DownloadFileTest, BrokenCompressedFormEndsInRetry) {
  const std::string content = sample_bytes(4000);
  server_.put("/game/a.pak.zst", "this is not zstd");
  const DownloadOutcome outcome = run(compressed_entry_for("a.pak", content, "this is not zstd"));
  const auto* retry = outcome.get_if<DownloadOutcome::Retry>();
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->error, "не удалось распаковать после 3 попыток: Ошибка распаковки Zstd: Unknown frame descriptor");
  EXPECT_EQ(ctx_.log_lines(),
            std::vector<std::string>(3, "Ошибка распаковки a.pak: Ошибка распаковки Zstd: Unknown frame descriptor"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadFileTest, DroppedConnectionResumesInTheNextAttempt) {
  const std::string content = sample_bytes(500 * 1024, 4);
  server_.put("/game/a.pak", content);
  Fault fault;
  fault.drop_after = 200 * 1024;
  fault.chunk_size = 16 * 1024;
  server_.set_fault("/game/a.pak", fault);

  const DownloadOutcome outcome = run(entry_for("a.pak", content));
  ASSERT_NE(outcome.get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_TRUE(read_all(target("a.pak")) == content);
  const auto requests = server_.requests();
  ASSERT_GE(requests.size(), 2U);
  EXPECT_EQ(requests[0].headers.count("range"), 0U);
  ASSERT_EQ(requests[1].headers.count("range"), 1U);
  EXPECT_TRUE(requests[1].headers.at("range").starts_with("bytes="));
  const auto lines = ctx_.log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("Ошибка a.pak: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(". Попытка 1/3")) << lines[0];
  EXPECT_EQ(progress_->done_bytes(), content.size()) << "taken back and counted again";
}

TEST_F(DownloadFileTest, CancelSeenAtTheStartRemovesTemporaryFiles) {
  const std::string content = "abc";
  std::filesystem::create_directories(ctx_.game_folder());
  std::ofstream(target("a.pak.download")) << "a";
  std::ofstream(target("a.pak.download.zst")) << "ab";
  ctx_.cancel().set();
  const DownloadOutcome outcome = run(compressed_entry_for("a.pak", content, "xx"));
  const auto* fatal = outcome.get_if<DownloadOutcome::Fatal>();
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->error, "Операция отменена");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadFileTest, CancelDuringTheTransfer) {
  const std::string content = sample_bytes(400 * 1024, 8);
  server_.put("/game/a.pak", content);
  Fault fault;
  fault.chunk_size = 4096;
  fault.chunk_delay = std::chrono::milliseconds(10);
  server_.set_fault("/game/a.pak", fault);
  std::jthread canceller([&](std::stop_token stop) {
    while (!stop.stop_requested() && progress_->done_bytes() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx_.cancel().set();
  });
  const DownloadOutcome outcome = run(entry_for("a.pak", content));
  const auto* fatal = outcome.get_if<DownloadOutcome::Fatal>();
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->error, "Операция отменена");
  EXPECT_EQ(ctx_.log_lines(), std::vector<std::string>{"Ошибка a.pak: Операция отменена. Попытка 1/3"});
  EXPECT_FALSE(std::filesystem::exists(target("a.pak")));
}

TEST_F(DownloadFileTest, TargetThatCannotBeReplacedIsFatal) {
  const std::string content = "abc";
  server_.put("/game/a.pak", content);
  std::filesystem::create_directories(target("a.pak/inside"));
  const DownloadOutcome outcome = run(entry_for("a.pak", content));
  const auto* fatal = outcome.get_if<DownloadOutcome::Fatal>();
  ASSERT_NE(fatal, nullptr);
  EXPECT_TRUE(fatal->error.starts_with(fmt::format("Ошибка замены файла {} -> {}: ", target("a.pak.download").string(),
                                                   target("a.pak").string())))
      << fatal->error;
}

TEST_F(DownloadFileTest, PathOutsideTheGameFolderIsFatal) {
  const DownloadOutcome outcome = run(entry_for("../evil.exe", "x"));
  const auto* fatal = outcome.get_if<DownloadOutcome::Fatal>();
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->error, "путь выходит за пределы каталога игры");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadFileTest, AddressesFollowOverrideThenManifestBaseThenDefault) {
  const std::string content = "payload";
  server_.put("/custom/x.bin", content);
  server_.put("/cdn/data/maps/a~b(1).pak", content);
  server_.put("/game/data/maps/a~b(1).pak", content);
  struct Case {
    const char* name;
    std::optional<std::string> url_override;
    std::string manifest_base_url;
    std::string expected_target;
  };
  const std::vector<Case> cases = {
      {"override with blanks", "  " + server_.base_url() + "/custom/x.bin \t", "", "/custom/x.bin"},
      {"manifest base, nothing encoded", std::nullopt, server_.base_url() + "/cdn/", "/cdn/data/maps/a~b(1).pak"},
      {"default, segments encoded", std::nullopt, "", "/game/data/maps/a~b%281%29.pak"},
      {"blank override and base", "  ", "  ", "/game/data/maps/a~b%281%29.pak"},
  };
  for (const Case& c : cases) {
    FileEntry entry = entry_for("data\\maps\\a~b(1).pak", content);
    entry.url_override = c.url_override;
    const std::size_t before = server_.requests().size();
    const DownloadOutcome outcome = run(entry, c.manifest_base_url);
    EXPECT_NE(outcome.get_if<DownloadOutcome::Installed>(), nullptr) << c.name;
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    EXPECT_EQ(requests.back().target, c.expected_target) << c.name;
  }
}

TEST(DownloadAddressTest, RemoteFileUrl) {
  struct Case {
    std::optional<std::string> url_override;
    std::string manifest_base_url;
    std::string source;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" https://cdn/x.bin ", "https://base", "https://src", "a", "https://cdn/x.bin"},
      {std::nullopt, "https://base/", "https://src", "/a b\\c", "https://base/a b/c"},
      {std::nullopt, " ", "https://src/", "data\\maps\\a b.pak", "https://src/game/data/maps/a%20b.pak"},
      {std::nullopt, "", "https://src", "Текстуры/a b.pak",
       "https://src/game/%D0%A2%D0%B5%D0%BA%D1%81%D1%82%D1%83%D1%80%D1%8B/a%20b.pak"},
      {std::nullopt, "", "https://src", "a//b~-._!", "https://src/game/a//b~-._%21"},
  };
  for (const Case& c : cases) {
    FileEntry entry = testing::make_entry(c.path);
    entry.url_override = c.url_override;
    EXPECT_EQ(remote_file_url(entry, c.manifest_base_url, c.source), c.expected) << c.path;
  }
}

TEST(DownloadAddressTest, ZstVariantAndTemporaryNames) {
  EXPECT_EQ(zst_variant_url("https://x/a.pak"), "https://x/a.pak.zst");
  EXPECT_EQ(zst_variant_url("https://x/a.zst "), "https://x/a.zst ");
  EXPECT_EQ(zst_variant_url("https://x/a.ZST"), "https://x/a.ZST.zst");
  EXPECT_EQ(temp_download_path("/g/data/a.pak"), std::filesystem::path("/g/data/a.pak.download"));
  EXPECT_EQ(temp_download_zst_path("/g/data/a.pak"), std::filesystem::path("/g/data/a.pak.download.zst"));
  EXPECT_EQ(temp_download_path("/g/\xff\xfe.pak"), std::filesystem::path("/g/download.tmp"));
  EXPECT_EQ(temp_download_zst_path("/g/\xff\xfe.pak"), std::filesystem::path("/g/download.tmp.zst"));
}

// A local folder as the source.
class LocalDownloadTest : public DownloadFileTest {
 protected:
  LocalDownloadTest() { ctx_.context()->current_source->set_base_url(source_.path().string()); }
  TempDir source_;
};

TEST_F(LocalDownloadTest, CompressedEntryTakesTheZstBesideTheFile) {
  const std::string content = sample_bytes(1500 * 1024, 6);
  const std::string packed = zstd_compress(content);
  source_.write("game/a.pak", "plain copy that must not be used");
  source_.write("game/a.pak.zst", packed);

  ASSERT_NE(run(compressed_entry_for("a.pak", content, packed)).get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_TRUE(read_all(target("a.pak")) == content);
  EXPECT_EQ(ctx_.events_of<GuiEvent::StatusText>().size(), 1U);
  EXPECT_TRUE(leftovers().empty());
  const auto reports = ctx_.events_of<GuiEvent::FileProgress>();
  ASSERT_FALSE(reports.empty());
  EXPECT_FLOAT_EQ(reports.back().percent, 100.0F);
}

TEST_F(LocalDownloadTest, PlainEntryCopiesThePlainFileEvenWithAZstBeside) {
  const std::string content = sample_bytes(2000);
  source_.write("game/sub/a.pak", content);
  source_.write("game/sub/a.pak.zst", zstd_compress("other"));
  ASSERT_NE(run(entry_for("sub\\a.pak", content)).get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_EQ(read_all(target("sub/a.pak")), content);
  EXPECT_TRUE(ctx_.events_of<GuiEvent::StatusText>().empty());
  EXPECT_EQ(progress_->done_bytes(), content.size());
}

TEST_F(LocalDownloadTest, MissingSourceFileEndsInRetry) {
  const DownloadOutcome outcome = run(entry_for("absent.pak", "x"));
  const auto* retry = outcome.get_if<DownloadOutcome::Retry>();
  ASSERT_NE(retry, nullptr);
  const std::string source = (source_.path() / "game" / "absent.pak").string();
  EXPECT_EQ(retry->error, "Ошибка чтения локального файла " + source + ": No such file or directory");
  EXPECT_EQ(ctx_.log_lines().size(), 2U);
}

TEST_F(LocalDownloadTest, OverrideResolvedUnderTheFolder) {
  const std::string content = "from override";
  source_.write("files/x.bin", content);
  FileEntry entry = entry_for("a.bin", content);
  entry.url_override = " https://example.invalid/files/x.bin ";
  ASSERT_NE(run(entry).get_if<DownloadOutcome::Installed>(), nullptr);
  EXPECT_EQ(read_all(target("a.bin")), content);
}

}  // namespace
}  // namespace launcher
