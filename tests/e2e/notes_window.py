"""Another application's window for the run to type and click in: a small GTK window
titled "Notes" with a text area. Prints "ready" once it is shown; ends on SIGTERM."""
import signal

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

window = Gtk.Window(title="Notes")
window.set_default_size(480, 320)
window.move(700, 80)
area = Gtk.TextView()
window.add(area)
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *_: print("ready", flush=True))
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, Gtk.main_quit)
window.show_all()
Gtk.main()
