#include "gui/page_json.h"

#include <string>

namespace launcher {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A first pass over the text that follows only its nesting and counts its
// values, so that nothing too deep or too large is built and the value is
// then built by the plain parser. (The parser's callback form looks through
// the enclosing list at the end of every object or list inside it: time that
// grows with the square of a long list's length.)
class ShapeCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;

  // The parser's error text, or the limit's; set when the pass fails.
  [[nodiscard]] const std::string& error() const { return error_; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(json::number_integer_t) override { return value(); }
  bool number_unsigned(json::number_unsigned_t) override { return value(); }
  bool number_float(json::number_float_t, const json::string_t&) override { return value(); }
  bool string(json::string_t&) override { return value(); }
  bool binary(json::binary_t&) override { return value(); }
  bool key(json::string_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    error_ = error.what();
    return false;
  }

 private:
  bool value() {
    if (++values_ <= kMaxOutsideJsonValues) return true;
    error_ = "JSON with more than " + std::to_string(kMaxOutsideJsonValues) + " values";
    return false;
  }
  bool open() {
    if (depth_ >= kMaxOutsideJsonDepth) {
      error_ = "JSON nesting deeper than " + std::to_string(kMaxOutsideJsonDepth) + " levels";
      return false;
    }
    ++depth_;
    return value();
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::size_t values_ = 0;
  std::string error_;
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
  ShapeCheck check;
  if (!nlohmann::json::sax_parse(text, &check)) return std::unexpected(check.error());
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace launcher
