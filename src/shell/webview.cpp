#include "shell/webview.hpp"

#include <atomic>
#include <utility>

#include "build_info.hpp"
#include "diag/logger.hpp"
#include "shell/assets.hpp"
#include "shell/gobject.hpp"
#include "shell/main_thread.hpp"
#include "shell/security_policy.hpp"
#include "shell/web_settings.hpp"

namespace quorvel::shell {

// The page may talk to itself, to the shell's channel and to the organisation's web app; a
// development build's page also to a development server on this machine. The front end's own
// build writes the same policy into the page, from the same source.
std::string_view content_security_policy(std::string_view channel) {
  return channel == "beta" || channel == "staging" ? kDevelopmentSecurityPolicy
                                                   : kReleaseSecurityPolicy;
}

namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::shell"};
constexpr diag::Logger kWebLog{"quorvel_desktop_lib::shell::webview"};

// The core's handler lives in a script world of the shell's own, where only the relay below
// can reach it; no frame of the page has it.
constexpr const char* kBridgeWorld = "quorvel-bridge";

// The relay, put by the shell into the top frame of the program's own page (and nowhere else):
// it takes {id, message: {cmd, args}} as JSON text from the page's "quorvel-invoke" events,
// hands the message to the core and answers {id, value} or {id, error} as a "quorvel-answer"
// event. Only text crosses between the page's world and this one.
constexpr const char* kRelayScript = R"js((() => {
  if (window !== window.top || !location.href.startsWith('quorvel://app/')) return;
  const ipc = window.webkit.messageHandlers.ipc;
  const answer = (detail) =>
    document.dispatchEvent(new CustomEvent('quorvel-answer', { detail: JSON.stringify(detail) }));
  document.addEventListener('quorvel-bridge-probe', () =>
    document.dispatchEvent(new CustomEvent('quorvel-bridge-present')));
  document.addEventListener('quorvel-invoke', (event) => {
    if (typeof event.detail !== 'string') return;
    let request;
    try {
      request = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    if (request === null || typeof request !== 'object') return;
    const id = request.id;
    ipc.postMessage(request.message).then(
      (value) => answer({ id, value: value === undefined ? null : value }),
      (error) => answer({ id, error: String(error && error.message !== undefined ? error.message : error) }));
  });
})();)js";

// Calls the page's event hook with the name and the payload as values: no text from the
// event is ever part of the script.
constexpr const char* kEmitScript =
    "const q = window.__quorvel;\n"
    "if (q && typeof q.emit === 'function') q.emit(name, JSON.parse(payload));";

// The policy of this build's channel, made once.
const char* page_policy() {
  static const std::string policy(content_security_policy(build::kChannel));
  return policy.c_str();
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = nullptr;
  if (uri && g_str_has_prefix(uri, "quorvel://app/") && path) asset = find_asset(path);

  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  GInputStream* stream;
  gint64 length;
  int status;
  if (asset) {
    // With our own headers WebKit ignores set_content_type(): the type goes in here
    soup_message_headers_append(headers, "Content-Type", std::string(asset->content_type).c_str());
    if (asset->content_type.starts_with("text/html"))
      soup_message_headers_append(headers, "Content-Security-Policy", page_policy());
    stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                 static_cast<gssize>(asset->bytes.size()), nullptr);
    length = static_cast<gint64>(asset->bytes.size());
    status = 200;
  } else {
    static constexpr char kNotFound[] = "not found";
    soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
    stream = g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
    length = sizeof kNotFound - 1;
    status = 404;
  }
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream, length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

bool is_own_page(std::string_view uri) {
  return uri.starts_with("quorvel://app/");
}

struct MainWindow::State {
  Options options;
  Handlers handlers;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;  // owned (one reference)
  std::shared_ptr<CommandDispatcher> dispatcher;
  bool page_ready = false;  // a page of the program is committed in the view

  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, CommandAnswer answer);
};

namespace {

// Keeps the reply and the message's script context across the trip to a worker.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

}  // namespace

void MainWindow::State::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only the program's own page speaks to the core.
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !is_own_page(uri) || !page_ready) {
    kWebLog.warn("invocation from a foreign page refused");
    webkit_script_message_reply_return_error_message(
        reply, "invocations are only accepted from the program's page");
    return;
  }
  if (!dispatcher) {
    webkit_script_message_reply_return_error_message(reply, "the core is not ready");
    return;
  }
  GCharPtr text(jsc_value_to_json(value, 0));
  // Bounded as the headless bridge's lines: a value nested past the bound is never built,
  // and the arguments are moved, not copied (copying recurses).
  auto parsed = json::parse_bounded(text ? text.get() : "", json::kMaxNesting + 1);
  if (!parsed) {
    const std::string error = parsed.error().kind == json::ParseError::Kind::NotJson
                                  ? std::string("the invocation is not {cmd, args}")
                                  : parsed.error().text();
    webkit_script_message_reply_return_error_message(reply, error.c_str());
    return;
  }
  auto& message = *parsed;
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "the invocation is not {cmd, args}");
    return;
  }
  json::Json args = json::Json::object();
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) args = std::move(*it);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  dispatcher->invoke(
      message["cmd"].get<std::string>(), std::move(args), [pending](CommandAnswer answer) {
        // on a worker: the answer is built and sent on the main thread
        post_to_main([pending, answer = std::move(answer)]() mutable {
          if (std::holds_alternative<OrderedJson>(answer)) {
            const std::string json = std::get<OrderedJson>(answer).dump(
                -1, ' ', false, OrderedJson::error_handler_t::replace);
            GObjectPtr<JSCValue> result(jsc_value_new_from_json(pending->context, json.c_str()));
            if (result)
              webkit_script_message_reply_return_value(pending->reply, result.get());
            else
              webkit_script_message_reply_return_error_message(pending->reply,
                                                               "the answer could not be read");
          } else if (auto* err = std::get_if<BridgeError>(&answer)) {
            const std::string json = err->to_json().dump();
            webkit_script_message_reply_return_error_message(pending->reply, json.c_str());
          } else {
            webkit_script_message_reply_return_error_message(
                pending->reply, std::get<Refusal>(answer).text.c_str());
          }
        });
      });
}

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<MainWindow::State*>(data)->on_message(value, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's default
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_own_page(target) || (state->options.automation && target == "about:blank"))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The view never leaves the program; a link the user followed goes to the browser
  // through open_external's checks.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action) && state->handlers.open_link)
    state->handlers.open_link(std::string(target));
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  if (event == WEBKIT_LOAD_STARTED) state->page_ready = false;
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    state->page_ready = uri && is_own_page(uri);
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
  kWebLog.warn("the page did not load", {{"error", error ? error->message : "unknown"}});
  return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  state->page_ready = false;
  kWebLog.warn("the web view's process ended; reloading",
               {{"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit"}});
  webkit_web_view_load_uri(view, kPageUrl);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  if (state->handlers.close_requested) state->handlers.close_requested();
  return TRUE;  // the window is never destroyed while the program runs
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  if (state->handlers.close_requested) state->handlers.close_requested();
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  if (state->handlers.focused) state->handlers.focused();
  return FALSE;
}

// No reload / back / inspect menu; text fields and selections keep copy and paste.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  if (state->options.automation) return FALSE;
  return webkit_hit_test_result_context_is_editable(hit) ||
                 webkit_hit_test_result_context_is_selection(hit)
             ? FALSE
             : TRUE;
}

void on_emitted(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> name(static_cast<std::string*>(data));
  GError* raw = nullptr;
  GObjectPtr<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw));
  GErrorPtr error(raw);
  if (error) kLog.warn("event not delivered", {{"event", *name}, {"error", error->message}});
}

class WebViewDelivery final : public EventDelivery {
 public:
  explicit WebViewDelivery(std::weak_ptr<MainWindow::State> state, MainWindow* window)
      : state_(std::move(state)), window_(window) {}
  std::optional<std::string> deliver(std::string_view name, const std::string& payload) override {
    if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr))
      return "the payload is not UTF-8";
    post_to_main([state = state_, window = window_, name = std::string(name), payload]() {
      if (state.lock()) window->deliver(name, payload);
    });
    return std::nullopt;
  }

 private:
  std::weak_ptr<MainWindow::State> state_;
  MainWindow* window_;
};

}  // namespace

MainWindow::MainWindow(Options options, Handlers handlers) : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->handlers = std::move(handlers);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, "Quorvel");
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  GdkGeometry geometry{};
  geometry.min_width = kWindowWidth;
  geometry.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), state_.get());
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), state_.get());
  keep_caret_steady();
  build_view();
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void MainWindow::build_view() {
  auto& options = state_->options;
  // Nothing of the page is kept on disk: its state lives in the core.
  if (!state_->context) {
    state_->context = webkit_web_context_new_ephemeral();
    WebKitWebContext* context = state_->context;
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (options.automation) webkit_web_context_set_automation_allowed(context, TRUE);
  }

  // The bridge answers the top frame of the program's page only: the handler is registered in
  // the shell's own world, whose one script (the relay) is put into that frame alone. A child
  // frame, even one of the same origin, has no handler to post to.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::ipc",
                   G_CALLBACK(on_script_message), state_.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc",
                                                                         kBridgeWorld);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(relay);

  WebKitSettings* settings = new_lean_web_settings();
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, options.automation);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state_->context,
                                       "user-content-manager", content, "settings", settings,
                                       "is-controlled-by-automation",
                                       options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  state_->view = view_;
  state_->page_ready = false;

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), state_.get());
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), state_.get());
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), state_.get());
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   state_.get());
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), state_.get());
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), state_.get());
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
}

std::optional<std::string> MainWindow::release_view() {
  assert_main_thread();
  if (!view_) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(view_);
  std::optional<std::string> at;
  if (uri && is_own_page(uri)) at = uri;
  state_->page_ready = false;
  state_->view = nullptr;
  WebKitWebView* view = std::exchange(view_, nullptr);
  g_signal_handlers_disconnect_by_data(view, state_.get());
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view),
                                       state_.get());
  // the window holds the view's only reference: this ends it, and its web process with it
  gtk_widget_destroy(GTK_WIDGET(view));
  // without a context left the network process ends too; a driver's session needs it kept
  if (!state_->options.automation && state_->context) {
    g_object_unref(state_->context);
    state_->context = nullptr;
  }
  return at;
}

WebKitWebContext* MainWindow::context() const {
  return state_->context;
}

MainWindow::~MainWindow() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (state_->context) g_object_unref(state_->context);
  state_->context = nullptr;
  state_->view = nullptr;
}

void MainWindow::attach(std::shared_ptr<CommandDispatcher> dispatcher) {
  assert_main_thread();
  state_->dispatcher = std::move(dispatcher);
}

void MainWindow::prepare_view() {
  assert_main_thread();
  if (!view_) build_view();
}

void MainWindow::load(const std::string& url) {
  assert_main_thread();
  if (!view_) build_view();
  webkit_web_view_load_uri(view_, is_own_page(url) ? url.c_str() : kPageUrl);
}

void MainWindow::show() {
  assert_main_thread();
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void MainWindow::hide() {
  assert_main_thread();
  gtk_widget_hide(GTK_WIDGET(window_));
}

bool MainWindow::visible() const {
  return gtk_widget_get_visible(GTK_WIDGET(window_));
}

void MainWindow::deliver(const std::string& name, const std::string& payload) {
  assert_main_thread();
  if (!view_ || !state_->page_ready) {
    // no page: the event is lost, as events are, but the shell may act on it
    if (state_->handlers.undelivered) state_->handlers.undelivered(name, payload);
    return;
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  webkit_web_view_call_async_javascript_function(view_, kEmitScript, -1,
                                                 g_variant_builder_end(&builder), nullptr, nullptr,
                                                 nullptr, on_emitted, new std::string(name));
}

std::shared_ptr<EventDelivery> MainWindow::delivery() {
  return std::make_shared<WebViewDelivery>(state_, this);
}

}  // namespace quorvel::shell
