"""Stand-ins on a private session bus for what a desktop provides the program: a
StatusNotifier watcher/host that reads the tray's icon and menu and clicks its items, and a
notification daemon that records what it is asked to show. Runs a GLib main loop on its own
thread."""
import threading
import time

from gi.repository import Gio, GLib

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

NOTIFY_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""


class DesktopBus:
    def __init__(self):
        self.items = []          # (bus name, object path) of registered tray items
        self.notifications = []  # (app name, summary, body)
        self.lock = threading.Lock()
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _run(self):
        self.context.push_thread_default()
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self._export(WATCHER_XML, "/StatusNotifierWatcher", self._watcher_call, self._watcher_prop)
        self._export(NOTIFY_XML, "/org/freedesktop/Notifications", self._notify_call, None)
        for name in ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"):
            self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "RequestName", GLib.Variant("(su)", (name, 4)), None, 0, -1, None)
        self.ready.set()
        self.loop.run()

    def _export(self, xml, path, call, prop):
        info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        self.bus.register_object(path, info, call, prop, None)

    def _watcher_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self.lock:
                self.items.append(item)
        invocation.return_value(None)

    def _watcher_prop(self, conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            with self.lock:
                return GLib.Variant("as", [n + p for n, p in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def _notify_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app, _, _, summary, body, _, _, _ = params.unpack()
            with self.lock:
                self.notifications.append((app, summary, body))
                n = len(self.notifications)
            invocation.return_value(GLib.Variant("(u)", (n,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "tests", "1", "1.2")))
        else:
            invocation.return_value(None)

    def tray(self):
        """The latest registered item's properties and its menu's labels, or None (a program
        started again registers anew)."""
        with self.lock:
            if not self.items:
                return None
            name, path = self.items[-1]
        conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        props = conn.call_sync(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                               GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)),
                               None, 0, 5000, None).unpack()[0]
        layout = _menu_layout(conn, name, props["Menu"])
        labels = []

        def walk(node):
            _, p, children = node
            if p.get("type") == "separator":
                labels.append("-")
            elif "label" in p:
                labels.append((p["label"], p.get("enabled", True)))
            for c in children:
                walk(c)
        walk(layout[1])
        return props, labels

    def click_tray(self, label):
        """Clicks the item `label` in the menu of the latest registered tray item."""
        with self.lock:
            name, path = self.items[-1]
        conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        menu = conn.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                              None, 0, 5000, None).unpack()[0]

        def find(node):
            item, props, children = node
            if props.get("label") == label:
                return item
            for c in children:
                found = find(c)
                if found is not None:
                    return found
            return None
        item = find(_menu_layout(conn, name, menu)[1])
        if item is None:
            raise AssertionError(f"no tray item {label!r}")
        conn.call_sync(name, menu, "com.canonical.dbusmenu", "Event",
                       GLib.Variant("(isvu)", (item, "clicked", GLib.Variant("s", ""), int(time.time()))),
                       None, 0, 5000, None)

    def stop(self):
        self.loop.quit()


def _menu_layout(conn, name, menu):
    return conn.call_sync(name, menu, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), None, 0, 5000, None).unpack()


def _names_owned():
    """Whether the session bus has a tray host and a notification daemon already."""
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    owned = []
    for name in ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"):
        owned.append(conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", GLib.Variant("(s)", (name,)), None, 0, -1, None).unpack()[0])
    return all(owned)


if __name__ == "__main__":
    # scripts/run on a machine without a desktop: the stand-ins serve the program's tray and
    # notifications, and what they are shown is printed (standard error) until a signal.
    import signal
    import sys
    if "--if-missing" in sys.argv and _names_owned():
        sys.exit(0)
    desktop = DesktopBus()
    seen = 0
    items = 0
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.5):
        with desktop.lock:
            fresh = desktop.notifications[seen:]
            seen = len(desktop.notifications)
            new_items = len(desktop.items) - items
            items = len(desktop.items)
        for _, summary, body in fresh:
            print(f"run: notification: {summary} \u2013 {body}", file=sys.stderr, flush=True)
        if new_items > 0:
            print("run: the tray icon registered with the stand-in tray host", file=sys.stderr, flush=True)
    desktop.stop()
