'''dbusmock template: the freedesktop.org screen saver's inhibition interface.

Inhibit(application, reason) -> cookie and UnInhibit(cookie) on org.freedesktop.ScreenSaver
(object /org/freedesktop/ScreenSaver, also /ScreenSaver); ListInhibitors() on the mock
interface gives the held inhibitions as (cookie, application, reason) for the tests.
Start: python3 -m dbusmock --session --template testing/peers/dbus/screensaver.py
'''
import dbus

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.ScreenSaver'
MAIN_OBJ = '/org/freedesktop/ScreenSaver'
MAIN_IFACE = 'org.freedesktop.ScreenSaver'
SYSTEM_BUS = False


def load(mock, _parameters):
    mock.inhibitors = {}
    mock.next_cookie = 1
    mock.AddMethods(MAIN_IFACE, [
        ('GetActive', '', 'b', 'ret = False'),
        ('SimulateUserActivity', '', '', ''),
    ])


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='u')
def Inhibit(self, application, reason):
    cookie = self.next_cookie
    self.next_cookie += 1
    self.inhibitors[cookie] = (str(application), str(reason))
    return dbus.UInt32(cookie)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def UnInhibit(self, cookie):
    if int(cookie) not in self.inhibitors:
        raise dbus.exceptions.DBusException('no such inhibition', name='org.freedesktop.DBus.Error.InvalidArgs')
    del self.inhibitors[int(cookie)]


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(uss)')
def ListInhibitors(self):
    return [(dbus.UInt32(c), a, r) for c, (a, r) in sorted(self.inhibitors.items())]
