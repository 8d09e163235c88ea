/*
 * An HTTP client built on libcurl. HttpClient shares a State holding the settings, the parsed
 * proxy and a mutex-guarded pool of idle easy handles. For each request, perform takes a handle,
 * fills a Transfer, configures the handle and runs it; three C callbacks update the Transfer as
 * headers, body bytes and progress ticks arrive. They collect headers, hand the head over once,
 * enforce the body bound, pass chunks on, and watch for stop requests and stalls. When a resolver
 * is set, perform follows redirects itself so that each hop's host is resolved by it and pinned.
 * Failures become English sentences naming the redacted address.
 */
#include "net/http_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/runtime.h"
#include "net/proxy.h"

namespace launcher::net {
namespace {

// Reads of up to 64 KiB: few callbacks per megabyte, and pieces that the
// receiver hashes and writes while they are still in the processor's cache.
constexpr long kReceiveBufferSize = 64 * 1024;
// Caps both libcurl's own following (CURLOPT_MAXREDIRS) and the manual redirect loop in perform.
constexpr long kMaxRedirects = 10;
// The only schemes a request may start with; libcurl refuses any other with
// CURLE_UNSUPPORTED_PROTOCOL.
constexpr std::string_view kProtocols = "http,https";
// Where a request that starts on https may be redirected to.
constexpr std::string_view kSecureProtocols = "https";

// Handles are pooled in State::idle and freed through this deleter only when the pool is full or
// the client goes away.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// The function-local static makes curl_global_init run exactly once, even with concurrent first
// calls; every constructor and create call this before any handle exists.
void init_curl_once() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)result;
}

// curl_slist_append returns the head of the list, which is the same node when the list already had
// one. Releasing before reset keeps that node from being freed; on failure the old list stays
// owned and intact.
bool append(ListPtr& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// Casting through unsigned char keeps tolower defined for bytes above 0x7F; only ASCII letters
// change.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only space, tab, CR and LF count as blanks here, which covers header lines ending in CRLF.
std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The address without "user:password@", so that texts and logs never carry it.
std::string redact_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return fmt::format("{}{}", url.substr(0, authority), url.substr(at + 1));
}

struct UrlParts {
  std::string scheme;
  std::string host;
  long port = 0;
};

// Uses libcurl's own URL parser, the same one that runs the request. CURLU_NON_SUPPORT_SCHEME lets
// unknown schemes parse, so a redirect to one can be named in the error.
std::optional<UrlParts> split_url(const std::string& url) {
  UrlPtr handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  const auto get = [&](CURLUPart part, unsigned flags) -> std::string {
    char* text = nullptr;
    if (curl_url_get(handle.get(), part, &text, flags) != CURLUE_OK) return {};
    std::string value(text);
    curl_free(text);
    return value;
  };
  parts.scheme = get(CURLUPART_SCHEME, 0);
  parts.host = get(CURLUPART_HOST, 0);
  const std::string port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parts.port = port.empty() ? 0 : std::stol(port);
  return parts;
}

bool is_ip_literal(std::string_view host) {
  if (host.starts_with('[')) return true;
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// 300, 304 and 305 are left out, so those answers are returned to the caller as they are.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Compares against the errno value from CURLINFO_OS_ERRNO, which holds the system's numeric error
// code.
int error_code(std::errc value) { return static_cast<int>(value); }

// The kind of a failure in plain English, with libcurl's own detail where
// it adds something.
std::string failure_kind(CURLcode code, long os_error, std::string_view detail, long status) {
  const auto with_detail = [&](std::string_view kind) {
    return detail.empty() ? std::string(kind) : fmt::format("{} ({})", kind, detail);
  };
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      // libcurl's detail adds only the address, which the text already names.
      if (os_error == error_code(std::errc::connection_refused)) return "connection refused";
      return with_detail("failed to connect");
    case CURLE_OPERATION_TIMEDOUT:
      // A time-out while the name was still being resolved is reported as a DNS error; libcurl's
      // detail text starts with this prefix in that case.
      if (detail.starts_with("Resolving timed out")) return with_detail("dns error: operation timed out");
      return with_detail("operation timed out");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return with_detail("dns error");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return with_detail("tls handshake failed");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return with_detail("invalid peer certificate");
    case CURLE_RECV_ERROR:
      if (os_error == error_code(std::errc::connection_reset)) return with_detail("connection reset");
      return with_detail("unexpected eof");
    case CURLE_SEND_ERROR:
      if (os_error == error_code(std::errc::broken_pipe)) return with_detail("broken pipe");
      return with_detail("connection reset");
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return with_detail("unexpected eof");
    case CURLE_UNSUPPORTED_PROTOCOL:
      // A 3xx status here means the refused scheme was a redirect target, not the address the
      // caller passed.
      if (status >= 300 && status <= 399) return with_detail("redirect to an unsupported url scheme refused");
      return with_detail("unsupported url scheme");
    case CURLE_URL_MALFORMAT:
      return with_detail("invalid url");
    case CURLE_TOO_MANY_REDIRECTS:
      return with_detail("too many redirects");
    case CURLE_PROXY:
      return with_detail("proxy error");
    case CURLE_WEIRD_SERVER_REPLY:
      return with_detail("invalid response from the server");
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return with_detail("http2 error");
    case CURLE_BAD_CONTENT_ENCODING:
      return with_detail("error decoding response body");
    default:
      // For any other code, libcurl's own message, lower-cased to match the wording above.
      return with_detail(lower(curl_easy_strerror(code)));
  }
}

// Loads the extra trusted certificates into the store that already holds the
// system's.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* path) {
  // Runs for each new TLS context, so the file is added to a store that already holds the default
  // roots. Returning an error aborts the handshake, which failure_kind then reports as a TLS
  // handshake failure.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, static_cast<const char*>(path)) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// Head sets CURLOPT_NOBODY, so on_body_data is never called and the head is handed over after the
// transfer ends.
enum class Method { Get, Head };

using Clock = std::chrono::steady_clock;

// The state of one request while libcurl runs it.
struct Transfer {
  // Transfer lives on perform's stack; its address is the user pointer of all three callbacks, so
  // it must outlive curl_easy_perform.
  CURL* easy = nullptr;
  const HeadCallback* on_head = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  // Redirects are followed here rather than by libcurl, so that each hop's
  // host goes through the resolver.
  bool manual_redirects = false;
  // The request started on https: it is never redirected to plain http.
  bool secure_only = false;
  // body_bytes counts only the bytes that reached the receiver; skipped redirect bodies are not
  // counted.
  std::optional<std::uint64_t> max_body_bytes;
  std::uint64_t body_bytes = 0;
  bool stopped_by_limit = false;
  // The stall limit: each span this long must bring `stall_need` body
  // bytes (a span of 0: no limit). `received` counts the body bytes of every
  // hop; the span under way starts once the hop's request is sent.
  std::chrono::milliseconds stall_span{0};
  // A need of 1 means any single byte within a span keeps the request alive.
  std::uint64_t stall_need = 1;
  std::uint64_t received = 0;
  Clock::time_point hop_started;
  std::optional<Clock::time_point> span_start;
  std::uint64_t span_bytes = 0;
  bool stalled = false;

  HttpResponseHead head;
  // Whether the body of the current response has been looked at yet.
  bool response_checked = false;
  bool skipping_redirect_body = false;
  bool head_delivered = false;
  bool stopped_by_head = false;
  bool stopped_by_chunk = false;
  bool aborted = false;
  // The blank line that ends the current response's headers has arrived.
  bool headers_complete = false;
  // An exception thrown by a callback, carried past libcurl's C frames.
  std::exception_ptr callback_error;
  // libcurl writes its detail text here; perform clears it before each hop so an old hop's text
  // never shows.
  std::array<char, CURL_ERROR_SIZE> error{};

  // The code of the latest response on this handle, including an interim 1xx; 0 before any status
  // line.
  long status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  // libcurl works out the Location target even when it does not follow it, which is what the
  // manual loop relies on. Empty when there is none.
  std::string redirect_url() const {
    char* target = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target);
    return target ? std::string(target) : std::string();
  }

  // Hands the status and headers over once; false when the receiver does not
  // want the body.
  bool deliver_head() {
    // Set first, so perform never delivers the head a second time even if the callback throws. An
    // empty or absent callback counts as wanting the body.
    head_delivered = true;
    head.status = status();
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    // The effective address is the last hop's own address when libcurl followed redirects itself;
    // it is redacted like every shown address.
    head.effective_url = effective ? redact_url(effective) : std::string();
    bool wanted = true;
    try {
      wanted = !on_head || !*on_head || (*on_head)(head);
    } catch (...) {
      callback_error = std::current_exception();
      wanted = false;
    }
    if (!wanted) {
      stopped_by_head = true;
      return false;
    }
    return true;
  }

  // Whether the current answer's Content-Length announces more than the
  // bound: such an answer is not read at all.
  bool announces_too_much() {
    // An unknown length (-1) or no bound passes; body_fits then checks each chunk. Example: bound
    // 1000 and Content-Length 1001 stop the request before any byte reaches the receiver.
    curl_off_t length = -1;
    if (!max_body_bytes || curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0 || static_cast<std::uint64_t>(length) <= *max_body_bytes) {
      return false;
    }
    stopped_by_limit = true;
    return true;
  }

  // Starting span_bytes at the total received so far keeps earlier hops' bytes from counting
  // toward the new span.
  void start_hop() {
    hop_started = Clock::now();
    span_start.reset();
    span_bytes = received;
  }

  // Whether the span under way has ended without bringing enough; a span
  // that did starts anew.
  bool stall_reached() {
    // Example: a 10 s span with a need of 1000 bytes. Each progress tick that finds 1000 new bytes
    // restarts the span; a span that reaches 10 s without them marks the transfer stalled.
    // Connecting time is not counted, because the span starts only when the request has been sent.
    if (stall_span.count() <= 0) return false;
    const Clock::time_point now = Clock::now();
    if (!span_start) {
      // Microseconds from the hop's start until its request went out; 0
      // while it is still connecting.
      curl_off_t sent_after = 0;
      if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent_after) != CURLE_OK || sent_after <= 0) {
        return false;
      }
      span_start = hop_started + std::chrono::microseconds(sent_after);
    }
    if (received - span_bytes >= stall_need) {
      span_start = now;
      span_bytes = received;
      return false;
    }
    if (now - *span_start < stall_span) return false;
    stalled = true;
    return true;
  }

  // What the stall limit saw, in the words of a time-out.
  [[nodiscard]] std::string stall_kind() const {
    const double seconds = std::chrono::duration<double>(stall_span).count();
    // A need of one byte means nothing at all arrived, and the message says so.
    if (stall_need <= 1) return fmt::format("operation timed out (nothing arrived for {:g} s)", seconds);
    return fmt::format("operation timed out (less than {} bytes arrived in {:g} s)", stall_need, seconds);
  }

  // Whether `length` more bytes of the answer still fit under the bound.
  bool body_fits(std::size_t length) {
    // Compared by subtraction so the sum cannot overflow; body_bytes never exceeds the bound, so
    // the difference cannot underflow. Example: bound 100, 90 taken, a chunk of 20 exceeds the 10
    // left and stops the transfer.
    if (!max_body_bytes) return true;
    if (length > *max_body_bytes - body_bytes) {
      stopped_by_limit = true;
      return false;
    }
    body_bytes += length;
    return true;
  }

  // The status line and headers of the answer itself (not an interim answer
  // nor a redirect on its way) are in, whether or not any body follows.
  bool final_head_received() const {
    // Used after a failed perform to decide whether the caller still gets a head. An interim 1xx
    // or a half-received header block does not count.
    const long code = status();
    if (!headers_complete || code < 200) return false;
    // A redirect with a target was on its way elsewhere, even when the
    // target was refused.
    return !is_followed_redirect(code) || !head.header("location");
  }
};

// libcurl calls this once per header line, status lines of every response included; returning the
// full length lets the transfer go on. Names are stored lower-cased and values trimmed, and lines
// without a colon are dropped.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim answer).
    transfer.head.headers.clear();
    transfer.response_checked = false;
    transfer.skipping_redirect_body = false;
    transfer.headers_complete = false;
    return line.size();
  }
  if (trim(line).empty()) {
    transfer.headers_complete = true;
    return line.size();
  }
  // A folded continuation line is joined to the previous value with one space.
  if ((line.starts_with(' ') || line.starts_with('\t')) && !transfer.head.headers.empty()) {
    auto& value = transfer.head.headers.back().second;
    value += ' ';
    value += trim(line);
    return line.size();
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer.head.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
}

// Returning CURL_WRITEFUNC_ERROR makes libcurl end the transfer with a write error; perform then
// tells why from the stopped_by flags.
size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Decided on the first body call of each response: in manual mode the body of a redirect that
  // has a target is discarded, since the loop will fetch the next hop.
  if (!transfer.response_checked) {
    transfer.response_checked = true;
    transfer.skipping_redirect_body =
        transfer.manual_redirects && is_followed_redirect(transfer.status()) && !transfer.redirect_url().empty();
  }
  if (transfer.skipping_redirect_body) return length;
  // The head goes out before the first body byte, once per request; an oversized announced length
  // refuses the answer before the receiver sees it.
  if (!transfer.head_delivered && (transfer.announces_too_much() || !transfer.deliver_head())) {
    return CURL_WRITEFUNC_ERROR;
  }
  if (!transfer.body_fits(length)) return CURL_WRITEFUNC_ERROR;
  // The running total that the stall limit measures spans against.
  transfer.received += length;
  if (length == 0 || !transfer.on_chunk || !*transfer.on_chunk) return length;
  // Starts as false, so a callback that throws also stops the transfer; its exception is rethrown
  // by perform.
  bool wanted = false;
  try {
    wanted = (*transfer.on_chunk)(std::string_view(data, length));
  } catch (...) {
    transfer.callback_error = std::current_exception();
  }
  if (!wanted) {
    transfer.stopped_by_chunk = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// With CURLOPT_NOPROGRESS off, libcurl calls this regularly even while no data flows, so a stop
// request or a stall is noticed during silence. A nonzero return aborts the transfer, and the
// flags set here tell perform which case it was.
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (this_task::stop_requested()) {
    transfer.aborted = true;
    return 1;
  }
  return transfer.stall_reached() ? 1 : 0;
}

}  // namespace

// Held through a shared_ptr, so copies of an HttpClient share one pool, one proxy and one set of
// settings.
struct HttpClient::State {
  HttpClientSettings settings;
  std::optional<ProxyAddress> proxy;

  std::mutex mutex;
  // Handles of finished requests; each keeps its open connection for reuse.
  std::vector<EasyPtr> idle;

  // The lock covers only the pool; a new handle is made outside it, and a failed curl_easy_init
  // gives a null pointer that perform reports as out of memory.
  EasyPtr take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        EasyPtr easy = std::move(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    return EasyPtr(curl_easy_init());
  }

  // curl_easy_reset drops every option but keeps the handle's live connections, so the next
  // request to the same host can reuse one. Once the pool holds max_idle_connections handles, any
  // further handle is freed when `easy` goes out of scope.
  void give_back(EasyPtr easy) {
    curl_easy_reset(easy.get());
    std::lock_guard lock(mutex);
    if (idle.size() < settings.max_idle_connections) idle.push_back(std::move(easy));
  }

  [[nodiscard]] std::expected<HttpResponseHead, std::string> perform(Method method, std::string_view url,
                                                                     const Headers& headers,
                                                                     const HeadCallback& on_head,
                                                                     const ChunkCallback& on_chunk,
                                                                     const RequestOptions& options);
};

namespace {

constexpr std::string_view kInsecureRedirect = "redirect from https to plain http refused";

// The body bytes a span of the stall limit must bring: the floor's share of
// the span, at least one byte.
std::uint64_t stall_bytes(std::chrono::milliseconds span, std::uint64_t per_second) {
  const auto ms = static_cast<std::uint64_t>(span.count());
  if (per_second != 0 && ms > std::numeric_limits<std::uint64_t>::max() / per_second) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return std::max<std::uint64_t>(per_second * ms / 1000, 1);
}

// libcurl keeps pointers to the header and resolve lists instead of copying them, so they live
// here for as long as the hop runs.
struct Hop {
  std::string url;
  ListPtr header_list;
  ListPtr resolve_list;
};

// Sets every option of one request (one hop of it, when redirects are
// followed here) on a fresh or reset handle.
std::expected<void, std::string> configure(CURL* easy, const HttpClient::State& state, Method method, Hop& hop,
                                           Transfer& transfer, std::chrono::milliseconds total_timeout) {
  const HttpClientSettings& settings = state.settings;
  // libcurl copies string options, so these locals may end before the transfer does.
  const std::string protocols(kProtocols);
  const std::string redirect_protocols(transfer.secure_only ? kSecureProtocols : kProtocols);
  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols.c_str());
  // Off in manual mode, so every hop's host passes through the resolver before it is contacted.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, transfer.manual_redirects ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps libcurl from using signals for its time-outs, which matters when requests run on several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error.data());
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, settings.tcp_nodelay ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  // In manual mode this is what is left of the request's deadline, not a fresh full time-out for
  // each hop; 0 means no limit.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.extra_ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, settings.extra_ca_file.c_str());
    // The store is built anew for every connection so the extra roots are
    // added exactly once to it.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  // With no idle pool, each connection is closed after use; otherwise the handle keeps one
  // connection for its next request.
  if (settings.max_idle_connections == 0) {
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
  }
  if (state.proxy) {
    const std::string proxy = state.proxy->url();
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    if (!state.proxy->username.empty() || !state.proxy->password.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, state.proxy->username.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, state.proxy->password.c_str());
    }
  } else {
    // No proxy means none: the environment's proxy variables are not used.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }
  // An empty list also keeps the environment's no_proxy variable from exempting any host.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  // Proxy CONNECT answers do not reach on_header_line, so their status lines cannot reset the
  // head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!settings.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
  if (method == Method::Head) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  // Needed for on_transfer_info to be called at all.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  if (hop.header_list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hop.header_list.get());

  if (settings.resolver && *settings.resolver) {
    const auto parts = split_url(hop.url);
    if (parts && !parts->host.empty() && !is_ip_literal(parts->host)) {
      auto addresses = (*settings.resolver)(parts->host);
      if (!addresses) return std::unexpected(fmt::format("dns error ({})", addresses.error()));
      if (addresses->empty()) return std::unexpected(fmt::format("dns error (no address for {})", parts->host));
      std::string line = fmt::format("{}:{}:", parts->host, parts->port);
      for (std::size_t i = 0; i < addresses->size(); ++i) {
        const std::string& address = (*addresses)[i];
        const bool bare_ipv6 = address.find(':') != std::string::npos && !address.starts_with('[');
        if (i > 0) line += ',';
        line += bare_ipv6 ? fmt::format("[{}]", address) : address;
      }
      // The previous hop's entry is dropped; only the current host is pinned.
      hop.resolve_list.reset();
      if (!append(hop.resolve_list, line)) return std::unexpected(std::string("out of memory"));
      curl_easy_setopt(easy, CURLOPT_RESOLVE, hop.resolve_list.get());
    }
  }
  return {};
}

// After the first failed append, `ok` stays false and the && skips the rest, so the caller refuses
// the request.
ListPtr header_lines(const Headers& headers, bool& ok) {
  ListPtr list;
  ok = true;
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    ok = ok && append(list, value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
  }
  return list;
}

}  // namespace

// Takes a handle, runs one or more hops, hands the head over when the answer arrived, returns the
// handle to the pool, and only then rethrows a callback's exception or turns the result into a
// sentence.
std::expected<HttpResponseHead, std::string> HttpClient::State::perform(Method method, std::string_view url,
                                                                        const Headers& headers,
                                                                        const HeadCallback& on_head,
                                                                        const ChunkCallback& on_chunk,
                                                                        const RequestOptions& options) {
  const std::string shown_url = redact_url(url);
  const auto sending_error = [&](std::string_view kind) {
    return std::unexpected(fmt::format("error sending request for url ({}): {}", shown_url, kind));
  };
  // Checked before a handle is taken, so an already stopped task costs no connection.
  if (this_task::stop_requested()) return sending_error("request aborted");

  EasyPtr easy = take();
  if (!easy) return sending_error("out of memory");

  Transfer transfer;
  transfer.easy = easy.get();
  transfer.on_head = &on_head;
  transfer.on_chunk = &on_chunk;
  // Redirects are followed here only when a resolver is set; otherwise libcurl follows them
  // itself.
  transfer.manual_redirects = settings.resolver && *settings.resolver;
  transfer.max_body_bytes = options.max_body_bytes;
  if (options.stall_timeout && options.stall_timeout->count() > 0) {
    transfer.stall_span = *options.stall_timeout;
    transfer.stall_need = stall_bytes(*options.stall_timeout, options.min_bytes_per_second);
  }

  // The options' time-out overrides the client's. The deadline covers every hop together.
  const std::chrono::milliseconds total_timeout = options.total_timeout.value_or(settings.total_timeout);
  const Clock::time_point deadline = Clock::now() + total_timeout;

  Hop hop;
  hop.url = request_address(url);
  // Decided from the first address only. An address libcurl cannot parse leaves it false, and the
  // request then fails on its own.
  if (const auto parts = split_url(hop.url)) transfer.secure_only = parts->scheme == "https";
  bool headers_ok = true;
  hop.header_list = header_lines(headers, headers_ok);
  if (!headers_ok) {
    give_back(std::move(easy));
    return sending_error("out of memory");
  }

  CURLcode code = CURLE_OK;
  for (long redirects = 0;; ++redirects) {
    std::chrono::milliseconds hop_timeout = total_timeout;
    // A total time-out of 0 means no limit, so no deadline is checked.
    if (total_timeout.count() > 0) {
      hop_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (hop_timeout.count() <= 0) {
        give_back(std::move(easy));
        return sending_error("operation timed out");
      }
    }
    if (auto configured = configure(easy.get(), *this, method, hop, transfer, hop_timeout); !configured) {
      give_back(std::move(easy));
      return sending_error(configured.error());
    }
    transfer.error[0] = '\0';
    transfer.start_hop();
    code = curl_easy_perform(easy.get());
    // The loop ends on failure, when libcurl follows redirects itself, or once a body-bearing
    // answer has gone to the receiver.
    if (code != CURLE_OK || !transfer.manual_redirects || transfer.head_delivered) break;
    const long status = transfer.status();
    std::string target = transfer.redirect_url();
    // A 304, or a 3xx without Location, is the answer itself.
    if (!is_followed_redirect(status) || target.empty()) break;
    // With a limit of 10, the eleventh redirect is refused.
    if (redirects + 1 > kMaxRedirects) {
      give_back(std::move(easy));
      return sending_error(fmt::format("too many redirects (Maximum ({}) redirects followed)", kMaxRedirects));
    }
    const auto parts = split_url(target);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
      give_back(std::move(easy));
      return sending_error(fmt::format("redirect to an unsupported url scheme refused ({})",
                                       parts ? parts->scheme : std::string("unreadable address")));
    }
    if (transfer.secure_only && parts->scheme != "https") {
      give_back(std::move(easy));
      return sending_error(kInsecureRedirect);
    }
    // The target is normalised like the caller's address, and the reset clears options for the
    // next configure while keeping the connection.
    hop.url = request_address(target);
    curl_easy_reset(easy.get());
  }

  // An answer whose headers arrived counts as an answer even when its body
  // broke before its first byte: the receiver sees its status.
  if (!transfer.head_delivered && !transfer.stopped_by_limit && (code == CURLE_OK || transfer.final_head_received())) {
    (void)transfer.deliver_head();
  }

  // Both values are read before give_back, which resets the handle and may hand it to another
  // thread.
  long os_error = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_error);
  const long status = transfer.status();
  // libcurl refuses the hop itself; say why in the same words as above.
  const bool insecure_redirect = code == CURLE_UNSUPPORTED_PROTOCOL && transfer.secure_only && status >= 300 &&
                                 status <= 399 && lower(transfer.head.header("location").value_or("")).starts_with("http:");
  give_back(std::move(easy));
  if (transfer.callback_error) std::rethrow_exception(transfer.callback_error);

  // A head the receiver declined is still a success: the caller asked for no body.
  if (code == CURLE_OK || transfer.stopped_by_head) return std::move(transfer.head);
  if (transfer.stopped_by_limit) {
    return std::unexpected(fmt::format("error reading response body from url ({}): {} (more than {} bytes)", shown_url,
                                       kBodyTooLarge, *options.max_body_bytes));
  }
  if (transfer.stopped_by_chunk) {
    return std::unexpected(fmt::format("transfer stopped by the receiver (url {})", shown_url));
  }
  if (insecure_redirect) return sending_error(kInsecureRedirect);
  // A stop request comes before a stall, and a stall before libcurl's own code, because both end
  // as an abort by callback.
  std::string kind = transfer.aborted   ? std::string("request aborted")
                     : transfer.stalled ? transfer.stall_kind()
                                        : failure_kind(code, os_error, trim(transfer.error.data()), status);
  if (code == CURLE_COULDNT_CONNECT && proxy) kind += fmt::format(" (through the proxy {})", proxy->url());
  // Once the head has been delivered, the failure happened while the body was being read, and the
  // message says so.
  if (transfer.head_delivered) {
    return std::unexpected(fmt::format("error reading response body from url ({}): {}", shown_url, kind));
  }
  return sending_error(kind);
}

// Example: 404 gives "404 Not Found".
std::string HttpResponseHead::status_line() const { return fmt::format("{} {}", status, reason_phrase(status)); }

// Names are stored lower-cased, so the lookup ignores case; the first header with the name wins.
std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

std::optional<ContentRange> HttpResponseHead::content_range() const {
  const auto value = header("content-range");
  if (!value) return std::nullopt;
  return parse_content_range(*value);
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  constexpr std::string_view kUnit = "bytes";
  if (value.size() <= kUnit.size() || lower(value.substr(0, kUnit.size())) != kUnit ||
      (value[kUnit.size()] != ' ' && value[kUnit.size()] != '\t')) {
    return std::nullopt;
  }
  value = trim(value.substr(kUnit.size()));
  // Exactly the whole text as a decimal number.
  const auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    // Only digits are accepted: a sign, a blank or a number too large for 64 bits gives nullopt.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  };
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = value.substr(0, slash);
  const std::string_view length = value.substr(slash + 1);
  ContentRange range;
  if (length != "*") {
    range.complete_length = number(length);
    if (!range.complete_length) return std::nullopt;
  }
  if (span == "*") return range.complete_length ? std::optional(range) : std::nullopt;
  const std::size_t dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = number(span.substr(0, dash));
  const auto last = number(span.substr(dash + 1));
  if (!first || !last || *first > *last || (range.complete_length && *last >= *range.complete_length)) {
    return std::nullopt;
  }
  range.span = ContentRange::Span{*first, *last};
  return range;
}

// Default settings and no proxy; create is the only path that checks settings.
HttpClient::HttpClient() : state_(std::make_shared<State>()) { init_curl_once(); }

HttpClient::HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Refuses negative time-outs and a missing certificate file before any request, and returns the
// proxy parser's error text as it is.
std::expected<HttpClient, std::string> HttpClient::create(HttpClientSettings settings) {
  init_curl_once();
  if (settings.connect_timeout.count() < 0 || settings.total_timeout.count() < 0) {
    return std::unexpected(std::string("invalid client settings: negative time-out"));
  }
  auto state = std::make_shared<State>();
  auto proxy = parse_proxy(settings.proxy);
  if (!proxy) return std::unexpected(proxy.error());
  state->proxy = std::move(*proxy);
  if (!settings.extra_ca_file.empty()) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(settings.extra_ca_file, error)) {
      return std::unexpected(fmt::format("invalid client settings: no certificate file {}", settings.extra_ca_file));
    }
  }
  state->settings = std::move(settings);
  return HttpClient(std::move(state));
}

const HttpClientSettings& HttpClient::settings() const { return state_->settings; }

// Collects the whole body in memory. The reservation is a hint capped at 64 MiB: "Content-Length:
// 10000000000" reserves 64 MiB, and text that is not a number reserves nothing.
std::expected<HttpResponse, std::string> HttpClient::get(std::string_view url, const Headers& headers,
                                                         const RequestOptions& options) const {
  HttpResponse response;
  const HeadCallback on_head = [&](const HttpResponseHead& head) {
    if (const auto length = head.header("content-length")) {
      // A hint only: a wrong or huge length must not make us allocate it.
      const unsigned long long announced = std::strtoull(length->c_str(), nullptr, 10);
      response.body.reserve(static_cast<std::size_t>(std::min<unsigned long long>(announced, 64ull << 20)));
    }
    return true;
  };
  const ChunkCallback on_chunk = [&](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  };
  auto head = state_->perform(Method::Get, url, headers, on_head, on_chunk, options);
  if (!head) return std::unexpected(std::move(head.error()));
  response.head = std::move(*head);
  return response;
}

// Without callbacks, perform delivers the head after the transfer ends.
std::expected<HttpResponseHead, std::string> HttpClient::head(std::string_view url, const Headers& headers,
                                                              const RequestOptions& options) const {
  return state_->perform(Method::Head, url, headers, {}, {}, options);
}

// The receiver's callbacks get the head and each chunk as it arrives; a false return from either
// stops the transfer.
std::expected<HttpResponseHead, std::string> HttpClient::get_streamed(std::string_view url, const Headers& headers,
                                                                      const HeadCallback& on_head,
                                                                      const ChunkCallback& on_chunk,
                                                                      const RequestOptions& options) const {
  return state_->perform(Method::Get, url, headers, on_head, on_chunk, options);
}

namespace {

// Appends `part` with every byte that may not stand in it as "%XX". "%" is
// never encoded, so escapes already there are kept.
void append_encoded(std::string& out, std::string_view part, std::string_view also_encoded) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (const char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || also_encoded.find(c) != std::string_view::npos) {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string request_address(std::string_view url) {
  // Surrounding blanks and controls go, tabs and line breaks go everywhere.
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!url.empty() && is_c0_or_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && is_c0_or_space(url.back())) url.remove_suffix(1);
  std::string text;
  text.reserve(url.size());
  for (const char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return text;
  const std::string scheme = lower(std::string_view(text).substr(0, scheme_end));
  const bool special = scheme == "http" || scheme == "https";
  const std::size_t authority = scheme_end + 3;
  const std::size_t path_start = std::min(text.find_first_of(special ? "/?#\\" : "/?#", authority), text.size());
  const std::size_t fragment_start = std::min(text.find('#', path_start), text.size());
  const std::size_t query_start = std::min(text.find('?', path_start), fragment_start);

  std::string out = text.substr(0, path_start);
  out.reserve(text.size() + text.size() / 4);
  std::string path = text.substr(path_start, query_start - path_start);
  if (special) std::replace(path.begin(), path.end(), '\\', '/');
  append_encoded(out, path, "\"<>`{}");
  append_encoded(out, std::string_view(text).substr(query_start, fragment_start - query_start),
                 special ? "\"<>'" : "\"<>");
  append_encoded(out, std::string_view(text).substr(fragment_start), "\"<>`");
  return out;
}

// A status not in this table gives "<unknown status code>", so status_line always has a phrase.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace launcher::net
