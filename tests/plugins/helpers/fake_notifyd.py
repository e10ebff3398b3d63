"""A stand-in desktop notification service on the session bus.

Usage: fake_notifyd.py RECORD_FILE

Owns org.freedesktop.Notifications and appends one JSON line per Notify call
to RECORD_FILE (image-data reduced to its width and height). Writes "ready"
to standard output once the name is owned.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Service(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, PATH)
        self.record = record
        self.next_id = 0

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake-notifyd", "velmar-tests", "1.0", "1.2")

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        plain_hints = {}
        for key, value in hints.items():
            if key in ("image-data", "image_data", "icon_data"):
                plain_hints[key] = {"width": int(value[0]), "height": int(value[1])}
            else:
                plain_hints[key] = str(value)
        with open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"app_name": str(app_name), "app_icon": str(app_icon),
                                "summary": str(summary), "body": str(body),
                                "hints": plain_hints}) + "\n")
        self.next_id += 1
        return self.next_id

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    service = Service(bus, sys.argv[1])
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
