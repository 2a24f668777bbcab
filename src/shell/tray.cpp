/*
 * Puts a status icon in the desktop's tray through AppIndicator and keeps it in step with the
 * tracker. create first needs a session bus, only warns when no StatusNotifierWatcher owns its
 * name yet, makes the indicator and then runs a first refresh. refresh turns a snapshot into a
 * TrayView and touches only the icon, title or menu that differ from the last view, holding Impl's
 * mutex throughout. Each new icon is tinted from the decoded base image (decode_png) and written
 * under a fresh file name, and the previous file is deleted. Menu items call back through a
 * pointer to Impl::on_menu.
 */
#include "shell/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkwayland.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <cstdio>
#include <mutex>

#include "diag/logger.hpp"
#include "shell/gobject.hpp"
#include "shell/main_thread.hpp"

namespace quorvel::shell {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::shell"};
constexpr diag::Logger kTrayLog{"quorvel_desktop_lib::shell::tray"};
constexpr const char* kTrayId = "quorvel-tray";

// Why there can be no tray: no session bus at all.
std::optional<std::string> session_bus_problem(GObjectPtr<GDBusConnection>& bus) {
  // An unset or empty address is reported straight away, so no bus connection is attempted.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return "no session bus";
  GError* raw = nullptr;
  // The connection goes into the caller's pointer, so create can reuse it for the host check.
  bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus) return std::string("no session bus: ") + (error ? error->message : "unknown");
  return std::nullopt;
}

// A panel that starts later still picks the icon up; until then nothing shows it.
bool has_tray_host(GDBusConnection* bus) {
  GError* raw = nullptr;
  // Asks the bus daemon whether the watcher's name has an owner, waiting at most 2000 ms; a failed
  // or timed-out call counts as no host.
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw);
  GErrorPtr error(raw);
  if (!answer) return false;
  gboolean owned = FALSE;
  g_variant_get(answer, "(b)", &owned);
  g_variant_unref(answer);
  return owned;
}

}  // namespace

std::expected<RgbaImage, std::string> decode_png(std::span<const unsigned char> png) {
  // The loader is told the type, so data in any other format fails to decode.
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return std::unexpected("no PNG loader");
  GError* raw = nullptr;
  // Close runs only after a successful write, and raw holds the error from whichever of the two
  // calls failed.
  if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw) ||
      !gdk_pixbuf_loader_close(loader.get(), &raw)) {
    GErrorPtr error(raw);
    return std::unexpected(error ? error->message : "not a PNG image");
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!decoded) return std::unexpected("not a PNG image");
  // add_alpha returns a four-channel copy whether the PNG had alpha or not, so the copy below can
  // assume 4 bytes per pixel; FALSE means no colour is turned transparent.
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf.get()));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf.get()));
  // Rows may be padded past width*4, so each row is copied on its own into a tightly packed
  // buffer.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf.get());
  image.pixels.resize(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t row = 0; row < image.height; ++row)
    std::copy_n(data + std::size_t(row) * stride, std::size_t{image.width} * 4,
                image.pixels.begin() + std::ptrdiff_t(std::size_t(row) * image.width * 4));
  return image;
}

struct Tray::Impl {
  std::mutex mutex;  // the tray state: held for a whole refresh
  AppIndicator* indicator = nullptr;
  std::filesystem::path icon_dir;
  // Without a base image, set_icon does nothing and the indicator keeps the icon it has.
  std::optional<RgbaImage> base;
  // Empty until the first refresh, which makes that refresh set the icon, title and menu.
  std::optional<TrayView> last;
  // Menu items keep a pointer to this member, so it must stay at this address while any menu
  // exists.
  MenuHandler on_menu;
  // Raised once for each icon written; it keeps every file name different within one process.
  unsigned icon_serial = 0;
  std::filesystem::path icon_file;  // the file the tray shows now

  std::expected<void, std::string> set_icon(std::uint8_t variant, const std::string& description);
  GtkWidget* build_menu(const std::vector<TrayMenuEntry>& entries);
};

namespace {
// Each menu item's own heap copy of the handler pointer and its id, freed by drop_item_data when
// the signal connection goes away.
struct MenuItemData {
  Tray::MenuHandler* handler;
  TrayItem id;
};
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<MenuItemData*>(data);
  (*item->handler)(item->id);
}
void drop_item_data(gpointer data, GClosure*) {
  delete static_cast<MenuItemData*>(data);
}
}  // namespace

// Tints the base image for the variant, writes it as a PNG under a new name in icon_dir and points
// the indicator at it. Any error is returned and leaves the previous icon in place.
std::expected<void, std::string> Tray::Impl::set_icon(std::uint8_t variant,
                                                      const std::string& description) {
  if (!base) return {};
  auto tinted = tint_icon(base->pixels, base->width, base->height, variant);
  // Hosts cache icons by name: every change gets a new file name.
  const std::string name = "tray-" + std::to_string(getpid()) + "-" +
                           std::to_string(++icon_serial) + "-v" + std::to_string(variant);
  const auto file = icon_dir / (name + ".png");
  const auto temp = icon_dir / (name + ".png.tmp");
  // The pixbuf wraps tinted's bytes without copying them and has no destroy notify, so tinted must
  // outlive it, which it does within this call.
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
      tinted.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(base->width),
      static_cast<int>(base->height), static_cast<int>(base->width * 4), nullptr, nullptr));
  GError* raw = nullptr;
  // The image is saved under .tmp and then renamed over the final name, so the final name only
  // ever refers to a finished file.
  if (!gdk_pixbuf_save(pixbuf.get(), temp.c_str(), "png", &raw, nullptr)) {
    GErrorPtr error(raw);
    std::filesystem::remove(temp);
    return std::unexpected(error ? error->message : "could not write the icon");
  }
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return std::unexpected("could not write the icon: " + ec.message());
  }
  // The indicator looks the icon up by name, without ".png", in the theme path set here.
  app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
  app_indicator_set_icon_full(indicator, name.c_str(), description.c_str());
  // The old file is removed only after the indicator names the new one; a failed removal is
  // ignored.
  if (!icon_file.empty()) std::filesystem::remove(icon_file, ec);
  icon_file = file;
  return {};
}

GtkWidget* Tray::Impl::build_menu(const std::vector<TrayMenuEntry>& entries) {
  // Builds a new menu on every call; separators get no handler, and disabled items keep theirs but
  // cannot be chosen.
  GtkWidget* built = gtk_menu_new();
  for (const auto& entry : entries) {
    GtkWidget* item;
    if (entry.separator) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(entry.label.c_str());
      gtk_widget_set_sensitive(item, entry.enabled);
      g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                            new MenuItemData{&on_menu, entry.id}, drop_item_data, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(built), item);
  }
  gtk_widget_show_all(built);
  return built;
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Deletes the last icon written and drops the indicator's reference.
Tray::~Tray() {
  std::error_code ec;
  if (!impl_->icon_file.empty()) std::filesystem::remove(impl_->icon_file, ec);
  if (impl_->indicator) g_object_unref(impl_->indicator);
}

std::unique_ptr<Tray> Tray::create(const TrackerSnapshot& snapshot, std::filesystem::path icon_dir,
                                   std::optional<RgbaImage> base, MenuHandler on_menu) {
  GObjectPtr<GDBusConnection> bus;
  if (auto problem = session_bus_problem(bus)) {
    kLog.warn("tray not created", {{"error", *problem}});
    return nullptr;
  }
  // A missing host is only logged: the indicator is still made, because a panel that starts later
  // picks it up.
  if (!has_tray_host(bus.get()))
    kTrayLog.warn("no tray host yet: the icon shows once a panel starts");
  auto impl = std::make_unique<Impl>();
  impl->icon_dir = std::move(icon_dir);
  impl->base = std::move(base);
  impl->on_menu = std::move(on_menu);
  // The icon name is left empty here; the first refresh below supplies the real icon.
  impl->indicator = app_indicator_new_with_path(
      kTrayId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, impl->icon_dir.c_str());
  if (!impl->indicator) {
    kLog.warn("tray not created", {{"error", "no status notifier item"}});
    return nullptr;
  }
  // Without a StatusNotifierItem host the library falls back to an XEmbed status icon,
  // which exists only on X11: on Wayland the icon waits for a host instead.
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()))
    APP_INDICATOR_GET_CLASS(impl->indicator)->fallback = nullptr;
  // The icon is shown only once the indicator is ACTIVE.
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  std::unique_ptr<Tray> tray(new Tray(std::move(impl)));
  // No today_minutes here, so the first tooltip has no time of day; the empty last view makes this
  // call set everything.
  tray->refresh(snapshot);
  return tray;
}

void Tray::refresh(const TrackerSnapshot& snapshot, std::optional<std::uint64_t> today_minutes) {
  assert_main_thread();
  std::lock_guard lock(impl_->mutex);
  TrayView view = tray_view(snapshot, today_minutes);
  const auto& last = impl_->last;
  // A tooltip change alone does not rewrite the icon file; only a different variant does.
  if (!last || last->icon_variant != view.icon_variant) {
    if (auto done = impl_->set_icon(view.icon_variant, view.tooltip); !done)
      kTrayLog.warn("tray: icon not updated", {{"error", done.error()}});
  }
  if (!last || last->tooltip != view.tooltip) {
    // The StatusNotifier title is what hosts show on hover.
    app_indicator_set_title(impl_->indicator, view.tooltip.c_str());
  }
  if (!last || last->menu != view.menu) {
    // A new menu replaces the old one whenever any entry differs; separators compare equal
    // whatever their other fields hold.
    app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->build_menu(view.menu)));
  }
  impl_->last = std::move(view);
}

}  // namespace quorvel::shell
