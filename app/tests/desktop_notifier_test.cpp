/*
 * Checks DesktopNotifier from outside in two settings: a session bus address that points at no
 * socket, and a private dbus-daemon with a Python notification service that prints every Notify
 * call it gets. Each case that builds a notifier does so inside returns_in_child, so a forked
 * child opens its own bus connection and the test process never holds one. Spawned wraps the
 * daemon and the service so that both end with SIGTERM when the test ends. Notifications are sent
 * from several threads at once, so the checks also cover concurrent show_notification calls on one
 * notifier.
 */
#include "platform/desktop_notifier.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ferrowin/testing/child_process.hpp"
#include "ferrowin/testing/files.hpp"
#include "ferrowin/testing/polling.hpp"

namespace ferrowin::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::read_text;

// Runs `body` in a child process, so that GLib's process-wide bus
// connection starts fresh for each case; true when it returned normally.
bool returns_in_child(const std::function<void()>& body) {
    // The lambda returns 0 once body has run, and 60s is passed as the child's time limit, so any
    // other result means body did not return normally.
    return test::run_in_child(
               [&] {
                   body();
                   return 0;
               },
               60s) == 0;
}

// A program the test started, ended with SIGTERM whatever way the test ends;
// its standard output and error go to one file.
class Spawned : public test::ChildProcess {
public:
    Spawned(std::vector<std::string> args, const fs::path& output)
        : ChildProcess({.argv = std::move(args),
                        .env = test::current_environment(),
                        .out = output,
                        .err = {},
                        .stop_signal = SIGTERM}) {}
};

TEST(DesktopNotifier, WithoutASessionBusEveryCallReturnsQuietly) {
    EXPECT_TRUE(returns_in_child([] {
        // The address names a socket path that does not exist, so every connection attempt fails;
        // the case passes as long as the child returns instead of crashing or hanging.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ferrowin-test-bus", 1);
        DesktopNotifier notifier;
        std::vector<std::thread> workers;
        // Eight threads with five calls each make forty calls racing on one notifier, and the body
        // holds the byte \xff, which is not valid UTF-8, so such text must not break a call
        // either.
        for (int i = 0; i < 8; ++i) {
            workers.emplace_back([&notifier] {
                for (int n = 0; n < 5; ++n) notifier.show_notification("Ondravel 处理失败", "bad\xff text");
            });
        }
        for (auto& worker : workers) worker.join();
    }));
}

// A stand-in notification service on a private session bus: it answers like
// a desktop's and prints the summary and body of every Notify call.
constexpr const char* kFakeService = R"(
import sys
from gi.repository import Gio, GLib
XML = """<node><interface name='org.freedesktop.Notifications'>
<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>
<arg type='s' direction='out'/><arg type='s' direction='out'/></method>
<method name='GetCapabilities'><arg type='as' direction='out'/></method>
<method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/><arg type='s'/>
<arg type='as'/><arg type='a{sv}'/><arg type='i'/><arg type='u' direction='out'/></method>
</interface></node>"""
def call(conn, sender, path, iface, method, params, invocation):
    if method == 'GetServerInformation':
        invocation.return_value(GLib.Variant('(ssss)', ('fake', 'test', '1', '1.2')))
    elif method == 'GetCapabilities':
        invocation.return_value(GLib.Variant('(as)', (['body'],)))
    else:
        print('NOTIFY|%s|%s' % (params[3], params[4]), flush=True)
        invocation.return_value(GLib.Variant('(u)', (1,)))
def acquired(conn, name):
    print('READY', flush=True)
bus = Gio.DBusConnection.new_for_address_sync(sys.argv[1],
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
bus.register_object('/org/freedesktop/Notifications', Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call, None, None)
Gio.bus_own_name_on_connection(bus, 'org.freedesktop.Notifications', 0, acquired, None)
GLib.MainLoop().run()
)";

TEST(DesktopNotifier, AsksTheSessionServiceToShowTitleAndBody) {
    // The service is written in Python with GObject introspection; without that module the case is
    // skipped rather than failed.
    if (system("/usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-gi is needed for the stand-in notification service";
    }
    const test::TempDir temp("desktop_notifier_test");
    const fs::path& dir = temp.path();
    const fs::path socket = dir / "bus";
    // The config starts a session-type bus listening on a socket in the temporary folder and lets
    // any client send anywhere and own any name, so the Python service can claim
    // org.freedesktop.Notifications.
    std::ofstream(dir / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                                       "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                       "<busconfig><type>session</type><listen>unix:path="
                                    << socket.string()
                                    << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                                       "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                       "</policy></busconfig>\n";
    test::write_text(dir / "service.py", kFakeService);
    const std::string address = "unix:path=" + socket.string();

    const Spawned bus({"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()}, dir / "bus.out");
    ASSERT_TRUE(bus.started());
    // The service connects to the socket as soon as it starts, so the test waits for the socket
    // file to exist before launching it.
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
    const Spawned service({"/usr/bin/python3", (dir / "service.py").string(), address}, dir / "service.out");
    ASSERT_TRUE(service.started());
    // READY is printed only once the name is acquired; a notification sent before that would find
    // no owner of the name.
    ASSERT_TRUE(eventually([&] { return read_text(dir / "service.out").find("READY") != std::string::npos; }));

    const std::string body = "/w/a.jpg → /o/a.webp（节省 175 KB）";
    // The address is set inside the child before the notifier is built, so only that child's
    // connection goes to the private bus.
    EXPECT_TRUE(returns_in_child([&] {
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        DesktopNotifier notifier;
        std::vector<std::thread> workers;
        for (int i = 0; i < 4; ++i) {
            workers.emplace_back(
                [&notifier, &body, i] { notifier.show_notification("Ondravel 处理完成", body + std::to_string(i)); });
        }
        for (auto& worker : workers) worker.join();
    }));
    // Threads deliver in no fixed order, so each expected line is searched for anywhere in the
    // service output, e.g. for i = 2 the line is "NOTIFY|" plus the title, a bar and the body
    // ending in "2".
    for (int i = 0; i < 4; ++i) {
        const std::string line = "NOTIFY|Ondravel 处理完成|" + body + std::to_string(i) + "\n";
        EXPECT_TRUE(eventually([&] { return read_text(dir / "service.out").find(line) != std::string::npos; }))
            << read_text(dir / "service.out");
    }
}

}  // namespace
}  // namespace ferrowin::app
