#pragma once

// Where this process's D-Bus clients find the session bus, decided once at
// start while the process is still small.
//
// Without DBUS_SESSION_BUS_ADDRESS, libdbus (Qt's D-Bus and its accessibility
// bridge) and GLib (libsecret, under the key store) each look for a bus by
// forking the whole process to run dbus-launch, and GLib does it again on
// every attempt that finds none. A fork of a process that holds a large
// library copies its page tables and leaves every page it writes afterwards to
// be copied first: seconds, on some machines, in the middle of the library
// window's first showing.
namespace SessionBus {

// The value DBUS_SESSION_BUS_ADDRESS is given when no bus can be found: an
// address both libraries refuse at once, without looking any further.
inline constexpr char noBusAddress[] = "disabled:";

// Leaves a set DBUS_SESSION_BUS_ADDRESS alone. Otherwise names the bus of
// the user's runtime folder when there is one, else makes the one search for
// a bus that the libraries would make (dbus-launch, which finds the bus an X
// session registered) and names what it finds, or sets noBusAddress.
//
// It changes the environment, so it runs first in main: before the
// application object exists (its construction already uses the session bus:
// the accessibility bridge) and before any thread that could read the
// environment meanwhile. It uses no Qt D-Bus (which would start such a
// thread) and needs no application object.
void settle();

} // namespace SessionBus
