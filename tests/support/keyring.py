#!/usr/bin/python3
"""Locks or unlocks the test desktop's login keyring without a prompt.

usage: keyring.py lock|unlock
unlock uses the password in MC_TEST_KEYRING_PASSWORD.
"""
import os
import sys

import dbus

BUS = "org.freedesktop.secrets"
SERVICE = "/org/freedesktop/secrets"
COLLECTION = "/org/freedesktop/secrets/collection/login"


def main():
    bus = dbus.SessionBus()
    service = bus.get_object(BUS, SERVICE)
    if sys.argv[1:] == ["lock"]:
        dbus.Interface(service, "org.freedesktop.Secret.Service").Lock([dbus.ObjectPath(COLLECTION)])
    elif sys.argv[1:] == ["unlock"]:
        _, session = dbus.Interface(service, "org.freedesktop.Secret.Service").OpenSession(
            "plain", dbus.String("", variant_level=1))
        password = os.environ["MC_TEST_KEYRING_PASSWORD"].encode()
        secret = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(password), "text/plain"),
                             signature="oayays")
        dbus.Interface(service, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface") \
            .UnlockWithMasterPassword(dbus.ObjectPath(COLLECTION), secret)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
