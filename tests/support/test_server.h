// A real HTTP(S) server on loopback (port 0) for tests, serving files from
// memory or a folder, with switchable faults to exercise failure paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace launcher::testing {

// What the server does for one path; every switch is off by default. The
// switches combine: `fail_first` is looked at first, then `status`, then
// `redirect_to`, then the body switches apply to the content (real or overridden) that is served.
struct Fault {
  // Answer with this status (and an empty body) instead of the content.
  // With `drop_after` the answer announces a body (`body_override`, else 256
  // bytes) and cuts it short as below.
  std::optional<int> status;
  // Answer `fail_status` (empty body) to the first `fail_first` requests for
  // the path after set_fault, then normally.
  int fail_first = 0;
  int fail_status = 500;
  // Announce the full Content-Length, send this many bytes of the body, then
  // close the connection: the client sees a body cut short, not a clean end.
  // 0 closes right after the headers.
  std::optional<std::size_t> drop_after;
  // The body goes out in pieces of `chunk_size` bytes; with a delay the
  // server pauses this long before each piece (a slow body).
  std::chrono::milliseconds chunk_delay{0};
  std::size_t chunk_size = 64 * 1024;
  // Serve these bytes in place of the real content (the path need not exist).
  std::optional<std::string> body_override;
  // Answer 200 with the whole body even when a Range is asked for.
  bool ignore_range = false;
  // Answer 416 to every Range request, as to one past the end.
  bool refuse_range = false;
  // Answer a Range request from this byte instead of the one it asks for
  // (from 0 when past the end), its Content-Range saying so.
  std::optional<std::size_t> range_served_from;
  // The Content-Range of a 206 or 416 answer in place of the server's own
  // ("bytes FIRST-LAST/SIZE", "bytes */SIZE"); empty: none at all.
  std::optional<std::string> content_range;
  // Answer 302 with this "Location" (any text: a path, an address, "file:///x").
  std::optional<std::string> redirect_to;
  // Wrong bytes of the right length: the byte at this offset of the content
  // goes out with its bits flipped.
  std::optional<std::size_t> corrupt_at;
  // This many bytes of junk follow the content, announced in Content-Length.
  std::size_t extra_bytes = 0;
  // The junk repeats these bytes from their first one (an "X" after another
  // when empty).
  std::string extra_pattern;
  // A false partial answer: a Range request gets 206 with the Content-Range
  // it asked for, but the bytes from the start of the content; any other
  // request gets the whole content as 206 (without Content-Range).
  bool fake_partial = false;
  // Once this many bytes of the body are out, the server stalls for
  // `stall_for` before the rest (once per answer).
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall_for{0};
  // Sent with every answer for the path, besides the server's own headers
  // (e.g. "Access-Control-Allow-Origin": "*").
  std::map<std::string, std::string> headers;
  // An endless body: the content (or the override) goes out chunked, with
  // no Content-Length, followed by these bytes again and again until the
  // client hangs up, in pieces of about 64 KiB with `chunk_delay` before
  // each (a line of that speed). Ranges and the other body switches do not
  // apply.
  std::optional<std::string> endless_tail;
};

struct RecordedRequest {
  std::string method;
  // The path the content was looked up by, e.g. "/game/manifest.json"; for a
  // proxy-style request ("GET http://host/x") the path part of its target.
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  // The request target exactly as sent: "/x?y" or "http://host/x".
  std::string target;
  // The client's port: requests on one reused connection share it.
  int remote_port = 0;
};

// The "Range" of each request from the `from`-th on, "" for one without.
[[nodiscard]] std::vector<std::string> ranges_asked(const std::vector<RecordedRequest>& requests,
                                                   std::size_t from = 0);

// Chooses the fault of one request for a path that has no fixed fault
// (set_fault): the request as recorded and the size of the content that
// would be served (0 when there is none). Called under no lock of the
// server, from its worker threads, one call per request.
using FaultPlan = std::function<std::optional<Fault>(const RecordedRequest& request, std::size_t size)>;

// Serves GET and HEAD for every path: memory content first, then the served
// folder, else 404. GET with "Range: bytes=N-" or "bytes=N-M" answers 206 with
// Content-Range (416 when N is past the end). Requests in absolute form
// ("GET http://other.host/x"), as HTTP proxies receive them, are answered from
// the same content, so the server can stand in for a proxy. Thread-safe.
class TestServer {
 public:
  enum class Scheme { Http, Https };

  // Starts listening on 127.0.0.1 on a free port. Https uses a self-signed
  // certificate made for the run, valid for 127.0.0.1, localhost and
  // updates.test; `ca_file()` names its PEM file for the client's trust list.
  explicit TestServer(Scheme scheme = Scheme::Http);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (no trailing slash).
  [[nodiscard]] std::string base_url() const;
  // base_url() followed by `path`.
  [[nodiscard]] std::string url(const std::string& path) const;
  [[nodiscard]] int port() const;
  // Empty for an Http server.
  [[nodiscard]] std::filesystem::path ca_file() const;

  // Content served at `path` (begins with "/").
  void put(const std::string& path, std::string content);
  // Serves every file under `root` at its relative path ("/sub/file.bin"),
  // read from disk at each request; memory content wins.
  void serve_folder(const std::filesystem::path& root);
  // Replaces the fault of `path` and restarts its `fail_first` count.
  void set_fault(const std::string& path, Fault fault);
  void clear_faults();
  // Asks `plan` for the fault of every request whose path has no fixed
  // fault; an empty plan turns this off.
  void set_fault_plan(FaultPlan plan);

  // Every request so far, in arrival order, HEAD included.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] int request_count(const std::string& path) const;
  // The body bytes that endless answers (`Fault::endless_tail`) for `path`
  // have sent so far, over all their requests.
  [[nodiscard]] std::uint64_t endless_bytes_sent(const std::string& path) const;
  // The body bytes that every answer for `path` has sent so far (handed to
  // the connection), over all its requests, endless ones included.
  [[nodiscard]] std::uint64_t body_bytes_sent(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace launcher::testing
