// The shared state every patch-engine operation receives: where to post GUI
// events, the configuration, the HTTP client, the current source address,
// the cancel flag, the settings and the list of update sources.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/update_sources.h"
#include "net/http_client.h"

namespace launcher {

// The address of the current update source, stored trimmed and without
// trailing "/".
class BaseUrlHolder {
 public:
  BaseUrlHolder() = default;
  explicit BaseUrlHolder(std::string url) : url_(std::move(url)) {}

  void set_base_url(std::string_view text);
  [[nodiscard]] std::string base_url() const;

 private:
  mutable std::mutex mutex_;
  std::string url_;
};

class CancelFlag {
 public:
  void set() { flag_.store(true); }
  void clear() { flag_.store(false); }
  [[nodiscard]] bool is_set() const { return flag_.load(); }

 private:
  std::atomic<bool> flag_{false};
};

// "Операция отменена": the error text of every operation ended by the cancel flag.
[[nodiscard]] std::string cancelled_message();

struct PatcherContextRecord {
  GuiEventSender events;
  Config config;
  net::HttpClient http_client;
  std::shared_ptr<BaseUrlHolder> current_source;
  std::shared_ptr<CancelFlag> cancel;
  SharedSettings settings;
  UpdateSourceList update_sources;

  // Every failed send is ignored.
  void send(GuiEvent event) const { events.send(std::move(event)); }
};

using PatcherContext = std::shared_ptr<const PatcherContextRecord>;

}  // namespace launcher
