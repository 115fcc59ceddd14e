/*
 * Puts the program's icon in the desktop tray in one of two ways, chosen by create_tray. When the
 * session bus has an owner for the StatusNotifierWatcher name, StatusNotifierTray exports an item
 * object on that bus, answers the host's property reads from its stored icons and tooltip, and
 * registers itself with the watcher; otherwise XEmbedTray wraps a GTK status icon. Both forward a
 * left click to TrayActions::left_click and pop up the caller's menu at the pointer, passing
 * themselves as callback data, so the returned Tray must live as long as the icon.
 */
#include "shell/tray.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "shell/gobject_ref.hpp"

namespace ferrowin::app::shell {
namespace {

// One string serves as the watcher's bus name, its interface and the name asked about in
// NameHasOwner.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";

// Introspection data for the exported item; its one interface is the one registered in start, and
// reads and calls on it arrive at on_property and on_method.
constexpr const char* kItemInterface = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

void popup(GtkWidget* menu) { gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr); }

// The icon's pixels as the item protocol wants them: ARGB32 in network byte order.
GVariant* pixmap_variant(const std::vector<GRef<GdkPixbuf>>& sizes) {
    // Builds one (width, height, bytes) entry per pixbuf; an empty list gives the empty array the
    // tooltip uses.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& pixbuf : sizes) {
        GdkPixbuf* rgba = pixbuf.get();
        const int width = gdk_pixbuf_get_width(rgba);
        const int height = gdk_pixbuf_get_height(rgba);
        // Rows are walked by the row stride, which can exceed width × channels, so padding at row
        // ends is skipped.
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        const int channels = gdk_pixbuf_get_n_channels(rgba);
        const guchar* pixels = gdk_pixbuf_get_pixels(rgba);
        std::vector<guchar> argb;
        argb.reserve(static_cast<std::size_t>(width) * height * 4);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const guchar* p = pixels + y * stride + x * channels;
                // Each pixel becomes alpha, red, green, blue, with 255 for a pixbuf without alpha;
                // an RGB pixel (10, 20, 30) yields bytes 255, 10, 20, 30.
                argb.push_back(channels == 4 ? p[3] : 255);
                argb.insert(argb.end(), {p[0], p[1], p[2]});
            }
        }
        // The variant copies the vector's bytes, so the vector can go at the end of the iteration;
        // the builder takes the floating variant.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", width, height, bytes);
    }
    return g_variant_builder_end(&builder);
}

class StatusNotifierTray : public Tray {
public:
    StatusNotifierTray(GDBusConnection* bus, std::vector<GRef<GdkPixbuf>> icons, std::string tooltip, GtkWidget* menu,
                       TrayActions actions)
        : bus_(GRef<GDBusConnection>::share(bus)),
          icons_(std::move(icons)),
          tooltip_(std::move(tooltip)),
          menu_(menu),
          actions_(std::move(actions)) {}

    // Unregistering here stops the bus from calling back into a freed tray, since the registration
    // carries this as its data.
    ~StatusNotifierTray() override {
        if (registration_ != 0) g_dbus_connection_unregister_object(bus_.get(), registration_);
    }

    // Parses the interface, exports this object at /StatusNotifierItem, then asks the watcher,
    // within five seconds, to register the item under the connection's unique name. A failing step
    // returns its GError message with context; an export made before a failed watcher call stays
    // until the destructor.
    Status start() {
        GError* error = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemInterface, &error);
        if (node == nullptr) return fail(take_error(error, "托盘接口描述无效"));
        static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
        registration_ = g_dbus_connection_register_object(bus_.get(), kItemPath, node->interfaces[0], &vtable, this,
                                                          nullptr, &error);
        g_dbus_node_info_unref(node);
        if (registration_ == 0) return fail(take_error(error, "无法导出托盘图标"));
        GVariant* reply = g_dbus_connection_call_sync(
            bus_.get(), kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", g_dbus_connection_get_unique_name(bus_.get())), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &error);
        if (reply == nullptr) return fail(take_error(error, "无法注册托盘图标"));
        g_variant_unref(reply);
        return {};
    }

private:
    static Error take_error(GError* error, std::string_view context) {
        Error wrapped(error != nullptr ? error->message : "未知错误");
        if (error != nullptr) g_error_free(error);
        return std::move(wrapped).context(std::string(context));
    }

    static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer data) {
        auto* tray = static_cast<StatusNotifierTray*>(data);
        const std::string_view name = method;
        // Answered first: the host waits for the reply, not for the window.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Only Activate and ContextMenu act; SecondaryActivate and Scroll get the same empty reply
        // and nothing else.
        if (name == "Activate") {
            tray->actions_.left_click();
        } else if (name == "ContextMenu") {
            popup(tray->menu_);
        }
    }

    // Answers each property read from fixed values and the stored icons and tooltip, rebuilding
    // pixmaps on every read; a name not listed yields null.
    static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                 GError**, gpointer data) {
        auto* tray = static_cast<StatusNotifierTray*>(data);
        const std::string_view name = property;
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Id") return g_variant_new_string("main");
        if (name == "Title") return g_variant_new_string(tray->tooltip_.c_str());
        if (name == "Status") return g_variant_new_string("Active");
        if (name == "IconName") return g_variant_new_string("");
        if (name == "IconPixmap") return pixmap_variant(tray->icons_);
        if (name == "ToolTip") {
            // The tooltip's title is the stored tooltip text; its icon name, pixmaps and
            // description are left empty.
            return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant({}), tray->tooltip_.c_str(), "");
        }
        if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (name == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
        return nullptr;
    }

    GRef<GDBusConnection> bus_;
    std::vector<GRef<GdkPixbuf>> icons_;
    std::string tooltip_;
    GtkWidget* menu_;
    TrayActions actions_;
    guint registration_ = 0;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// For XEmbed trays: GTK's own status icon, deprecated but the only one GTK 3 has.
class XEmbedTray : public Tray {
public:
    // Adopts the new status icon, connects its signals with this as data and shows it; the tooltip
    // text also serves as the icon's title.
    XEmbedTray(GdkPixbuf* icon, std::string_view tooltip, GtkWidget* menu, TrayActions actions)
        : icon_(GRef<GtkStatusIcon>::adopt(gtk_status_icon_new_from_pixbuf(icon))),
          menu_(menu),
          actions_(std::move(actions)) {
        gtk_status_icon_set_tooltip_text(icon_.get(), std::string(tooltip).c_str());
        gtk_status_icon_set_title(icon_.get(), std::string(tooltip).c_str());
        g_signal_connect(icon_.get(), "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                             static_cast<XEmbedTray*>(data)->actions_.left_click();
                         }),
                         this);
        g_signal_connect(icon_.get(), "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                             popup(static_cast<XEmbedTray*>(data)->menu_);
                         }),
                         this);
        gtk_status_icon_set_visible(icon_.get(), TRUE);
    }

private:
    GRef<GtkStatusIcon> icon_;
    GtkWidget* menu_;
    TrayActions actions_;
};
G_GNUC_END_IGNORE_DEPRECATIONS

bool watcher_present(GDBusConnection* bus) {
    // Asks the bus daemon whether anyone owns the watcher name, waiting at most two seconds; a
    // failed or timed-out call counts as absent.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean present = FALSE;
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
    return present;
}

}  // namespace

// Decodes the bytes as .ico at the given square size. The loader owns the pixbuf it produces, so a
// reference is added before the loader goes, and the caller owns the result.
Result<GdkPixbuf*> load_icon(const std::string& icon_bytes, int size) {
    GRef<GdkPixbufLoader> loader = GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("ico", nullptr));
    if (!loader) return fail("无法读取图标格式 ico");
    gdk_pixbuf_loader_set_size(loader.get(), size, size);
    GError* error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(icon_bytes.data()),
                                                 icon_bytes.size(), &error) &&
                         gdk_pixbuf_loader_close(loader.get(), &error);
    if (!written) {
        Error failure(error != nullptr ? error->message : "未知错误");
        if (error != nullptr) g_error_free(error);
        return fail(std::move(failure).context("图标无法解码"));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (pixbuf == nullptr) return fail("图标无法解码");
    return GDK_PIXBUF(g_object_ref(pixbuf));
}

Result<std::unique_ptr<Tray>> create_tray(GApplication* application, const std::string& icon_bytes,
                                          std::string_view tooltip, GtkWidget* menu, TrayActions actions) {
    // The same bytes are decoded at 16, 32 and 48 pixels; any size that fails fails the whole
    // tray.
    std::vector<GRef<GdkPixbuf>> icons;
    for (int size : {16, 32, 48}) {
        auto icon = load_icon(icon_bytes, size);
        if (!icon) return fail(std::move(icon.error()));
        icons.push_back(GRef<GdkPixbuf>::adopt(*icon));
    }
    GDBusConnection* bus = g_application_get_dbus_connection(application);
    // With no bus connection or no watcher the XEmbed tray is used; a StatusNotifier tray whose
    // start fails is returned as an error, without falling back.
    if (bus != nullptr && watcher_present(bus)) {
        auto tray =
            std::make_unique<StatusNotifierTray>(bus, std::move(icons), std::string(tooltip), menu, std::move(actions));
        if (auto started = tray->start(); !started) return fail(std::move(started.error()));
        return std::unique_ptr<Tray>(std::move(tray));
    }
    // icons[2] is the 48-pixel image, the only size the XEmbed tray uses.
    return std::unique_ptr<Tray>(std::make_unique<XEmbedTray>(icons[2].get(), tooltip, menu, std::move(actions)));
}

}  // namespace ferrowin::app::shell
