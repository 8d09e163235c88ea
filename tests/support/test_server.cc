#include "support/test_server.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/temp_dir.h"

namespace launcher::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test server: " + what); }

// Issuer and subject are both cert because it signs itself; the "hash" subject key identifier is
// computed from the public key, so the key must be set first. X509_add_ext keeps its own copy, so
// this one is freed.
void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) fail("cannot make certificate extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A self-signed certificate for loopback, its own root of trust.
std::pair<KeyPtr, CertPtr> make_certificate() {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) fail("cannot make key");
  X509_set_version(cert.get(), 2);
  uint32_t serial = 0;
  // A random serial masked to 31 bits stays positive in a long.
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(serial & 0x7fffffff));
  // Valid from an hour ago, so small clock differences do not reject it, and for seven days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("launcher test server"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // CA:TRUE and keyCertSign let clients use this one certificate, written out as the CA file, as a
  // root that vouches for itself.
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  // The names a client may reach the server under; any other host name fails verification.
  add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,DNS:updates.test");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("cannot sign certificate");
  return {std::move(key), std::move(cert)};
}

void write_pem(const std::filesystem::path& path, X509* cert) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) fail("cannot write " + path.string());
  const bool written = PEM_write_X509(file, cert) == 1;
  // The file is closed before failing, and a failed close counts as a failed write.
  if (std::fclose(file) != 0 || !written) fail("cannot write " + path.string());
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "http://host:port/x" -> "/x"; an origin-form path is returned unchanged.
std::string origin_path(const std::string& path) {
  const std::size_t scheme_end = path.find("://");
  if (path.starts_with('/') || scheme_end == std::string::npos) return path;
  const std::size_t slash = path.find('/', scheme_end + 3);
  return slash == std::string::npos ? std::string("/") : path.substr(slash);
}

std::string content_type_of(const std::string& path) {
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// "bytes=N-" or "bytes=N-M"; anything else is no range.
struct ByteRange {
  std::size_t first = 0;
  std::optional<std::size_t> last;
};

// Single ranges only: "bytes=100-" gives 100 with no end and "bytes=100-199" gives 100 to 199; a
// suffix "bytes=-500", a reversed "bytes=5-3" and a list "bytes=0-1,5-6" (where "1,5-6" is not all
// digits) give none.
std::optional<ByteRange> parse_range(const std::string& header) {
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return std::nullopt;
  const std::string_view range_text = std::string_view(header).substr(prefix.size());
  const std::size_t dash = range_text.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  ByteRange range;
  const auto parse = [](std::string_view digits, std::size_t& out) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return error == std::errc() && end == digits.data() + digits.size();
  };
  if (!parse(range_text.substr(0, dash), range.first)) return std::nullopt;
  const std::string_view last = range_text.substr(dash + 1);
  if (!last.empty()) {
    std::size_t value = 0;
    if (!parse(last, value) || value < range.first) return std::nullopt;
    range.last = value;
  }
  return range;
}

// The bytes of one response's content: a shared string or a file on disk.
struct Content {
  std::shared_ptr<const std::string> memory;
  std::filesystem::path file;
  std::size_t size = 0;
};

struct FaultState {
  Fault fault;
  // Requests for the path since set_fault; the first fail_first of them fail.
  int seen = 0;
};

// `count` bytes of `pattern` repeated, from its byte `from` on; "X"s when
// it is empty.
std::string repeated(std::string_view pattern, std::size_t from, std::size_t count) {
  // Pattern "abc" from 4 for 5 bytes starts at 4 % 3 = 1 and gives "bcabc"; from is the offset
  // into the junk, so pieces continue the pattern without a break.
  if (pattern.empty()) return std::string(count, 'X');
  std::string out(count, '\0');
  for (std::size_t i = 0, at = from % pattern.size(); i < count; ++i) {
    out[i] = pattern[at];
    if (++at == pattern.size()) at = 0;
  }
  return out;
}

}  // namespace

// The fields above mutex are set in the constructor; those below it are read and written under
// mutex by the test thread and by httplib's workers.
struct TestServer::Impl {
  Scheme scheme = Scheme::Http;
  TempDir dir;
  std::filesystem::path ca_path;
  KeyPtr key;
  CertPtr cert;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable stopping_changed;
  bool stopping = false;
  std::map<std::string, std::shared_ptr<const std::string>> memory;
  std::optional<std::filesystem::path> root;
  std::map<std::string, FaultState> faults;
  FaultPlan plan;
  std::vector<RecordedRequest> recorded;
  std::map<std::string, std::uint64_t> endless_sent;
  std::map<std::string, std::uint64_t> body_sent;

  // Body bytes of an answer for `path` that went out.
  void count_sent(const std::string& path, std::size_t bytes, bool endless) {
    std::lock_guard lock(mutex);
    body_sent[path] += bytes;
    if (endless) endless_sent[path] += bytes;
  }

  static Content memory_content(const std::string& text) {
    auto bytes = std::make_shared<const std::string>(text);
    return Content{bytes, {}, bytes->size()};
  }

  std::optional<Content> find_content(const std::string& path) const {
    // Strings from put win over files; callers hold mutex, since memory and root are read here.
    if (auto it = memory.find(path); it != memory.end()) return Content{it->second, {}, it->second->size()};
    if (!root || !path.starts_with('/')) return std::nullopt;
    // "/a/../b" normalises to "b"; "/../x" keeps its leading ".." and "/" becomes empty, both
    // refused, so only files under root are served.
    const std::filesystem::path relative = std::filesystem::path(path.substr(1)).lexically_normal();
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return std::nullopt;
    const std::filesystem::path full = *root / relative;
    std::error_code error;
    if (!std::filesystem::is_regular_file(full, error)) return std::nullopt;
    const auto size = std::filesystem::file_size(full, error);
    if (error) return std::nullopt;
    return Content{nullptr, full, static_cast<std::size_t>(size)};
  }

  // Waits `delay`; false when the server is shutting down.
  bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate, true once stopping is set, so the result is true only when
    // the whole delay passed; a zero delay returns at once.
    return !stopping_changed.wait_for(lock, delay, [&] { return stopping; });
  }

  // The head, then `tail` again and again until the client goes away or
  // the server stops.
  void serve_endless(httplib::Response& response, const std::string& path, std::string head,
                     const std::string& tail, std::chrono::milliseconds delay) {
    response.status = 200;
    // Whole tails of about 64 KiB a piece, so a fast client is fed as fast as
    // it reads.
    const std::size_t tail_size = std::max<std::size_t>(tail.size(), 1);
    // A 1000-byte tail gives (65536 + 999) / 1000 * 1000 = 66000 bytes; an empty tail gives 65536
    // 'X's.
    std::string piece = repeated(tail, 0, (64 * 1024 + tail_size - 1) / tail_size * tail_size);
    // Held through a pointer because the provider lambda cannot change its own captures; the head
    // goes out once, ahead of the first piece, and an empty head is skipped.
    auto sent_head = std::make_shared<bool>(false);
    response.set_chunked_content_provider(
        content_type_of(path), [this, path, head = std::move(head), piece = std::move(piece), sent_head, delay](
                                   std::size_t, httplib::DataSink& sink) {
          // Each call waits for delay first; returning false ends the answer, on shutdown or when
          // the client stops reading.
          if (!pause(delay)) return false;
          const auto send = [&](const std::string& bytes) {
            if (!sink.write(bytes.data(), bytes.size())) return false;
            count_sent(path, bytes.size(), true);
            return true;
          };
          if (!*sent_head) {
            *sent_head = true;
            if (!head.empty()) return send(head);
          }
          return send(piece);
        });
  }

  void handle(const httplib::Request& request, httplib::Response& response) {
    // Ranges are answered here; httplib must not cut the body a second time.
    const_cast<httplib::Request&>(request).ranges.clear();
    const std::string path = origin_path(request.path);

    // The record keeps both the normalised path and the raw target; a header that comes more than
    // once is joined with ", ".
    RecordedRequest record{request.method, path, {}, request.target, request.remote_port};
    for (const auto& [name, value] : request.headers) {
      auto& slot = record.headers[lower(name)];
      slot = slot.empty() ? value : slot + ", " + value;
    }

    Fault fault;
    bool failing = false;
    std::optional<Content> content;
    FaultPlan planner;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(record);
      // A fixed fault for the path wins, and the plan is not consulted then. With fail_first 2,
      // the first and second requests fail (seen 0 and 1) and the third is served.
      if (auto it = faults.find(path); it != faults.end()) {
        fault = it->second.fault;
        failing = it->second.seen < fault.fail_first;
        ++it->second.seen;
      } else {
        planner = plan;
      }
      if (!planner) content = fault.body_override ? memory_content(*fault.body_override) : find_content(path);
    }
    // The plan is called outside the lock, so a plan that reads the server, which takes the mutex,
    // does not block on it; it gets the real size (0 when there is no content), and the fault it
    // gives, if any, replaces the empty one.
    if (planner) {
      std::optional<Content> real;
      {
        std::lock_guard lock(mutex);
        real = find_content(path);
      }
      if (auto planned = planner(record, real ? real->size : 0)) fault = std::move(*planned);
      content = fault.body_override ? memory_content(*fault.body_override) : std::move(real);
    }

    for (const auto& [name, value] : fault.headers) response.set_header(name, value);
    // A status answer carries an empty body, unless its body is to be cut
    // short: then it announces a body (the override, else 256 bytes).
    const bool status_answer = !failing && fault.status;
    // Precedence: a failing request gets fail_status; then a status without drop_after gets that
    // status; then a status with drop_after streams a body that is cut short; then a redirect. A
    // redirect is ignored while a status is set.
    if (failing || (status_answer && !fault.drop_after)) {
      response.status = failing ? fault.fail_status : *fault.status;
      response.set_content("", "text/plain");
      return;
    }
    if (status_answer) {
      auto bytes = std::make_shared<const std::string>(fault.body_override.value_or(std::string(256, 'x')));
      content = Content{bytes, {}, bytes->size()};
    } else if (fault.redirect_to) {
      response.set_redirect(*fault.redirect_to, 302);
      return;
    }
    if (!content) {
      response.status = 404;
      response.set_content("not found", "text/plain");
      return;
    }

    if (fault.endless_tail) {
      serve_endless(response, path, content->memory ? *content->memory : read_file(content->file),
                    *fault.endless_tail, fault.chunk_delay);
      return;
    }

    std::size_t first = 0;
    std::size_t length = content->size;
    response.status = status_answer ? *fault.status : 200;
    // Range is ignored for ignore_range and for status answers, which then go out whole.
    const auto range =
        fault.ignore_range || status_answer ? std::nullopt : parse_range(request.get_header_value("Range"));
    // A content_range override replaces the header's value; an override of "" sends no
    // Content-Range at all.
    const auto set_content_range = [&](const std::string& value) {
      const std::string sent = fault.content_range.value_or(value);
      if (!sent.empty()) response.set_header("Content-Range", sent);
    };
    if (range) {
      // Also 416 when the start lies at or past the end, e.g. "bytes=1000-" on 1000 bytes.
      if (fault.refuse_range || range->first >= content->size) {
        response.status = 416;
        set_content_range("bytes */" + std::to_string(content->size));
        response.set_content("", "text/plain");
        return;
      }
      // The end is clamped to the content: on 1000 bytes, "bytes=200-" and "bytes=200-5000" both
      // give 200-999, 800 bytes long.
      std::size_t last = std::min(range->last.value_or(content->size - 1), content->size - 1);
      first = range->first;
      if (fault.range_served_from) {
        // The asked start becomes range_served_from and the end the last byte; a start past the
        // end falls back to 0. Asked 200-299 with range_served_from 100 serves 100-999, 900 bytes,
        // and Content-Range says so.
        first = *fault.range_served_from < content->size ? *fault.range_served_from : 0;
        last = content->size - 1;
      }
      length = last - first + 1;
      response.status = 206;
      set_content_range("bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                        std::to_string(content->size));
    }
    response.set_header("Accept-Ranges", "bytes");
    // A false partial answer sends the bytes from the start of the content,
    // and calls a whole answer partial.
    if (fault.fake_partial) {
      // length is kept: for "bytes=200-999" of 1000 bytes, the 800 bytes sent are 0-799 while the
      // header still says 200-999.
      first = 0;
      response.status = 206;
    }
    if (length + fault.extra_bytes == 0) {
      response.set_content("", content_type_of(path));
      return;
    }

    // The stream and counters outlive this call and are shared by every call of the provider,
    // which runs many times for one answer.
    auto file = content->file.empty() ? nullptr : std::make_shared<std::ifstream>(content->file, std::ios::binary);
    auto sent = std::make_shared<std::size_t>(0);
    auto stalled = std::make_shared<bool>(false);
    const std::size_t chunk_size = std::max<std::size_t>(fault.chunk_size, 1);
    // The announced length includes extra_bytes; httplib passes how far the body has gone and what
    // remains of the announced length.
    response.set_content_provider(
        length + fault.extra_bytes, content_type_of(path),
        [this, path, fault, chunk_size, first, length, memory_bytes = content->memory, file, sent, stalled](
            std::size_t offset, std::size_t remaining, httplib::DataSink& sink) {
          if (fault.drop_after && *sent >= *fault.drop_after) return false;
          // The stall happens once, after exactly stall_after bytes, since pieces are cut to end
          // there.
          if (fault.stall_after && !*stalled && *sent >= *fault.stall_after) {
            *stalled = true;
            if (!pause(fault.stall_for)) return false;
          }
          if (fault.chunk_delay.count() > 0 && !pause(fault.chunk_delay)) return false;
          // Each piece is cut to chunk_size, to what remains, to the bytes left before drop_after
          // and to those left before the stall.
          std::size_t piece = std::min(chunk_size, remaining);
          if (fault.drop_after) piece = std::min(piece, *fault.drop_after - *sent);
          if (fault.stall_after && !*stalled && *sent < *fault.stall_after) piece = std::min(piece, *fault.stall_after - *sent);
          std::string buffer;
          if (offset >= length) {
            buffer = repeated(fault.extra_pattern, offset - length, piece);  // the junk after the content
          } else {
            // A piece stops at the content's end, so no piece mixes content and junk.
            piece = std::min(piece, length - offset);
            if (memory_bytes) {
              buffer.assign(memory_bytes->data() + first + offset, piece);
            } else {
              buffer.assign(piece, '\0');
              file->seekg(static_cast<std::streamoff>(first + offset));
              file->read(buffer.data(), static_cast<std::streamsize>(piece));
              if (file->gcount() != static_cast<std::streamsize>(piece)) return false;
            }
            // corrupt_at counts within the whole content, not the body: with first 200, offset 0
            // and a 100-byte piece, corrupt_at 250 flips every bit of buffer[50]; offsets outside
            // what is sent change nothing.
            if (fault.corrupt_at && *fault.corrupt_at >= first + offset && *fault.corrupt_at < first + offset + piece) {
              buffer[*fault.corrupt_at - first - offset] ^= static_cast<char>(0xFF);
            }
          }
          *sent += piece;
          if (!sink.write(buffer.data(), buffer.size())) return false;
          count_sent(path, buffer.size(), false);
          return true;
        });
  }
};

// One entry per request from index `from` on, "" for a request without Range; the key is lowercase
// because handle lowers header names.
std::vector<std::string> ranges_asked(const std::vector<RecordedRequest>& requests, std::size_t from) {
  std::vector<std::string> ranges;
  for (std::size_t i = from; i < requests.size(); ++i) {
    const auto range = requests[i].headers.find("range");
    ranges.push_back(range == requests[i].headers.end() ? "" : range->second);
  }
  return ranges;
}

// An Https server gets a new certificate, whose PEM goes into the server's temporary folder for
// clients to trust; key and cert stay in Impl for as long as the server lives.
TestServer::TestServer(Scheme scheme) : impl_(std::make_unique<Impl>()) {
  impl_->scheme = scheme;
  if (scheme == Scheme::Https) {
    auto [key, cert] = make_certificate();
    impl_->ca_path = impl_->dir.path() / "test-ca.pem";
    write_pem(impl_->ca_path, cert.get());
    impl_->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    impl_->key = std::move(key);
    impl_->cert = std::move(cert);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *impl_->server;
  if (!server.is_valid()) fail("cannot set up the server");
  // Enough workers for concurrent downloads plus the clients' idle connections.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.set_keep_alive_timeout(2);
  // Headers and body go out in separate writes: without this, each small
  // answer waits for the client's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  // Every GET path reaches handle; the raw Impl pointer stays valid because the destructor stops
  // and resets the server before impl_ goes.
  server.Get(".*", [impl = impl_.get()](const httplib::Request& request, httplib::Response& response) {
    impl->handle(request, response);
  });
  impl_->port = server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) fail("cannot bind a port");
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() only works once the accept loop runs.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Sets stopping and wakes every pause first, so workers waiting out a delay return at once; the
// thread is joined before the server is reset, and the server goes before the rest of Impl.
TestServer::~TestServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_changed.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

std::string TestServer::base_url() const {
  return (impl_->scheme == Scheme::Https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

// path is appended as given, so "/a" gives base_url() + "/a".
std::string TestServer::url(const std::string& path) const { return base_url() + path; }

int TestServer::port() const { return impl_->port; }

std::filesystem::path TestServer::ca_file() const { return impl_->ca_path; }

void TestServer::put(const std::string& path, std::string content) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any earlier string; an answer already streaming keeps the string it started with.
  impl_->memory[path] = std::make_shared<const std::string>(std::move(content));
}

void TestServer::serve_folder(const std::filesystem::path& root) {
  std::lock_guard lock(impl_->mutex);
  impl_->root = root;
}

void TestServer::set_fault(const std::string& path, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  // Setting a fault restarts its count, so fail_first applies afresh.
  impl_->faults[path] = FaultState{std::move(fault), 0};
}

void TestServer::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

void TestServer::set_fault_plan(FaultPlan plan) {
  std::lock_guard lock(impl_->mutex);
  // Consulted only for paths without a fixed fault; an empty plan turns it off.
  impl_->plan = std::move(plan);
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::uint64_t TestServer::endless_bytes_sent(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->endless_sent.find(path);
  return it == impl_->endless_sent.end() ? 0 : it->second;
}

std::uint64_t TestServer::body_bytes_sent(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->body_sent.find(path);
  return it == impl_->body_sent.end() ? 0 : it->second;
}

int TestServer::request_count(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  // Counts by normalised path, with failed and faulted requests included.
  return static_cast<int>(std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                                        [&](const RecordedRequest& request) { return request.path == path; }));
}

}  // namespace launcher::testing
