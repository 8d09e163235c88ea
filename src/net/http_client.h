// The launcher's HTTP(S) client over libcurl: time-outs, proxies, custom
// headers, streamed bodies and an optional name-resolver override. Only http
// and https are spoken, also after redirects (a request that starts on https
// follows only https redirects), and TLS is always verified.
// Error texts name the failure in plain English words, e.g.
// "error sending request for url (https://host/x): operation timed out".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher::net {

// Turns a host name into addresses (IP literals) for the client to connect to,
// in place of the system resolver; an error text fails the request.
using Resolver = std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)>;

struct HttpClientSettings {
  // 0 leaves libcurl's default (300 seconds).
  std::chrono::milliseconds connect_timeout{0};
  // Covers the whole request, body included; 0 means no limit.
  std::chrono::milliseconds total_timeout{0};
  // Proxy for every scheme ("http://", "https://", "socks4://", "socks4a://", "socks5://",
  // "socks5h://", or a bare "host:port" for HTTP), read by parse_proxy
  // (net/proxy.h); empty for none. The environment's proxy variables are
  // never used.
  std::string proxy;
  // When set, every request's host (each redirect hop included) is resolved
  // through it and the answer pinned for the transfer; IP literals skip it.
  std::optional<Resolver> resolver;
  bool tcp_nodelay = true;
  // Extra root certificates (PEM file) trusted beside the system's, for tests.
  std::string extra_ca_file;
  // Open connections kept after a request for later requests of this client
  // (and its copies) to reuse; 0 closes every connection after its request.
  std::size_t max_idle_connections = 8;
  // Sent as "User-Agent" when not empty; by default no user agent is sent.
  std::string user_agent;
};

// The words of the failure of a body longer than its bound (max_body_bytes).
inline constexpr std::string_view kBodyTooLarge = "response body too large";

// Per-request choices on top of the client's settings.
struct RequestOptions {
  // Replaces the client's total time-out for this request (0: no limit).
  std::optional<std::chrono::milliseconds> total_timeout{};
  // The most body bytes the receiver takes. A longer body (or one whose
  // Content-Length announces more) ends the transfer before the bytes past
  // the bound are handed over, and the call fails with "response body too
  // large".
  std::optional<std::uint64_t> max_body_bytes{};
  // Ends the transfer as "operation timed out" when a span this long brings
  // less than `min_bytes_per_second` × the span of body bytes (at least one
  // byte), while waiting for the answer as well as during the body. The
  // first span starts once the request is sent (the connection is bounded
  // by the connect time-out), and a new span whenever enough has arrived;
  // header lines count for nothing, so a head that never ends is given up
  // too. Looked at about once a second.
  std::optional<std::chrono::milliseconds> stall_timeout{};
  // The floor of the stall limit, in body bytes a second.
  std::uint64_t min_bytes_per_second = 1;
};

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// What a "Content-Range" says: "bytes FIRST-LAST/LENGTH" of a partial answer
// (LENGTH "*" when the server does not know it), or "bytes */LENGTH" of a
// 416, whose range is then absent.
struct ContentRange {
  struct Span {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  std::optional<Span> span;
  std::optional<std::uint64_t> complete_length;
};

// The value read strictly (unit "bytes" in any letter case, decimal numbers,
// FIRST <= LAST < LENGTH); none for anything else, a value of neither form
// included.
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view value);

struct HttpResponseHead {
  long status = 0;
  // Response headers with lower-case names, in arrival order.
  Headers headers;
  std::string effective_url;

  [[nodiscard]] bool is_success() const { return status >= 200 && status <= 299; }
  // "404 Not Found", "299 <unknown status code>".
  [[nodiscard]] std::string status_line() const;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The answer's "Content-Range", when it has one that can be read.
  [[nodiscard]] std::optional<ContentRange> content_range() const;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

// Called once when the status line and headers are in. Returning false ends
// the transfer without reading the body (the call then succeeds).
using HeadCallback = std::function<bool(const HttpResponseHead&)>;
// Called for each piece of the body as it arrives. Returning false stops the
// transfer; the call then fails with a text that begins "transfer stopped".
using ChunkCallback = std::function<bool(std::string_view chunk)>;

class HttpClient {
 public:
  // Fails with a text when the settings cannot be applied (e.g. an unusable proxy).
  [[nodiscard]] static std::expected<HttpClient, std::string> create(HttpClientSettings settings);
  // A client with libcurl's defaults and no time-outs.
  HttpClient();

  // Any status is a response; only a failure to get one (or to read the
  // body) is an error. Redirects are followed.
  [[nodiscard]] std::expected<HttpResponse, std::string> get(std::string_view url, const Headers& headers = {},
                                                             const RequestOptions& options = {}) const;
  [[nodiscard]] std::expected<HttpResponseHead, std::string> head(std::string_view url, const Headers& headers = {},
                                                                  const RequestOptions& options = {}) const;
  // Streams a GET: on_head first (also for an empty body), then on_chunk for
  // every piece of the body as it arrives; the body is never held whole.
  // A task asked to stop ends the transfer with an error within about a second.
  [[nodiscard]] std::expected<HttpResponseHead, std::string> get_streamed(std::string_view url, const Headers& headers,
                                                                          const HeadCallback& on_head,
                                                                          const ChunkCallback& on_chunk,
                                                                          const RequestOptions& options = {}) const;

  [[nodiscard]] const HttpClientSettings& settings() const;

  // Shared by the copies of a client: settings, proxy and idle connections.
  struct State;

 private:
  explicit HttpClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The address a request is sent to for `url`, encoded as a URL parser would:
// surrounding blanks and controls dropped, tabs and line breaks removed, every
// byte that may not stand in its part (a blank, a quote, a control, a byte
// above 0x7E, ...) written as "%XX", "\" in an http(s) path read as "/".
// Escapes already there are kept, so encoding twice changes nothing. Texts
// and errors keep showing the address as it was built.
[[nodiscard]] std::string request_address(std::string_view url);

// The standard reason phrase of a status code, or "<unknown status code>".
[[nodiscard]] std::string_view reason_phrase(long status);

}  // namespace launcher::net
