// The window `main`: the embedded page served from memory under its own
// scheme, the command bridge, and nothing reachable beyond the program itself.
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "shell/desktop_shell.hpp"

namespace ferrowin::app::shell {
namespace {

// The custom scheme the page is served under; it is registered with the web context and marked
// secure and CORS-enabled there.
constexpr const char* kScheme = "ondravel";
constexpr std::string_view kPageOrigin = "ondravel://app/";
constexpr const char* kBridgeName = "ondravel";
constexpr int kWidth = 920;
constexpr int kHeight = 660;
constexpr int kMinWidth = 720;
constexpr int kMinHeight = 480;
constexpr double kMemoryPollSeconds = 30;

// A null URI is refused, so a view with no loaded page counts as foreign.
bool is_own_page(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(kPageOrigin); }

// Answers each request for the custom scheme from the page map in the context, using the request's
// path, such as "/index.html", as the key. A URI outside the page origin is never looked up, and
// it ends, like a miss, in a not-found GIO error carrying the URI.
void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
    const auto& shell = *static_cast<DesktopShell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto found = is_own_page(uri)
                           ? shell.context.page.find(std::string_view(webkit_uri_scheme_request_get_path(request)))
                           : shell.context.page.end();
    if (found == shell.context.page.end()) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "未找到: %s", uri);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const std::string& content = found->second.content;
    // The bytes belong to the context, which outlives every request.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(content.data(), static_cast<gssize>(content.size()), nullptr);
    // The response takes the stream and its length; both local references are dropped once the
    // request is finished.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(content.size()));
    webkit_uri_scheme_response_set_content_type(response, std::string(found->second.content_type).c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// A reply the page waits for, answered once on the main thread.
struct PendingReply {
    // Holds its own references to the JS context and the WebKit reply, so an answer that arrives
    // later through a callback still has both.
    PendingReply(JSCContext* context, WebKitScriptMessageReply* message_reply)
        : js(GRef<JSCContext>::share(context)), reply(webkit_script_message_reply_ref(message_reply)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    GRef<JSCContext> js;
    WebKitScriptMessageReply* reply;
    ~PendingReply() { webkit_script_message_reply_unref(reply); }
    // A failed result becomes an error message in the page; a success is sent as its JSON text,
    // with invalid UTF-8 replaced instead of throwing, so the page receives a string it must
    // parse.
    void answer(const commands::CommandResult& result) const {
        if (!result) {
            webkit_script_message_reply_return_error_message(reply, result.error().c_str());
            return;
        }
        const std::string text = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_string(js.get(), text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

// Handles every message on the bridge channel: the view's current URI must be the program's own
// page, then shell messages go to answer_shell_message and commands to the dispatcher. Returning
// TRUE in every branch tells WebKit the reply is answered now or later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto& shell = *static_cast<DesktopShell*>(data);
    if (!is_own_page(webkit_web_view_get_uri(shell.view))) {
        webkit_script_message_reply_return_error_message(reply, "拒绝: 只有程序自己的页面可以调用命令");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    // Parsed without exceptions: bad or empty text yields a discarded value, which is not an
    // object and so ends in the invalid-message answer below.
    const commands::Json message = commands::Json::parse(text ? text : "", nullptr, false);
    g_free(text);
    // Shared so each callback keeps the reply alive until it answers; the last copy to go releases
    // the WebKit reply.
    auto pending = std::make_shared<PendingReply>(jsc_value_get_context(value), reply);
    if (message.is_object() && message.contains("shell")) {
        answer_shell_message(shell, message, [pending](commands::CommandResult result) { pending->answer(result); });
        return TRUE;
    }
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
        pending->answer(std::unexpected(std::string("无效的命令消息")));
        return TRUE;
    }
    // Missing args default to an empty object; args that are present are passed on as they are, of
    // any JSON type.
    const commands::Json args = message.contains("args") ? message["args"] : commands::Json::object();
    shell.dispatcher->dispatch_command(message["command"].get<std::string>(), args,
                                       [pending](commands::CommandResult result) { pending->answer(result); });
    return TRUE;
}

// Only the program's own page may be shown; links elsewhere and new windows
// are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // FALSE leaves WebKit's default handling for the page's own URIs; anything else, a null URI
    // included, is ignored.
    if (is_own_page(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Returning no view to "create" means no window is opened for window.open or targeted links.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_close_requested(GtkWidget* window, GdkEvent*, gpointer) {
    // The window is hidden, not destroyed, so shell.window and shell.view stay valid.
    gtk_widget_hide(window);
    return TRUE;  // the close is prevented: the program lives on in the tray
}

// Automation is enabled only when the variable is exactly "1"; any other value, "true" included,
// leaves it off.
bool automation_wanted() {
    const char* value = std::getenv("ONDRAVEL_AUTOMATION");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

WebKitWebView* hand_main_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<DesktopShell*>(data)->view;
}

// Labels each automation session with the product name and hands it the existing main view
// whenever it asks for a new one.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto& shell = *static_cast<DesktopShell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(shell.context.product_name).c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(hand_main_view), data);
}

}  // namespace

// Builds, in order, the web context, the content manager with the bridge, the view and the window,
// then loads the page and shows it. The memory-pressure settings must exist before the context,
// since they are a construction property, and the scheme handler and bridge receive &shell, so the
// shell must outlive the view.
Status create_main_window(DesktopShell& shell) {
    const bool automation = automation_wanted();
    // The memory watch polls /proc several times a second by default, the
    // largest cost of an idle program hidden in the tray.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
    webkit_website_data_manager_set_memory_pressure_settings(memory);
    shell.web_context = GRef<WebKitWebContext>::adopt(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr)));
    webkit_memory_pressure_settings_free(memory);
    WebKitWebContext* web_context = shell.web_context.get();
    // One local page and nothing to cache: the smallest caches do.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context, kScheme, serve_page_file, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // Secure, so that the page may write to the clipboard; CORS-enabled, so
    // that its module script loads.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &shell);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The shell interface script goes only into the top frame of pages under the own origin, at
    // document start so it exists before the page's own scripts run.
    const char* allowed[] = {"ondravel://app/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(shell.context.shell_interface_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Without the reply-capable handler the page could not call commands, so window creation fails
    // here, after dropping the unused content manager.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeName, nullptr)) {
        g_object_unref(content);
        return fail("无法注册页面命令通道");
    }
    // The signal detail is the bridge name, so only messages sent to that handler reach
    // on_script_message.
    g_signal_connect(content, fmt::format("script-message-with-reply-received::{}", kBridgeName).c_str(),
                     G_CALLBACK(on_script_message), &shell);

    shell.view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
                                     "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
    g_signal_connect(shell.view, "create", G_CALLBACK(refuse_new_window), &shell);

    shell.window = gtk_application_window_new(shell.application.get());
    GtkWindow* window = GTK_WINDOW(shell.window);
    gtk_window_set_title(window, std::string(shell.context.product_name).c_str());
    gtk_window_set_default_size(window, kWidth, kHeight);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (auto icon = load_icon(shell.context.icon, 256)) {
        gtk_window_set_icon(window, *icon);
        g_object_unref(*icon);
    }
    g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_close_requested), &shell);
    gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
    webkit_web_view_load_uri(shell.view, "ondravel://app/index.html");
    gtk_widget_show_all(shell.window);
    gtk_window_present(window);
    return {};
}

}  // namespace ferrowin::app::shell
