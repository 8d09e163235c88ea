// The ordered list of update sources the player sees and may pick, built
// from the deployment bundle.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/bundle.h"

namespace launcher {

struct UpdateSource {
  std::string label;
  std::string url;
  bool operator==(const UpdateSource&) const = default;
};

using UpdateSourceList = std::shared_ptr<const std::vector<UpdateSource>>;

// Trims white space at both ends, then strips every trailing "/".
[[nodiscard]] std::string normalize_url(std::string_view text);
[[nodiscard]] std::vector<UpdateSource> collect_update_sources(const LauncherBundle& bundle);
// The addresses the controller accepts for a source chosen by hand.
[[nodiscard]] std::vector<std::string> build_manual_mirror_urls(const LauncherBundle& bundle);

}  // namespace launcher
