'''dbusmock template: RealtimeKit, which gives a desktop session's threads real-time priority.

MakeThreadRealtime(thread, priority) on org.freedesktop.RealtimeKit1 (object
/org/freedesktop/RealtimeKit1) refuses, as the daemon does, a caller whose process lets a
real-time thread run longer than RTTimeUSecMax without blocking (its RLIMIT_RTTIME) or asks above
MaxRealtimePriority; otherwise it moves the thread to round-robin scheduling where this mock may
(it runs as root) and notes the grant either way. Granted() on the mock interface gives the grants
as (thread, priority) for the tests.
Start: python3 -m dbusmock --system --template testing/peers/dbus/rtkit.py
'''
import os

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.RealtimeKit1'
MAIN_OBJ = '/org/freedesktop/RealtimeKit1'
MAIN_IFACE = 'org.freedesktop.RealtimeKit1'
SYSTEM_BUS = True

MAX_PRIORITY = 20
RTTIME_USEC_MAX = 200000


def load(mock, _parameters):
    mock.granted = []
    mock.AddProperties(MAIN_IFACE, {
        'MaxRealtimePriority': dbus.Int32(MAX_PRIORITY),
        'MinNiceLevel': dbus.Int32(-15),
        'RTTimeUSecMax': dbus.Int64(RTTIME_USEC_MAX),
    })


def caller_rttime_limit(bus, sender):
    pid = bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus').GetConnectionUnixProcessID(
        sender, dbus_interface='org.freedesktop.DBus')
    with open(f'/proc/{int(pid)}/limits', encoding='ascii') as limits:
        for line in limits:
            if line.startswith('Max realtime timeout'):
                hard = line.split()[4]
                return None if hard == 'unlimited' else int(hard)
    return None


@dbus.service.method(MAIN_IFACE, in_signature='tu', out_signature='', sender_keyword='sender',
                     connection_keyword='connection')
def MakeThreadRealtime(self, thread, priority, sender=None, connection=None):
    limit = caller_rttime_limit(connection, sender)
    if limit is None or limit > RTTIME_USEC_MAX:
        raise dbus.exceptions.DBusException('Operation not permitted', name='org.freedesktop.DBus.Error.AccessDenied')
    if int(priority) > MAX_PRIORITY:
        raise dbus.exceptions.DBusException('Operation not permitted', name='org.freedesktop.DBus.Error.AccessDenied')
    try:
        os.sched_setscheduler(int(thread), os.SCHED_RR | os.SCHED_RESET_ON_FORK, os.sched_param(int(priority)))
    except PermissionError:
        pass
    self.granted.append((dbus.UInt64(thread), dbus.UInt32(priority)))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(tu)')
def Granted(self):
    return self.granted
