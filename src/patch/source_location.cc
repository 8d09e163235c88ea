/*
 * Turns the update source setting and the file references a manifest gives into places to read
 * from. parse_update_source sorts a setting into a RemoteSource (http or https, trailing slashes
 * cut) or a LocalSource, turning file URLs into local paths by the URL standard's rules in
 * file_url_to_path. resolve_update_file maps a reference for a local source's folder, taking only
 * the path of a web URL, which parse_web_url gets from libcurl after bringing the text to the
 * standard's reading. join_under_base_dir keeps joined paths inside the folder, and
 * source_display_label picks the text that names a source to the user.
 */
#include "patch/source_location.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>
#include <idn2.h>

#include "core/i18n.h"
#include "core/text.h"
#include "patch/paths.h"

namespace launcher {
namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kFile = "file://";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it stays as it is; i + 2 < size keeps both digits inside
    // the text.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // e.g. "%2F" gives 2 * 16 + 15 = 47, the byte '/'.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The URL standard's first steps: no C0 control or space at either end, no
// tab or newline anywhere.
std::string strip_url_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

bool is_double_dot_segment(std::string_view segment) {
  const std::string lower = ascii_lowercase(segment);
  // Lower-cased first, so "%2E" counts as well as "%2e".
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

bool is_single_dot_segment(std::string_view segment) {
  const std::string lower = ascii_lowercase(segment);
  return lower == "." || lower == "%2e";
}

// A letter followed by ":" or "|", as a file URL may write a drive.
bool is_windows_drive_letter(std::string_view text) {
  // The URL standard also reads "C|" as a drive.
  return text.size() == 2 && is_ascii_letter(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  // Checked after percent-decoding, so "%" here also refuses a doubly escaped host.
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// A domain in its ASCII form: A-Z lower-cased, international names through
// IDNA (UTS #46, non-transitional). Fails with the URL parser's wording.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // A plain ASCII name skips libidn2; only A-Z change.
  if (ascii) return ascii_lowercase(domain);
  const std::string input(domain);
  char* output = nullptr;
  // On success libidn2 allocates output, which is copied below and then released with idn2_free.
  if (idn2_to_ascii_8z(input.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) {
    return std::unexpected(std::string("invalid international domain name"));
  }
  std::string result = ascii_lowercase(output);
  idn2_free(output);
  return result;
}

// The host of a file URL as the URL standard reads it ("" for none or
// localhost).
std::expected<std::string, std::string> parse_file_host(std::string_view raw) {
  if (raw.empty()) return std::string();
  const std::string decoded = percent_decode(raw);
  // A bracketed host is only checked for hex digits, ':' and '.', not parsed as an address.
  if (decoded.front() == '[') {
    const bool ok = decoded.size() > 2 && decoded.back() == ']' &&
                    decoded.find(':') != std::string::npos &&
                    decoded.find_first_not_of("0123456789abcdefABCDEF:.", 1) == decoded.size() - 1;
    if (!ok) return std::unexpected(std::string("invalid IPv6 address"));
    return ascii_lowercase(decoded);
  }
  for (const char c : decoded) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return std::unexpected(std::string("invalid domain character"));
    }
  }
  auto host = domain_to_ascii(decoded);
  if (host && *host == "localhost") return std::string();
  return host;
}

// Why a file URL gave no path: the parser refused it (its text), or it names
// something no local path can express.
struct FileUrlFailure {
  bool malformed = false;
  std::string parser_error;
};

// A file URL as a local path: "C:/dir" for a drive, "/dir" otherwise, with
// percent-escapes decoded. A URL with a host (a network share) has no local
// path here.
std::expected<std::filesystem::path, FileUrlFailure> file_url_to_path(std::string_view text) {
  const std::string input = strip_url_input(text);
  const std::string_view rest = std::string_view(input).substr(kFile.size());
  // The host runs to the first separator, query or fragment.
  const std::size_t host_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  std::string_view raw_host = rest.substr(0, host_end);
  std::string_view raw_path = rest.substr(host_end);
  if (is_windows_drive_letter(raw_host)) {
    raw_host = {};
    raw_path = rest;
  }
  auto host = parse_file_host(raw_host);
  if (!host) return std::unexpected(FileUrlFailure{true, host.error()});

  // Query and fragment are dropped.
  raw_path = raw_path.substr(0, std::min(raw_path.find_first_of("?#"), raw_path.size()));
  // One leading separator is the root; the segments follow it.
  if (!raw_path.empty() && is_path_separator(raw_path.front())) raw_path.remove_prefix(1);
  std::vector<std::string> segments;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = std::min(raw_path.find_first_of("/\\", at), raw_path.size());
    std::string segment(raw_path.substr(at, end - at));
    const bool last = end == raw_path.size();
    if (is_double_dot_segment(segment)) {
      const bool at_drive_root = segments.size() == 1 && begins_with_drive(segments[0]) && segments[0].size() == 2;
      if (!segments.empty() && !at_drive_root) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot_segment(segment)) {
      if (last) segments.emplace_back();
    } else {
      // "C|" is rewritten as "C:" so the drive tests below see it.
      if (segments.empty() && is_windows_drive_letter(segment)) segment[1] = ':';
      segments.push_back(std::move(segment));
    }
    if (last) break;
    at = end + 1;
  }

  // Only a first segment of exactly a letter and a colon is a drive; "C:x" is an ordinary name.
  const bool drive = !segments.empty() && segments[0].size() == 2 && begins_with_drive(segments[0]);
  // A drive names a local disk whatever host the URL carries.
  if (!host->empty() && !drive) return std::unexpected(FileUrlFailure{});
  std::string path;
  std::size_t first = 0;
  if (drive) {
    path = segments[0];
    first = 1;
  }
  for (std::size_t i = first; i < segments.size(); ++i) {
    // Decoding comes after dot segments are resolved, so "%2E%2E" still counts as ".." but "%2F"
    // stays inside one name.
    const std::string decoded = percent_decode(segments[i]);
    // A decoded NUL byte has no local path.
    if (decoded.find('\0') != std::string::npos) return std::unexpected(FileUrlFailure{});
    path += '/';
    path += decoded;
  }
  return path.empty() ? std::filesystem::path("/") : std::filesystem::path(path);
}

// What an http(s) URL holds for the launcher, in the URL standard's
// serialised forms.
struct WebUrl {
  std::string host;
  std::string path;
};

// Frees libcurl's handle and strings on every return path.
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::string curl_url_error_text(CURLUcode code) {
  switch (code) {
    case CURLUE_BAD_PORT_NUMBER: return "invalid port number";
    case CURLUE_NO_HOST: return "empty host";
    case CURLUE_BAD_IPV6: return "invalid IPv6 address";
    case CURLUE_BAD_HOSTNAME: return "invalid domain character";
    // Codes without a wording of their own keep libcurl's text.
    default: return curl_url_strerror(code);
  }
}

std::optional<std::string> curl_url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  // Any failure, a part the URL lacks included, reads as nullopt.
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

// The path with "." and ".." segments (also percent-encoded) resolved.
std::string resolve_dot_segments(std::string_view path) {
  // The same rules as for file paths with only '/' separating: "/a/./b/../c" gives "/a/c".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> segments;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, end - at);
    const bool last = end == path.size();
    if (is_double_dot_segment(segment)) {
      // ".." at the top is dropped, so "/../x" gives "/x".
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot_segment(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    at = end + 1;
  }
  std::string out;
  for (const std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

// Parses an http(s) address with libcurl, brought to the URL standard's
// reading: "\" separates like "/", characters the standard escapes are
// percent-encoded, dot segments are resolved and the host is lower-cased and
// in its ASCII form.
std::expected<WebUrl, std::string> parse_web_url(std::string_view text) {
  std::string input = strip_url_input(text);
  const std::size_t scheme_end = input.find("://");
  const std::size_t tail = input.find_first_of("?#");
  // Backslashes become slashes only before the query or fragment.
  for (std::size_t i = 0; i < std::min(tail, input.size()); ++i) {
    if (input[i] == '\\') input[i] = '/';
  }
  // Without "://" authority_end is 0 and the whole text goes through the escaping below.
  const std::size_t authority_end =
      scheme_end == std::string::npos ? 0 : std::min(input.find_first_of("/?#", scheme_end + 3), input.size());
  std::string prepared = input.substr(0, authority_end);
  constexpr std::string_view kEscaped = " \"<>`{}";
  for (std::size_t i = authority_end; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    // Control bytes, DEL, every non-ASCII byte and the listed characters are escaped byte by byte,
    // e.g. a space becomes "%20".
    if (c < 0x20 || c >= 0x7F || kEscaped.find(static_cast<char>(c)) != std::string_view::npos) {
      prepared += fmt::format("%{:02X}", c);
    } else {
      prepared += static_cast<char>(c);
    }
  }

  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  // CURLU_PATH_AS_IS leaves dot segments to resolve_dot_segments, which also knows their
  // percent-encoded forms.
  const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, prepared.c_str(), CURLU_PATH_AS_IS);
  if (code != CURLUE_OK) return std::unexpected(curl_url_error_text(code));
  WebUrl result;
  const auto host = curl_url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::unexpected(std::string("empty host"));
  // A bracketed IPv6 host skips IDNA and is only lower-cased.
  if (host->front() == '[') {
    result.host = ascii_lowercase(*host);
  } else {
    auto ascii = domain_to_ascii(*host);
    if (!ascii) return std::unexpected(std::move(ascii.error()));
    result.host = std::move(*ascii);
  }
  // A missing path reads as "/".
  result.path = resolve_dot_segments(curl_url_part(url.get(), CURLUPART_PATH).value_or("/"));
  return result;
}

// The last `max_bytes` bytes of `text` or fewer, starting on a character.
std::string_view utf8_tail(std::string_view text, std::size_t max_bytes) {
  // The only caller passes text longer than max_bytes; start then skips UTF-8 continuation bytes
  // (10xxxxxx) so the cut never splits a character.
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

}  // namespace

std::string file_url_to_path_error() { return "Не удалось преобразовать file URL в локальный путь"; }

std::expected<SourceLocation, std::string> parse_update_source(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  // Blank text is refused before any scheme test.
  if (trimmed.empty()) return std::unexpected(std::string("источник обновлений не указан"));
  if (has_web_scheme(trimmed)) {
    std::string_view url = trimmed;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return RemoteSource{std::string(url)};
  }
  if (starts_with_ignoring_case(trimmed, kFile)) {
    auto path = file_url_to_path(trimmed);
    if (!path) {
      // A parser failure is quoted; a URL naming a network host, or a NUL byte, gets the general
      // sentence.
      if (path.error().malformed) {
        return std::unexpected(
            fmt::format("Некорректный file URL источника обновлений: {}", path.error().parser_error));
      }
      return std::unexpected(file_url_to_path_error());
    }
    return LocalSource{std::move(*path)};
  }
  return LocalSource{std::filesystem::path(std::string(trimmed))};
}

std::expected<std::filesystem::path, std::string> join_under_base_dir(const std::filesystem::path& base,
                                                                      std::string_view relative) {
  std::filesystem::path path = base;
  // A leading Windows prefix is skipped, so "C:\a\b" joins as base/a/b; only ".." and drive
  // components left after it are refused.
  for (const std::string_view component : split_path_components(relative.substr(windows_prefix_length(relative)))) {
    if (component == ".") continue;
    if (component == ".." || begins_with_drive(component)) {
      return std::unexpected(fmt::format("Путь '{}' выходит за пределы локальной папки обновлений", relative));
    }
    path /= std::string(component);
  }
  return path;
}

std::expected<std::filesystem::path, std::string> resolve_update_file(const std::filesystem::path& base,
                                                                      std::string_view reference) {
  const std::string_view trimmed = trim_unicode_whitespace(reference);
  if (trimmed.empty()) return std::unexpected(std::string("Пустая ссылка на локальный файл"));
  // A file URL stands for itself and is not joined under base.
  if (starts_with_ignoring_case(trimmed, kFile)) {
    auto path = file_url_to_path(trimmed);
    if (!path) {
      if (path.error().malformed) {
        return std::unexpected(fmt::format("Некорректный file URL локального файла: {}", path.error().parser_error));
      }
      return std::unexpected(std::string("Не удалось преобразовать file URL локального файла в путь"));
    }
    return std::move(*path);
  }
  if (has_web_scheme(trimmed)) {
    auto url = parse_web_url(trimmed);
    if (!url) return std::unexpected(fmt::format("Некорректный URL файла обновления: {}", url.error()));
    std::string_view path = url->path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return join_under_base_dir(base, path);
  }
  // A rooted drive or a UNC, verbatim or device path is used outside base, as a file URL is.
  if (is_windows_absolute(trimmed)) {
    // Kept as it is, with "/" for the separators this platform reads.
    std::string path(trimmed);
    std::replace(path.begin(), path.end(), '\\', '/');
    return std::filesystem::path(path);
  }
  // Everything else goes under base, a drive-relative "C:x" included, which gives base/x.
  return join_under_base_dir(base, trimmed);
}

std::string join_url(std::string_view base, std::string_view relative) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  std::string tail(relative);
  std::replace(tail.begin(), tail.end(), '\\', '/');
  return fmt::format("{}/{}", base, tail);
}

std::string source_display_label(std::string_view language, std::string_view address,
                                 const std::vector<UpdateSource>& sources) {
  // The first configured source whose URL normalises to the same text and whose label is not blank
  // names the address.
  const std::string normalized = normalize_url(address);
  for (const auto& source : sources) {
    if (normalize_url(source.url) != normalized) continue;
    const std::string_view label = trim_unicode_whitespace(source.label);
    if (!label.empty()) return std::string(label);
  }
  const std::string_view trimmed = trim_unicode_whitespace(address);
  if (trimmed.empty()) return tr(language, "launcherUpdateSourceUnknown");
  const auto location = parse_update_source(trimmed);
  if (!location) {
    constexpr std::size_t kMaxLabelBytes = 48;
    // Text that is no valid source shows as it is up to 48 bytes, else as "…" and its last 47
    // bytes at most.
    if (trimmed.size() <= kMaxLabelBytes) return std::string(trimmed);
    return fmt::format("…{}", utf8_tail(trimmed, kMaxLabelBytes - 1));
  }
  if (std::holds_alternative<LocalSource>(*location)) return tr(language, "launcherUpdateSourceLocalLabel");
  if (const auto url = parse_web_url(trimmed)) return url->host;
  // When the URL parser refuses the address, repeated scheme prefixes are cut and the text up to
  // the first '/' is shown.
  std::string_view rest = trimmed;
  while (starts_with_ignoring_case(rest, kHttps)) rest.remove_prefix(kHttps.size());
  while (starts_with_ignoring_case(rest, kHttp)) rest.remove_prefix(kHttp.size());
  return std::string(rest.substr(0, std::min(rest.find('/'), rest.size())));
}

}  // namespace launcher
