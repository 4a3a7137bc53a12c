'''dbusmock template: the StatusNotifierWatcher of a desktop whose panel draws the programs' tray
icons and menus itself (Plasma, GNOME's AppIndicator extension, waybar and the like).

A program that finds it, with a host registered, exports its tray icon on the session bus
(org.kde.StatusNotifierItem, its menu as com.canonical.dbusmenu) instead of embedding an X window
in a tray: RegisterStatusNotifierItem(service) lists it in the property
RegisteredStatusNotifierItems. testing/peers/dbus/traymenu.py opens such a menu and clicks an item
as the panel does.
Start: python3 -m dbusmock --session --template testing/peers/dbus/statusnotifierwatcher.py
'''
import dbus

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def load(mock, _parameters):
    mock.AddProperties(MAIN_IFACE, {
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
        'IsStatusNotifierHostRegistered': dbus.Boolean(True),
        'ProtocolVersion': dbus.Int32(0),
    })


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='', sender_keyword='sender')
def RegisterStatusNotifierItem(self, service, sender=None):
    # A bus name, or an object path on the caller's own connection.
    item = f'{sender}{service}' if service.startswith('/') else str(service)
    items = [str(known) for known in self.Get(MAIN_IFACE, 'RegisteredStatusNotifierItems')]
    if item not in items:
        items.append(item)
    self.UpdateProperties(MAIN_IFACE, {'RegisteredStatusNotifierItems': dbus.Array(items, signature='s')})
    self.EmitSignal(MAIN_IFACE, 'StatusNotifierItemRegistered', 's', [item])


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def RegisterStatusNotifierHost(self, _service):
    pass
