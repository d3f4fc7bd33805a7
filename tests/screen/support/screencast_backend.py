#!/usr/bin/python3
# A scripted screen-cast back end for Debian's xdg-desktop-portal (see portals/tavrintest.portal): answers
# CreateSession and SelectSources, and Start as its first argument says: "answer" with one stream, the node
# its second argument names (42 without one); "hold" never, as a picker the user leaves open. Prints "ready"
# once it owns its name, "start" per Start and "close" per session the front end closes.
import sys
import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

IMPL = 'org.freedesktop.impl.portal.ScreenCast'
NAME = 'org.freedesktop.impl.portal.desktop.tavrintest'
mode = sys.argv[1] if len(sys.argv) > 1 else 'answer'
node = int(sys.argv[2]) if len(sys.argv) > 2 else 42


class Session(dbus.service.Object):
    @dbus.service.method('org.freedesktop.impl.portal.Session', in_signature='', out_signature='')
    def Close(self):
        print('close', flush=True)
        self.remove_from_connection()


class Backend(dbus.service.Object):
    @dbus.service.method(IMPL, in_signature='oosa{sv}', out_signature='ua{sv}')
    def CreateSession(self, handle, session, app_id, options):
        Session(bus, session)
        return (dbus.UInt32(0), dbus.Dictionary({'session_id': 'tavrin'}, signature='sv'))

    @dbus.service.method(IMPL, in_signature='oosa{sv}', out_signature='ua{sv}')
    def SelectSources(self, handle, session, app_id, options):
        return (dbus.UInt32(0), dbus.Dictionary({}, signature='sv'))

    @dbus.service.method(IMPL, in_signature='oossa{sv}', out_signature='ua{sv}', async_callbacks=('reply', 'error'))
    def Start(self, handle, session, app_id, parent, options, reply, error):
        print('start', flush=True)
        if mode == 'hold':
            held.append(reply)  # the picker stays open
            return
        stream = dbus.Struct((dbus.UInt32(node), dbus.Dictionary({}, signature='sv')), signature='ua{sv}')
        reply(dbus.UInt32(0), dbus.Dictionary({'streams': dbus.Array([stream], signature='(ua{sv})')}, signature='sv'))

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return {'AvailableSourceTypes': dbus.UInt32(3), 'AvailableCursorModes': dbus.UInt32(1),
                'version': dbus.UInt32(4)}


held = []
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
backend = Backend(bus, '/org/freedesktop/portal/desktop')
name = dbus.service.BusName(NAME, bus)
print('ready', flush=True)
GLib.MainLoop().run()
