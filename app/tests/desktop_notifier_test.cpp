#include "platform/desktop_notifier.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace ferrowin::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Runs `body` in a child process, so that GLib's process-wide bus
// connection starts fresh for each case; the child's exit status 0 means it
// returned normally.
bool returns_in_child(const std::function<void()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    const bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 60s);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A process the test started, ended with it whatever way the test ends.
class Spawned {
public:
    Spawned(const std::vector<std::string>& args, const fs::path& output) : pid_(spawn(args, output)) {}
    ~Spawned() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_;
};

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "desktop_notifier_test_XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(DesktopNotifier, WithoutASessionBusEveryCallReturnsQuietly) {
    EXPECT_TRUE(returns_in_child([] {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ferrowin-test-bus", 1);
        DesktopNotifier notifier;
        std::vector<std::thread> workers;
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
    if (system("/usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-gi is needed for the stand-in notification service";
    }
    const TempFolder temp;
    const fs::path& dir = temp.path();
    const fs::path socket = dir / "bus";
    std::ofstream(dir / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                                       "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                       "<busconfig><type>session</type><listen>unix:path="
                                    << socket.string()
                                    << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                                       "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                       "</policy></busconfig>\n";
    std::ofstream(dir / "service.py") << kFakeService;
    const std::string address = "unix:path=" + socket.string();

    const Spawned bus({"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()}, dir / "bus.out");
    ASSERT_TRUE(bus.started());
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
    const Spawned service({"/usr/bin/python3", (dir / "service.py").string(), address}, dir / "service.out");
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(eventually([&] { return read_file(dir / "service.out").find("READY") != std::string::npos; }));

    const std::string body = "/w/a.jpg → /o/a.webp（节省 175 KB）";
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
    for (int i = 0; i < 4; ++i) {
        const std::string line = "NOTIFY|Ondravel 处理完成|" + body + std::to_string(i) + "\n";
        EXPECT_TRUE(eventually([&] { return read_file(dir / "service.out").find(line) != std::string::npos; }))
            << read_file(dir / "service.out");
    }
}

}  // namespace
}  // namespace ferrowin::app
