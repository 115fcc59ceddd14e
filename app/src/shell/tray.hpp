// The tray icon and its three-item menu. A StatusNotifierItem on the session
// bus when a StatusNotifierWatcher is there, else an XEmbed tray icon.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <mutex>
#include <string>

#include "ferrowin/error.hpp"

namespace ferrowin::app::shell {

struct TrayActions {
    std::function<void()> left_click;  // relabel, then show the window
};

class Tray {
public:
    virtual ~Tray() = default;
};

// The menu's "pause" item, for relabelling; set before the tray icon exists.
class TrayMenuState {
public:
    void store(GtkWidget* pause_item) {
        std::lock_guard lock(mutex_);
        pause_item_ = pause_item;
    }
    GtkWidget* item() {
        std::lock_guard lock(mutex_);
        return pause_item_;
    }

private:
    std::mutex mutex_;
    GtkWidget* pause_item_ = nullptr;
};

// The icon from the .ico bytes; the menu pops up on the right click (or the
// host's ContextMenu call).
Result<std::unique_ptr<Tray>> create_tray(GApplication* application, const std::string& icon_bytes,
                                          std::string_view tooltip, GtkWidget* menu, TrayActions actions);

// The icon as a pixbuf of the given size.
Result<GdkPixbuf*> load_icon(const std::string& icon_bytes, int size);

}  // namespace ferrowin::app::shell
