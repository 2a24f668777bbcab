#pragma once

// The web view's settings that decide its cost, shared by the window and the benchmark's floor
// window (bench/shell), so that the floor measures the same web view and nothing more.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quorvel::shell {

// What the product does not use costs memory in the web process: no GPU compositing, media,
// WebGL, Web Audio or page cache. A new reference: the caller unrefs it.
inline WebKitSettings* new_lean_web_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  return settings;
}

// Before the first web view: without GPU compositing the DMA-BUF renderer has nothing to
// do, and readying it costs the window's process about 5 MB, shown or hidden. Only set when
// the user has not chosen otherwise.
inline void skip_dmabuf_renderer() {
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

// A blinking caret repaints the page twice a second for as long as a field has the focus,
// and so does a caret told not to blink at all (WebKit then redraws it without pause); a
// blink too slow to ever happen keeps the caret drawn and the window still.
inline void keep_caret_steady() {
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", G_MAXINT, nullptr);
}

}  // namespace quorvel::shell
