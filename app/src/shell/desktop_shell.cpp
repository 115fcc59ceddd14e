/*
 * Runs the desktop side of the program on a GtkApplication: the tray menu and its actions, window
 * activation, quitting, restarting, and the update messages the page sends. run_desktop_shell
 * builds the DesktopShell, registers the open, pause and quit actions, and lets on_activate create
 * the window and tray on first activation or raise the window on later ones. Tray menu items do
 * not act themselves; they activate the matching named action, so a click and an action triggered
 * over the session bus take one path. Quit and restart both stop the engine and wait for its
 * running jobs.
 */
#include "shell/desktop_shell.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "ferrowin/core/engine.hpp"
#include "ferrowin/core/task_store.hpp"
#include "update/program_file.hpp"

namespace ferrowin::app::shell {
namespace {

constexpr const char* kPauseLabel = "暂停监控";
constexpr const char* kResumeLabel = "恢复监控";

// Also the state of the "pause" action, which is how the label can be read
// from the session bus.
TrayMenuState& tray_menu_state() {
    // One function-local instance is shared: setup_app stores the pause item in it and
    // set_tray_pause_label reads it back.
    static TrayMenuState state;
    return state;
}

void set_tray_pause_label(DesktopShell& shell, bool paused) {
    GtkWidget* item = tray_menu_state().item();
    // Before setup_app has stored the item, nothing is updated, and that includes the action's
    // state.
    if (item == nullptr) return;
    // The label names what a click will do next, so a paused engine shows the resume text.
    const char* label = paused ? kResumeLabel : kPauseLabel;
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), label);
    GAction* action = g_action_map_lookup_action(G_ACTION_MAP(shell.application.get()), "pause");
    if (action != nullptr) g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_string(label));
}

void on_left_click(DesktopShell& shell) {
    // The pause label is refreshed from the engine first, so it shows the engine's current state
    // whenever the window is opened.
    set_tray_pause_label(shell, shell.engine.is_paused());
    show_main_window(shell);
}

// The tray menu's items act through application actions, so that the
// session bus can trigger exactly what a click does.
void add_tray_actions(DesktopShell& shell) {
    GActionMap* map = G_ACTION_MAP(shell.application.get());
    // Each action gets &shell as its data, so shell must outlive the application. The map holds
    // its own reference, which is why the local one is dropped right after adding.
    auto add = [&](const char* name, GVariant* state, void (*activate)(GSimpleAction*, GVariant*, gpointer)) {
        GSimpleAction* action =
            state != nullptr ? g_simple_action_new_stateful(name, nullptr, state) : g_simple_action_new(name, nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(activate), &shell);
        g_action_map_add_action(map, G_ACTION(action));
        g_object_unref(action);
    };
    add(
        "open", nullptr,
        +[](GSimpleAction*, GVariant*, gpointer data) { on_left_click(*static_cast<DesktopShell*>(data)); });
    add(
        "pause", g_variant_new_string(kPauseLabel), +[](GSimpleAction*, GVariant*, gpointer data) {
            auto& shell = *static_cast<DesktopShell*>(data);
            // The result of toggle_paused is used as the paused flag that chooses the label.
            set_tray_pause_label(shell, shell.engine.toggle_paused());
        });
    add(
        "quit", nullptr,
        +[](GSimpleAction*, GVariant*, gpointer data) { quit_application(*static_cast<DesktopShell*>(data)); });
}

GtkWidget* menu_item(DesktopShell& shell, const char* label, const char* action) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    // The action name is a string literal stored as a raw pointer without a copy, so it stays
    // valid for the item's whole lifetime.
    g_object_set_data(G_OBJECT(item), "action", const_cast<char*>(action));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                         auto& shell = *static_cast<DesktopShell*>(data);
                         const auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "action"));
                         g_action_group_activate_action(G_ACTION_GROUP(shell.application.get()), name, nullptr);
                     }),
                     &shell);
    return item;
}

// At quit and restart the workers finish the file they are processing
// (output, archive, history row) before the process ends or is replaced.
void finish_engine_jobs_at_exit() { core::wait_for_running_jobs(); }

void on_activate(GtkApplication*, gpointer data) {
    auto& shell = *static_cast<DesktopShell*>(data);
    // On a later activation, as when another launch hands over to this instance, a window already
    // exists, so it is only raised.
    if (shell.window != nullptr) {
        on_second_instance(shell);
        return;
    }
    Status ready = create_main_window(shell);
    // Tray setup runs only after the window is created. Either failure prints the error and quits
    // with status 101, the same code main uses for a failed context.
    if (ready) ready = setup_app(shell);
    if (!ready) {
        fmt::print(stderr, "{:#}\n", ready.error());
        shell.exit_status = 101;
        g_application_quit(G_APPLICATION(shell.application.get()));
    }
}

// The answers of the asynchronous lane return to the main loop here.
void post_to_main_loop(commands::AsyncLane::Work work) {
    // The work moves to the heap because the idle source outlives this call. The destroy callback
    // deletes it after the callback returns G_SOURCE_REMOVE, so each piece of work runs once and
    // is freed once.
    auto* task = new commands::AsyncLane::Work(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<commands::AsyncLane::Work*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, +[](gpointer data) { delete static_cast<commands::AsyncLane::Work*>(data); });
}

}  // namespace

DesktopShell::DesktopShell(AppContext built, std::filesystem::path config)
    : context(std::move(built)), config_path(std::move(config)), program_file(update::running_program_path()) {
    // Both the dispatcher and updates get post_to_main_loop, so their answers run back on the GTK
    // main loop.
    dispatcher =
        std::make_unique<commands::Dispatcher>(commands::CommandContext{engine, config_path}, post_to_main_loop);
    updates = std::make_unique<UpdateBridge>(program_file, post_to_main_loop);
}

Status setup_app(DesktopShell& shell) {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* pause = menu_item(shell, kPauseLabel, "pause");
    // The pause item is created before this list so that its pointer can be stored for
    // relabelling.
    for (GtkWidget* item : {menu_item(shell, "打开面板", "open"), pause, menu_item(shell, "退出", "quit")}) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    tray_menu_state().store(pause);
    auto tray = create_tray(G_APPLICATION(shell.application.get()), shell.context.icon, shell.context.product_name,
                            menu, TrayActions{[&shell] { on_left_click(shell); }});
    if (!tray) return fail(std::move(tray.error()).context("无法创建托盘图标"));
    shell.tray = std::move(*tray);
    return {};
}

void show_main_window(DesktopShell& shell) {
    if (shell.window == nullptr) return;
    GtkWindow* window = GTK_WINDOW(shell.window);
    gtk_window_deiconify(window);
    gtk_widget_show(shell.window);
    gtk_window_present(window);
}

void on_second_instance(DesktopShell& shell) { show_main_window(shell); }

void quit_application(DesktopShell& shell) {
    shell.engine.stop_engine();
    finish_engine_jobs_at_exit();
    shell.exit_status = 0;
    g_application_quit(G_APPLICATION(shell.application.get()));
}

Error restart_application(DesktopShell& shell) {
    // Without a known program path there is nothing to restart, so that path's own error is
    // returned.
    if (!shell.program_file) return shell.program_file.error();
    Error failed = update::restart_program(
        [&shell] {
            shell.engine.stop_engine();
            finish_engine_jobs_at_exit();
            std::fflush(nullptr);
        },
        *shell.program_file);
    fmt::print(stderr, "{:#}\n", failed);
    return failed;
}

void answer_shell_message(DesktopShell& shell, const commands::Json& message, UpdateBridge::Reply reply) {
    const commands::Json& name = message["shell"];
    if (name == "checkUpdate") {
        shell.updates->check(std::move(reply));
    } else if (name == "downloadAndInstall") {
        shell.updates->start_download(std::move(reply));
    } else if (name == "downloadEvents" && message.contains("download") && message["download"].is_number_unsigned()) {
        shell.updates->next_events(message["download"].get<std::uint64_t>(), std::move(reply));
    } else if (name == "restart") {
        // The reply is always an error: whatever restart_application returns is sent as its full
        // text.
        reply(std::unexpected(restart_application(shell).full()));
    } else {
        reply(std::unexpected(std::string("无效的程序接口消息")));
    }
}

int run_desktop_shell(AppContext context) {
    DesktopShell shell(std::move(context), core::config_path_from_env());
    std::string id(shell.context.application_id);
    shell.application = GRef<GtkApplication>::adopt(gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    add_tray_actions(shell);
    g_signal_connect(shell.application.get(), "activate", G_CALLBACK(on_activate), &shell);
    // The loop also ends in the second launch, right after handing over to the first.
    char* argv[] = {const_cast<char*>("ondravel"), nullptr};
    const int status = g_application_run(G_APPLICATION(shell.application.get()), 1, argv);
    // A non-zero status from the loop itself takes precedence. Otherwise exit_status, set by
    // on_activate or quit_application, separates a failed start-up (101) from a normal quit (0).
    if (status != 0) return status;
    return shell.exit_status;
}

}  // namespace ferrowin::app::shell
