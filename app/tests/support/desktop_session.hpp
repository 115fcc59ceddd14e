// A desktop of its own for one test: a private session bus, an Xvfb display
// on a free number, a window manager, and the X and D-Bus tools run against
// them. Every wait is bounded by a deadline.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ferrowin/testing/child_process.hpp"
#include "ferrowin/testing/files.hpp"
#include "ferrowin/testing/polling.hpp"
#include "ferrowin/testing/text.hpp"

namespace ferrowin::test {

struct ToolRun {
    std::optional<int> status;
    std::string out;
};

// Answers the StatusNotifierWatcher's registration and prints each item's
// service, as a desktop's panel would.
inline constexpr const char* kStandInWatcher = R"(
import sys
from gi.repository import Gio, GLib
XML = """<node><interface name='org.kde.StatusNotifierWatcher'>
<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
<property name='ProtocolVersion' type='i' access='read'/>
</interface></node>"""
def call(conn, sender, path, iface, method, params, invocation):
    print('ITEM|' + params.unpack()[0], flush=True)
    invocation.return_value(None)
def prop(conn, sender, path, iface, name):
    return GLib.Variant('b', True) if name == 'IsStatusNotifierHostRegistered' else GLib.Variant('i', 0)
bus = Gio.DBusConnection.new_for_address_sync(sys.argv[1],
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
bus.register_object('/StatusNotifierWatcher', Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call, prop, None)
Gio.bus_own_name_on_connection(bus, 'org.kde.StatusNotifierWatcher', 0, lambda *a: print('READY', flush=True), None)
GLib.MainLoop().run()
)";

struct DesktopOptions {
    bool window_manager = true;
    bool tray_watcher = false;
};

class DesktopSession {
public:
    explicit DesktopSession(DesktopOptions options = {}) {
        start_bus();
        start_display();
        if (options.window_manager) start_window_manager();
        if (options.tray_watcher) start_tray_watcher();
    }

    const fs::path& dir() const { return temp_.path(); }
    const std::string& display() const { return display_; }
    const std::string& bus_address() const { return bus_address_; }
    // The service name of the tray item that registered with the watcher.
    std::optional<std::string> tray_item() const {
        if (!watcher_) return std::nullopt;
        for (const std::string& line : lines_of(watcher_->out())) {
            if (line.starts_with("ITEM|")) return line.substr(5);
        }
        return std::nullopt;
    }

    // This process's environment without a desktop of its own, plus this one's.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> env = current_environment();
        std::erase_if(env, [](const std::string& entry) {
            return entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
                   entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") || entry.starts_with("FERRO_WIN_") ||
                   entry.starts_with("ONDRAVEL_");
        });
        env.push_back("DISPLAY=" + display_);
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
        // No accessibility bus: one process less to start for every program.
        env.push_back("NO_AT_BRIDGE=1");
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    std::unique_ptr<ChildProcess> spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env = {},
                                        int stop_signal = SIGTERM) {
        SpawnOptions options;
        options.argv = std::move(argv);
        options.env = environment(extra_env);
        options.out = dir() / ("out-" + std::to_string(counter_++));
        options.stop_signal = stop_signal;
        return std::make_unique<ChildProcess>(std::move(options));
    }

    // Runs a tool to its end (at most 20 s) and answers what it printed.
    ToolRun run(std::vector<std::string> argv) {
        auto child = spawn(std::move(argv), {}, SIGKILL);
        const std::optional<int> status = child->wait_for_exit(20s);
        return {status, child->out()};
    }

    // The visible top-level windows titled exactly `title`.
    std::vector<std::string> visible_windows(const std::string& title) {
        const ToolRun found = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
        return lines_of(found.out);
    }

    // The inner size of a window, from xwininfo.
    std::optional<std::pair<int, int>> window_size(const std::string& id) {
        const ToolRun info = run({"xwininfo", "-id", id});
        int width = -1;
        int height = -1;
        for (const std::string& line : lines_of(info.out)) {
            if (auto at = line.find("Width: "); at != std::string::npos) width = std::stoi(line.substr(at + 7));
            if (auto at = line.find("Height: "); at != std::string::npos) height = std::stoi(line.substr(at + 8));
        }
        if (width < 0 || height < 0) return std::nullopt;
        return std::pair{width, height};
    }

    // A gdbus call on the private bus; its printed answer.
    ToolRun bus_call(const std::string& destination, const std::string& path, const std::string& method,
                     std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {"gdbus",         "call", "--session", "--dest", destination,
                                         "--object-path", path,   "--method",  method};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(std::move(argv));
    }

    // Activates (or, with "org.gtk.Actions.Describe", describes) one of the
    // application's exported actions.
    ToolRun application_action(const std::string& application_id, const std::string& name,
                               const std::string& method = "org.gtk.Actions.Activate") {
        std::string path = "/" + application_id;
        std::replace(path.begin(), path.end(), '.', '/');
        std::vector<std::string> args = {name};
        if (method.ends_with("Activate")) args = {name, "[]", "{}"};
        return bus_call(application_id, path, method, args);
    }

    // Saves the whole screen as a PNG.
    void screenshot(const fs::path& file) { run({"import", "-window", "root", file.string()}); }

private:
    void start_bus() {
        const fs::path socket = dir() / "bus";
        bus_address_ = "unix:path=" + socket.string();
        bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--address=" + bus_address_}, {}, SIGTERM);
        if (!eventually([&] { return fs::exists(socket); })) ADD_FAILURE() << "no session bus: " << bus_->out();
    }

    // Tries display numbers until one is free: Xvfb takes the lock file
    // atomically, so a number another test holds makes it exit at once.
    void start_display() {
        std::mt19937 random(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::random_device{}()));
        for (int attempt = 0; attempt < 40; ++attempt) {
            const int number = 100 + static_cast<int>(random() % 800);
            const std::string display = ":" + std::to_string(number);
            const fs::path lock = "/tmp/.X" + std::to_string(number) + "-lock";
            if (fs::exists(lock)) continue;
            auto server = spawn({"Xvfb", display, "-screen", "0", "1600x1200x24", "-nolisten", "tcp"}, {}, SIGTERM);
            const bool up = eventually(
                [&] {
                    if (server->wait_for_exit(0ms)) return true;
                    const std::string holder = read_text(lock);
                    return holder.find(std::to_string(server->pid())) != std::string::npos &&
                           fs::exists("/tmp/.X11-unix/X" + std::to_string(number));
                },
                10s);
            if (up && !server->wait_for_exit(0ms)) {
                display_ = display;
                display_server_ = std::move(server);
                if (!eventually([&] { return run({"xdpyinfo"}).status == 0; }))
                    ADD_FAILURE() << "display not answering";
                return;
            }
        }
        ADD_FAILURE() << "no free display number";
    }

    void start_window_manager() {
        window_manager_ = spawn({"openbox"}, {}, SIGTERM);
        // openbox owns the selection of screen 0 once it manages windows.
        if (!eventually([&] { return run({"wmctrl", "-m"}).status == 0; })) ADD_FAILURE() << "no window manager";
    }

    void start_tray_watcher() {
        write_text(dir() / "watcher.py", kStandInWatcher);
        watcher_ = spawn({"/usr/bin/python3", (dir() / "watcher.py").string(), bus_address_}, {}, SIGTERM);
        if (!eventually([&] { return watcher_->out().find("READY") != std::string::npos; })) {
            ADD_FAILURE() << "no tray watcher: " << watcher_->out();
        }
    }

    TempDir temp_{"desktop-session"};
    int counter_ = 0;
    std::string display_;
    std::string bus_address_;
    // Declared in start order, so that they end in the reverse one.
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> display_server_;
    std::unique_ptr<ChildProcess> window_manager_;
    std::unique_ptr<ChildProcess> watcher_;
};

}  // namespace ferrowin::test
