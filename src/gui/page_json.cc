#include "gui/page_json.h"

#include <stdexcept>

namespace launcher {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

class TooDeep : public std::runtime_error {
 public:
  TooDeep() : std::runtime_error("JSON nesting deeper than " + std::to_string(kMaxOutsideJsonDepth) + " levels") {}
};

}  // namespace

std::string script_json(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // These sequences can only stand inside strings, where the escapes mean
  // the same characters.
  replace_all(text, "\xE2\x80\xA8", "\\u2028");
  replace_all(text, "\xE2\x80\xA9", "\\u2029");
  replace_all(text, "</", "<\\/");
  return text;
}

std::string boot_script(const nlohmann::json& boot) { return "window.LauncherUI.boot(" + script_json(boot) + ");"; }

std::string patch_script(const nlohmann::json& patch) {
  return "window.LauncherUI.applyPatch(" + script_json(patch) + ");";
}

std::string patches_script(const std::vector<nlohmann::json>& patches) {
  if (patches.size() == 1) return patch_script(patches.front());
  std::string script = "(function(p){for(var i=0;i<p.length;i++){try{window.LauncherUI.applyPatch(p[i]);}catch(e){}}})([";
  for (std::size_t i = 0; i < patches.size(); ++i) {
    if (i != 0) script += ',';
    script += script_json(patches[i]);
  }
  script += "]);";
  return script;
}

std::expected<nlohmann::json, std::string> parse_outside_json(std::string_view text) {
  const nlohmann::json::parser_callback_t limit_depth = [](int depth, nlohmann::json::parse_event_t event,
                                                           nlohmann::json& /*parsed*/) {
    if (depth >= kMaxOutsideJsonDepth && (event == nlohmann::json::parse_event_t::object_start ||
                                          event == nlohmann::json::parse_event_t::array_start)) {
      throw TooDeep();
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, limit_depth);
  } catch (const TooDeep& error) {
    return std::unexpected(std::string(error.what()));
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace launcher
