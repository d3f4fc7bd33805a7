// Debian's own xdg-desktop-portal on a private bus, started without any backend: it serves the portal object
// but not ScreenCast, so the conversation ends at create with the client's not-found description.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <filesystem>

#include "PrivatePipewire.h"
#include "SessionBus.h"
#include "capture/linux_screen/portal.h"

namespace tavrin::shell::capture::linux_screen {
namespace {

using screen_test::Child;
using screen_test::wait_until;

constexpr const char* kPortalProgram = "/usr/libexec/xdg-desktop-portal";

// A synchronous call on a connection of the test's own; the reply or nothing.
GVariant* call(GDBusConnection* connection, const char* destination, const char* path, const char* interface,
               const char* method, GVariant* parameters, const char* reply_type) {
  return g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters,
                                     G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
}

TEST(CamscreenDesktopPortal, APortalWithoutBackendsHasNoScreenCast) {
  ASSERT_TRUE(std::filesystem::exists(kPortalProgram)) << "xdg-desktop-portal is not installed (scripts/setup.sh)";
  session_test::SessionBus bus(session_test::SessionBus::Services::Own);
  char name[] = "/tmp/tavrin-portals-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const std::filesystem::path dir = name;
  // No backend descriptions: only the portals that need none are served.
  std::filesystem::create_directory(dir / "portals");
  setenv("XDG_DESKTOP_PORTAL_DIR", (dir / "portals").c_str(), 1);
  Child portal({kPortalProgram}, dir / "portal.log");
  unsetenv("XDG_DESKTOP_PORTAL_DIR");

  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  const bool owned = wait_until([&] {
    GVariant* reply = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", "org.freedesktop.portal.Desktop"), "(b)");
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    return has == TRUE;
  });
  ASSERT_TRUE(owned) << "xdg-desktop-portal did not take its name";

  // What the portal object offers, as the portal itself describes it.
  GVariant* described = call(connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
  ASSERT_NE(described, nullptr);
  const gchar* xml = nullptr;
  g_variant_get(described, "(&s)", &xml);
  const std::string interfaces = xml;
  g_variant_unref(described);
  EXPECT_NE(interfaces.find("org.freedesktop.portal.Trash"), std::string::npos) << "not the desktop portal";
  EXPECT_EQ(interfaces.find("org.freedesktop.portal.ScreenCast"), std::string::npos) << interfaces;

  ScreenPortal screen;
  auto created = screen.create();
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(),
            "the desktop portal refused the screen: A portal frontend implementing "
            "`org.freedesktop.portal.ScreenCast` was not found");
  EXPECT_FALSE(screen.holds_session());

  g_object_unref(connection);
  portal.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrin::shell::capture::linux_screen
