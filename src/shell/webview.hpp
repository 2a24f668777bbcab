#pragma once
// The main window and its web view: the front end served from the program's own scheme
// (quorvel://app/), the bridge to the core (script message handler "ipc" with reply), and
// the delivery of events to the page. Everything here runs on the GTK main thread unless a
// comment says otherwise.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/commands.hpp"
#include "app/core.hpp"

namespace quorvel::shell {

inline constexpr const char* kScheme = "quorvel";
inline constexpr const char* kPageUrl = "quorvel://app/index.html";
inline constexpr const char* kOrigin = "quorvel://app";
inline constexpr int kWindowWidth = 460;
inline constexpr int kWindowHeight = 650;
inline constexpr int kWindowMinHeight = 480;

// The page's content security policy for a build channel, sent with every page of the
// scheme: a release's page reaches no server on this machine.
std::string_view content_security_policy(std::string_view channel);

// Is this URL one of the program's own pages?
bool is_own_page(std::string_view uri);

class MainWindow {
 public:
  struct Options {
    bool automation = false;
  };
  struct Handlers {
    std::function<void()> close_requested;  // the close button, or window.close()
    std::function<void()> focused;
    std::function<void(std::string uri)> open_link;  // a navigation away from the program
    // An event that found no page to go to (none loaded, or the view let go).
    std::function<void(const std::string& name, const std::string& payload)> undelivered;
  };

  MainWindow(Options options, Handlers handlers);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  // The web view, or null while it is let go.
  WebKitWebView* view() const { return view_; }
  // The web context, kept across a let-go view only under automation (the driver's session
  // belongs to it); null while no view exists otherwise.
  WebKitWebContext* context() const;

  // From here on the page's invocations reach the commands.
  void attach(std::shared_ptr<CommandDispatcher> dispatcher);
  // Loads the program's page (`url` one of its own addresses), building the view first if it
  // was let go.
  void load(const std::string& url = kPageUrl);
  // Builds the view (empty) if it was let go.
  void prepare_view();

  void show();
  void hide();
  bool visible() const;

  // Ends the web view and its processes (the window stays, empty and hidden); answers the
  // address the page was at, to come back to. Nothing when no view exists.
  std::optional<std::string> release_view();
  bool has_view() const { return view_ != nullptr; }

  // Hands an event to the page; dropped while no page of the program is loaded.
  void deliver(const std::string& name, const std::string& payload_json);

  // A delivery for the EventSink, callable from any thread.
  std::shared_ptr<EventDelivery> delivery();

  struct State;  // shared with the signal handlers and the event delivery

 private:
  void build_view();

  std::shared_ptr<State> state_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace quorvel::shell
