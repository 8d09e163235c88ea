// The web view that fills the launcher's window: shows one page given as an
// HTML text, runs the host's scripts in it and hands over what the page posts
// through window.ipc.postMessage.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/window.h"

namespace launcher::platform {

struct WebViewOptions {
  // Every file the web engine keeps (storage, caches) goes under this folder.
  std::filesystem::path data_folder;
  // The only addresses (http or https) the page's scripts may reach (fetch,
  // XMLHttpRequest, WebSocket, EventSource, beacons); also those whose
  // servers send no cross-origin headers. Every other address is refused,
  // even from a server that allows any origin; none at all without them.
  std::vector<std::string> cross_origin_fetch_addresses;
  // One call per text the page posts, on the event loop's thread.
  std::function<void(std::string message)> on_message;
  // Each finished load of a document (on the event loop's thread).
  std::function<void()> on_load_finished;
};

// The Content-Security-Policy that the web view gives every document it
// shows: "connect-src" with each address of `addresses` as a source, or
// "connect-src 'none'" when none of them is an http or https address it can
// name. A source names its path exactly, apart from a path that ends in "/",
// which opens everything below it; the query is never looked at.
[[nodiscard]] std::string page_connect_policy(const std::vector<std::string>& addresses);

// Settles how the web engine renders before any web view (and any other
// thread) exists. On Linux: without a GPU render node that this user may
// open, WebKit's DMA-BUF renderer is switched off
// (WEBKIT_DISABLE_DMABUF_RENDERER=1) unless the variable is set already.
void prepare_web_view_environment();
// Whether a GPU render node ("renderD*") under `dri_folder` can be opened
// for reading and writing.
[[nodiscard]] bool has_usable_render_node(const std::filesystem::path& dri_folder = "/dev/dri");

class WebView {
 public:
  // A transparent web view filling `window`. The page can neither navigate
  // away from the documents given by load_html nor open windows.
  [[nodiscard]] static std::expected<std::unique_ptr<WebView>, std::string> create(Window& window,
                                                                                  WebViewOptions options);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Replaces the document with `html` (no base address).
  void load_html(const std::string& html);
  // Runs `script` in the page without waiting; its result and errors are dropped.
  void run_script(const std::string& script);
  // The same for a script that puts another control where one stood: once
  // it has run, the control now under a pointer at rest has the hover and
  // shows its own tooltip, as after a move of the pointer.
  void run_script_swapping_controls(const std::string& script);
  // Runs `script` and hands its result, as text, to `done` on the loop's
  // thread; an exception or a failure gives the error's text.
  void run_script(const std::string& script,
                  std::function<void(std::expected<std::string, std::string> result)> done);

  struct Native;

 private:
  explicit WebView(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

}  // namespace launcher::platform
