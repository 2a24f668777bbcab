// The floor of the window program: a minimal WebKitGTK window showing the program's built
// front end (served from a folder on the program's own scheme) with the same web-view
// settings, and nothing else: no core, no tray, no bridge. The page finds no core and says so,
// which costs what the page costs. SIGUSR1 ends the web view (the hidden window's floor).
//
//   shell_floor <front end's dist folder>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/web_settings.hpp"

namespace {

std::filesystem::path g_root;
GtkWidget* g_window = nullptr;
GtkWidget* g_view = nullptr;
WebKitWebContext* g_context = nullptr;

const char* content_type(const std::filesystem::path& p) {
  const auto ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  const auto file = (g_root / path.substr(path.find_first_not_of('/'))).lexically_normal();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::istreambuf_iterator<char>(in), {});
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()),
      [](gpointer) {});  // freed with the process: the floor serves a few files once
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type(file));
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean end_view(gpointer) {
  if (g_view) gtk_widget_destroy(g_view);
  g_view = nullptr;
  if (g_context) g_object_unref(g_context);
  g_context = nullptr;
  gtk_widget_hide(g_window);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_root = argv[1];
  quorvel::shell::skip_dmabuf_renderer();
  gtk_init(&argc, &argv);
  quorvel::shell::keep_caret_steady();
  g_context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(g_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(g_context, "quorvel", serve, nullptr, nullptr);
  auto* security = webkit_web_context_get_security_manager(g_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quorvel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorvel");
  WebKitSettings* settings = quorvel::shell::new_lean_web_settings();
  g_view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_context, "settings", settings, nullptr));
  g_object_unref(settings);
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), "Quorvel floor");
  gtk_window_set_default_size(GTK_WINDOW(g_window), 460, 650);
  gtk_container_add(GTK_CONTAINER(g_window), g_view);
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGUSR1, end_view, nullptr);
  gtk_widget_show_all(g_window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(g_view), "quorvel://app/index.html");
  gtk_main();
  return 0;
}
