// The GTK/WebKit shell of the desktop program: one window with the embedded
// page, the tray, single instance through the session bus. It only carries
// calls between the page, the tray and the command layer.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "commands/dispatcher.hpp"
#include "commands/engine_control.hpp"
#include "shell/app_context.hpp"
#include "shell/gobject_ref.hpp"
#include "shell/tray.hpp"
#include "shell/update_bridge.hpp"

namespace ferrowin::app::shell {

struct DesktopShell {
    explicit DesktopShell(AppContext built, std::filesystem::path config);

    AppContext context;
    std::filesystem::path config_path;  // fixed at start-up
    // Taken before any update is installed: the restart runs what is there now.
    Result<std::filesystem::path> program_file;
    commands::EngineState engine;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::unique_ptr<UpdateBridge> updates;
    GRef<GtkApplication> application;
    GtkWidget* window = nullptr;  // owned by GTK once shown
    WebKitWebView* view = nullptr;
    GRef<WebKitWebContext> web_context;
    std::unique_ptr<Tray> tray;
    int exit_status = 0;
};

// Runs the program; answers the process's exit status.
int run_desktop_shell(AppContext context);

// Builds the tray and its menu once the application is ready.
Status setup_app(DesktopShell& shell);
void show_main_window(DesktopShell& shell);
void on_second_instance(DesktopShell& shell);
// Stops the engine and leaves the main loop with exit status 0.
void quit_application(DesktopShell& shell);
// Stops the engine, lets running jobs finish and replaces the process with a
// fresh start of its program file. Returns only when that fails, with why.
Error restart_application(DesktopShell& shell);

// Answers a message of the page's shell interface that is not a command:
// {"shell": "checkUpdate" | "downloadAndInstall" | "downloadEvents" | "restart"}.
void answer_shell_message(DesktopShell& shell, const commands::Json& message, UpdateBridge::Reply reply);

// The window `main` showing the embedded page.
Status create_main_window(DesktopShell& shell);

}  // namespace ferrowin::app::shell
