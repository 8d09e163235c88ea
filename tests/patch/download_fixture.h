// Shared pieces of the download tests: a patcher context over a real
// temporary game folder, the events it sent, zstd and SHA-256 of test data.
#pragma once

#include <openssl/evp.h>
#include <zstd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "patch/context.h"
#include "patch/manifest.h"
#include "support/temp_dir.h"

namespace launcher::testing {

inline std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

inline std::string zstd_compress(std::string_view data, int level = 3) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A zstd skippable frame carrying `payload` zero bytes: valid between and
// after frames, and decoded to nothing.
inline std::string zstd_skippable_frame(std::size_t payload) {
  std::string frame = "\x50\x2A\x4D\x18";
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((payload >> (8 * i)) & 0xFF));
  frame.append(payload, '\0');
  return frame;
}

// Bytes that differ from position to position (and compress somewhat).
inline std::string sample_bytes(std::size_t size, unsigned seed = 1) {
  std::string data(size, '\0');
  uint32_t state = seed * 2654435761U + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245U + 12345U;
    data[i] = static_cast<char>((state >> 16) % 40 + 'A');
  }
  return data;
}

inline FileEntry make_entry(std::string path, uint64_t size = 0, std::string sha256 = {}) {
  FileEntry entry;
  entry.path = std::move(path);
  entry.size = size;
  entry.sha256 = std::move(sha256);
  return entry;
}

// What a patcher context holds in every test: the events' sender, the game
// folder, the current source, a fresh cancel flag, these settings and no
// source list. Callers add a client, a key or sources where they need them.
inline std::shared_ptr<PatcherContextRecord> make_context_record(GuiEventSender events,
                                                                 const std::filesystem::path& game_folder,
                                                                 std::string source, LauncherSettings settings) {
  auto record = std::make_shared<PatcherContextRecord>();
  record->events = std::move(events);
  record->config.game.game_path = game_folder.string();
  record->current_source = std::make_shared<BaseUrlHolder>(std::move(source));
  record->cancel = std::make_shared<CancelFlag>();
  record->settings = std::make_shared<SharedSettingsRecord>(std::move(settings));
  record->update_sources = std::make_shared<const std::vector<UpdateSource>>();
  return record;
}

// A patcher context whose game folder is a fresh temporary folder and whose
// events are kept for the test to read; `game_exe` names the game client.
class DownloadContext {
 public:
  explicit DownloadContext(std::string source_url, uint64_t max_parallel = 4, std::string game_exe = {}) {
    auto [tx, rx] = make_gui_event_channel();
    events_ = std::move(rx);
    LauncherSettings settings;
    settings.language = "ru";
    settings.max_parallel_downloads = max_parallel;
    auto record = make_context_record(std::move(tx), game_.path() / "game", std::move(source_url), settings);
    record->config.game.game_exe = std::move(game_exe);
    cancel_ = record->cancel;
    context_ = std::move(record);
  }

  [[nodiscard]] const PatcherContext& context() const { return context_; }
  [[nodiscard]] CancelFlag& cancel() const { return *cancel_; }
  [[nodiscard]] std::filesystem::path game_folder() const { return context_->config.game.game_path; }
  [[nodiscard]] const TempDir& temp() const { return game_; }

  // Every event sent so far, oldest first (taken out of the channel).
  std::vector<GuiEvent> take_events() {
    while (auto event = events_.try_receive()) seen_.push_back(std::move(*event));
    return seen_;
  }

  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    for (const GuiEvent& event : take_events()) {
      if (const auto* line = event.get_if<GuiEvent::LogLine>()) lines.push_back(line->text);
    }
    return lines;
  }

  template <class T>
  std::vector<T> events_of() {
    std::vector<T> found;
    for (const GuiEvent& event : take_events()) {
      if (const auto* value = event.get_if<T>()) found.push_back(*value);
    }
    return found;
  }

 private:
  TempDir game_;
  GuiEventReceiver events_;
  std::vector<GuiEvent> seen_;
  std::shared_ptr<CancelFlag> cancel_;
  PatcherContext context_;
};

}  // namespace launcher::testing
