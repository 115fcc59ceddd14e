#include "platform/desktop_notifier.hpp"

#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "ferrowin/unicode.hpp"

namespace ferrowin::app {
namespace {

// libnotify keeps process-wide state (its name, its D-Bus proxy) and does not
// promise to be safe from several threads; the workers call in at once.
std::mutex g_libnotify;

}  // namespace

void DesktopNotifier::show_notification(std::string_view title, std::string_view body) {
    // D-Bus refuses (and GLib complains about) text that is not UTF-8.
    const std::string summary = to_utf8_lossy(title);
    const std::string text = to_utf8_lossy(body);

    const std::lock_guard lock(g_libnotify);
    if (!notify_is_initted() && !notify_init("Ondravel")) return;
    NotifyNotification* notification = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
    if (notification == nullptr) return;
    GError* error = nullptr;
    // No service, no bus, a refusal: the outcome is of no interest to anyone.
    notify_notification_show(notification, &error);
    if (error != nullptr) g_error_free(error);
    g_object_unref(G_OBJECT(notification));
}

}  // namespace ferrowin::app
