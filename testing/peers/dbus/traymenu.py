#!/usr/bin/python3
'''Clicks an item of a program's tray menu as a desktop's panel does, over the session bus: the
menu of the last StatusNotifierItem registered with the watcher (statusnotifierwatcher.py) is
opened (AboutToShow) and its item of that label clicked once it is shown and enabled.

usage: traymenu.py LABEL [SECONDS]
Exits 0 once the item was clicked; 1, naming what it saw, when no such item came in time
(30 s by default).'''
import sys
import time

import dbus

PROPERTIES = 'org.freedesktop.DBus.Properties'
WATCHER = 'org.kde.StatusNotifierWatcher'


def items_of(node):
    '''(id, properties) of every item of a dbusmenu layout (id, properties, children).'''
    ident, properties, children = node
    yield int(ident), properties
    for child in children:
        yield from items_of(child)


def menu_of(bus):
    registered = bus.get_object(WATCHER, '/StatusNotifierWatcher').Get(
        WATCHER, 'RegisteredStatusNotifierItems', dbus_interface=PROPERTIES)
    if not registered:
        return None
    service, slash, path = str(registered[-1]).partition('/')
    item = bus.get_object(service, slash + path if slash else '/StatusNotifierItem')
    menu_path = item.Get('org.kde.StatusNotifierItem', 'Menu', dbus_interface=PROPERTIES)
    return dbus.Interface(bus.get_object(service, menu_path), 'com.canonical.dbusmenu')


def main():
    label = sys.argv[1]
    deadline = time.monotonic() + (float(sys.argv[2]) if len(sys.argv) > 2 else 30.0)
    bus = dbus.SessionBus()
    seen = []
    while time.monotonic() < deadline:
        try:
            menu = menu_of(bus)
            if menu is not None:
                menu.AboutToShow(0)
                _, root = menu.GetLayout(0, -1, ['label', 'enabled', 'visible'])
                seen = []
                for ident, properties in items_of(root):
                    text = str(properties.get('label', ''))
                    shown = bool(properties.get('visible', True)) and bool(properties.get('enabled', True))
                    seen.append(f'{text}{"" if shown else " (off)"}')
                    if text.replace('_', '') == label and shown:
                        menu.Event(ident, 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0))
                        return 0
        except dbus.exceptions.DBusException as error:
            seen = [str(error)]
        time.sleep(0.5)
    print(f'traymenu.py: no item "{label}" to click; the menu held {seen}', file=sys.stderr)
    return 1


if __name__ == '__main__':
    sys.exit(main())
