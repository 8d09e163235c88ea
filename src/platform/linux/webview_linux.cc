// The web view on WebKitGTK (API 4.1): its own web context whose website-data
// manager keeps storage and caches under the launcher's data folder, the
// "ipc" script-message handler behind window.ipc.postMessage, a navigation
// policy that keeps the page on the documents the host gives it, a content
// security policy that lets its scripts reach only the addresses the host
// names, Shift+Tab handed to the page as Tab, and a fresh look under the
// resting pointer after a script that swapped controls.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/linux/window_native_gtk.h"
#include "platform/webview.h"

namespace launcher::platform {
namespace {

// Defines window.ipc for the top document only, at its very start.
constexpr const char* kIpcBridgeScript =
    "window.ipc=Object.freeze({postMessage:function(m){window.webkit.messageHandlers.ipc.postMessage(String(m));}});";

// An http or https address as both of WebKit's page rules see it: the host
// bracketed when it is an IPv6 literal, the port -1 when none is written,
// the path as written ("/" when empty).
struct WebAddress {
  std::string scheme;
  std::string host;
  int port = -1;
  std::string path;
};

// Addresses with a wildcard character would widen either rule, so they are
// left out, as are those that are not http or https with a host.
std::optional<WebAddress> parse_web_address(const std::string& address) {
  if (address.find('*') != std::string::npos) return std::nullopt;
  GError* error = nullptr;
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<WebAddress> parsed;
  const std::string_view scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if ((scheme == "http" || scheme == "https") && host != nullptr && host[0] != '\0') {
    const bool ipv6 = std::strchr(host, ':') != nullptr;
    const char* path = g_uri_get_path(uri);
    parsed = WebAddress{
        .scheme = std::string(scheme),
        .host = ipv6 ? "[" + std::string(host) + "]" : std::string(host),
        .port = g_uri_get_port(uri),
        .path = path != nullptr && path[0] != '\0' ? path : "/",
    };
  }
  g_uri_unref(uri);
  return parsed;
}

// "scheme://host/path" for WebKit's cross-origin allowlist, which matches
// scheme, host and path (any port, any query).
std::string allowlist_pattern(const WebAddress& address) {
  return address.scheme + "://" + address.host + address.path;
}

bool is_ascii_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The address as a source of a Content-Security-Policy: scheme, host, the
// port when one is written, and the path, which then matches exactly (the
// query is never looked at; a path ending in "/" matches everything below
// it). Characters that would end the source or the directive (white space,
// ";", ",", quotes) are written percent-encoded, which matches the same
// path. A host that a policy cannot spell gives none.
std::optional<std::string> connect_source(const WebAddress& address) {
  std::string host = address.host;
  if (!host.starts_with('[')) {
    char* ascii = g_hostname_to_ascii(host.c_str());
    if (ascii == nullptr) return std::nullopt;
    host = ascii;
    g_free(ascii);
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_ascii_host_char)) return std::nullopt;
  }
  std::string source = address.scheme + "://" + host;
  if (address.port >= 0) source += ":" + std::to_string(address.port);
  static constexpr std::string_view kPathChars = "-._~!$&()+=:@/%";
  for (const char c : address.path) {
    if (is_ascii_host_char(c) || kPathChars.find(c) != std::string_view::npos) {
      source.push_back(c);
    } else {
      static constexpr std::string_view kHex = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(c);
      source.push_back('%');
      source.push_back(kHex[byte >> 4]);
      source.push_back(kHex[byte & 0xF]);
    }
  }
  return source;
}

bool is_host_document(const char* uri) { return uri != nullptr && std::strncmp(uri, "about:blank", 11) == 0; }

}  // namespace

struct WebView::Native {
  WebKitWebView* view = nullptr;  // owned by the window it fills
  std::function<void(std::string)> on_message;
  std::function<void()> on_load_finished;
};

namespace {

void on_script_message(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* result, gpointer data) {
  auto* native = static_cast<WebView::Native*>(data);
  if (!native->on_message) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  if (text == nullptr) return;
  std::string message(text);
  g_free(text);
  native->on_message(std::move(message));
}

void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
  auto* native = static_cast<WebView::Native*>(data);
  if (event == WEBKIT_LOAD_FINISHED && native->on_load_finished) native->on_load_finished();
}

gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer /*data*/) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      if (is_host_document(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_use(decision);
      } else {
        // Links leave through the host's open_url; the page itself never
        // goes elsewhere (a remote document would get window.ipc).
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// X hands Shift+Tab over as the keysym ISO_Left_Tab, which WebKit's table of
// key names lacks: the page saw the key "Unidentified" (code "Tab", Shift
// held) and left it to WebKit, which moved the focus back by itself, and out
// of the document where no control came before it (from a dialog's first
// control, the page behind the dialog being inert). The key goes on as Tab
// with Shift still held, as other engines name it, so that the page's own
// Tab and Shift+Tab run.
gboolean name_back_tab_as_tab(GtkWidget* /*view*/, GdkEventKey* event, gpointer /*data*/) {
  if (event->keyval == GDK_KEY_ISO_Left_Tab) event->keyval = GDK_KEY_Tab;
  return FALSE;  // WebKit's own handler sees the key next
}

// Page errors and the result are of no interest for fire-and-forget scripts.
void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* done = static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (done != nullptr) {
    if (value != nullptr) {
      char* text = jsc_value_to_string(value);
      (*done)(std::string(text != nullptr ? text : ""));
      g_free(text);
    } else {
      (*done)(std::unexpected(std::string(error != nullptr ? error->message : "script failed")));
    }
  }
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  delete done;
}

// WebKit looks for what lies under the pointer (the hover, the tooltip it
// hands to GTK) only when the pointer moves: a control that takes another's
// place under a resting pointer kept the one before's tooltip. A motion to
// where the pointer is has it look again. Nothing is sent while a button is
// held (a drag) or when the pointer is not over the view.
void look_under_pointer_again(GObject* source, GAsyncResult* result, gpointer /*data*/) {
  WebKitWebView* view = WEBKIT_WEB_VIEW(source);
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, nullptr);
  if (value != nullptr) g_object_unref(value);
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  if (window == nullptr) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  double x = 0;
  double y = 0;
  if (gdk_device_get_window_at_position_double(pointer, &x, &y) != window) return;
  double root_x = 0;
  double root_y = 0;
  GdkModifierType state{};
  gdk_device_get_position_double(pointer, nullptr, &root_x, &root_y);
  gdk_window_get_device_position_double(window, pointer, nullptr, nullptr, &state);
  constexpr auto kButtons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;
  if ((state & kButtons) != 0) return;
  GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
  motion->motion.window = GDK_WINDOW(g_object_ref(window));
  motion->motion.send_event = TRUE;
  motion->motion.time = GDK_CURRENT_TIME;
  motion->motion.x = x;
  motion->motion.y = y;
  motion->motion.x_root = root_x;
  motion->motion.y_root = root_y;
  motion->motion.state = state;
  gdk_event_set_device(motion, pointer);
  gtk_widget_event(GTK_WIDGET(view), motion);
  gdk_event_free(motion);
}

}  // namespace

std::string page_connect_policy(const std::vector<std::string>& addresses) {
  std::vector<std::string> sources;
  for (const auto& address : addresses) {
    const auto parsed = parse_web_address(address);
    auto source = parsed ? connect_source(*parsed) : std::nullopt;
    if (source && std::find(sources.begin(), sources.end(), *source) == sources.end()) {
      sources.push_back(std::move(*source));
    }
  }
  if (sources.empty()) return "connect-src 'none'";
  std::string policy = "connect-src";
  for (const auto& source : sources) policy += " " + source;
  return policy;
}

bool has_usable_render_node(const std::filesystem::path& dri_folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

void prepare_web_view_environment() {
  // Without a GPU the DMA-BUF renderer has nothing to gain, and on X servers
  // without direct rendering (Xvfb) it has been seen to hold animation
  // frames back.
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr && !has_usable_render_node()) {
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  }
}

WebView::WebView(std::unique_ptr<Native> native) : native_(std::move(native)) {}
WebView::~WebView() = default;

std::expected<std::unique_ptr<WebView>, std::string> WebView::create(Window& window, WebViewOptions options) {
  auto native = std::make_unique<Native>();
  native->on_message = std::move(options.on_message);
  native->on_load_finished = std::move(options.on_load_finished);

  const std::string data_dir = (options.data_folder / "data").string();
  const std::string cache_dir = (options.data_folder / "cache").string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  if (context == nullptr) return std::unexpected(std::string("Не удалось создать веб-контекст WebKit"));
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_script_message), native.get());
  if (!webkit_user_content_manager_register_script_message_handler(content, "ipc")) {
    g_object_unref(content);
    g_object_unref(context);
    return std::unexpected(std::string("Не удалось подключить обработчик сообщений страницы"));
  }
  WebKitUserScript* bridge = webkit_user_script_new(kIpcBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  // As if every document came with this policy in its headers: the page's
  // own policy, if any, can narrow it but never widen it.
  const std::string policy = page_connect_policy(options.cross_origin_fetch_addresses);
  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "default-content-security-policy", policy.c_str(), nullptr));
  g_object_unref(content);
  g_object_unref(context);
  if (widget == nullptr) return std::unexpected(std::string("Не удалось создать веб-представление WebKit"));
  native->view = WEBKIT_WEB_VIEW(widget);

  WebKitSettings* settings = webkit_web_view_get_settings(native->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  const GdkRGBA transparent = {0.0, 0.0, 0.0, 0.0};
  webkit_web_view_set_background_color(native->view, &transparent);

  std::vector<std::string> patterns;
  for (const auto& address : options.cross_origin_fetch_addresses) {
    if (auto parsed = parse_web_address(address)) patterns.push_back(allowlist_pattern(*parsed));
  }
  if (!patterns.empty()) {
    std::vector<const gchar*> list;
    for (const auto& pattern : patterns) list.push_back(pattern.c_str());
    list.push_back(nullptr);
    webkit_web_view_set_cors_allowlist(native->view, list.data());
  }

  g_signal_connect(widget, "load-changed", G_CALLBACK(on_load_changed), native.get());
  g_signal_connect(widget, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(widget, "key-press-event", G_CALLBACK(name_back_tab_as_tab), nullptr);
  g_signal_connect(widget, "key-release-event", G_CALLBACK(name_back_tab_as_tab), nullptr);

  gtk_container_add(GTK_CONTAINER(window.native().window), widget);
  gtk_widget_show(widget);
  return std::unique_ptr<WebView>(new WebView(std::move(native)));
}

void WebView::load_html(const std::string& html) { webkit_web_view_load_html(native_->view, html.c_str(), nullptr); }

void WebView::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(native_->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, on_script_done, nullptr);
}

void WebView::run_script_swapping_controls(const std::string& script) {
  webkit_web_view_evaluate_javascript(native_->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, look_under_pointer_again, nullptr);
}

void WebView::run_script(const std::string& script,
                         std::function<void(std::expected<std::string, std::string>)> done) {
  auto* holder = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(native_->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, on_script_done, holder);
}

}  // namespace launcher::platform
