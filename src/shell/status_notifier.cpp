/*
 * Publishes a tray icon on the session bus as two D-Bus objects, the item itself and its dbusmenu,
 * both answered from one StatusNotifierState. create fills the state, connects, and has publish
 * export the objects, claim a bus name and start watching for the watcher. When a watcher appears,
 * the item registers with it and asks whether a host is present; the answers come back through the
 * main loop and update_shown turns them into one shown flag. Clicks and menu events travel the
 * other way, from the host's method calls to the callbacks stored in the state. The destructor
 * undoes these steps, so the state has to outlive the registrations that point to it.
 */
#include "shell/status_notifier.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <gio/gio.h>
#include <unistd.h>

#include "shell/glib_ref.hpp"

namespace halvoren::shell {

namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
// Used twice: publish exports the menu object here, and the item's Menu property sends hosts to
// the same path.
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* HOST_PROPERTY = "IsStatusNotifierHostRegistered";
constexpr const char* UNKNOWN_ITEM_ERROR = "org.freedesktop.DBus.Error.InvalidArgs";

// The menu never changes while the item lives, so one layout revision serves for good.
constexpr guint32 MENU_REVISION = 1;
// The root is the menu itself and the items count from 1, so 0 can never mean an item.
constexpr gint32 ROOT_ID = 0;
constexpr guint32 DBUSMENU_VERSION = 3;

// RequestName: fail rather than queue; the reply 1 means this connection now owns the name.
constexpr guint32 NAME_FLAG_DO_NOT_QUEUE = 4;
constexpr guint32 NAME_REPLY_PRIMARY_OWNER = 1;

// GDBus checks incoming calls against these signatures before it runs a handler, which is why the
// handlers unpack their arguments without testing types. A method or property added here also
// needs a branch or a table entry below, and a changed signature needs matching format strings in
// the handler and its reply.
constexpr const char* INTROSPECTION_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/><arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/><arg name="timestamp" type="u"/>
    </signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";

// A GVariantType is just its type string, so a cast is enough, but the text must be a valid type
// because nothing here tests it. Null passes through as null; call_watcher relies on that to
// accept a reply of whatever type.
const GVariantType* variant_type(const char* text) {
    return reinterpret_cast<const GVariantType*>(text);
}

// Parsed once; the description lives as long as the process.
GDBusNodeInfo* introspection() {
    // Null if the XML does not parse; publish tests for that before it looks up an interface.
    static GDBusNodeInfo* const info = g_dbus_node_info_new_for_xml(INTROSPECTION_XML, nullptr);
    return info;
}

struct MenuEntry {
    std::string id;     // the item id the callback reports
    std::string label;  // as dbusmenu shows it
};

// The form in which the item's icon is sent. argb32_pixmap builds it once, so that later property
// reads need no conversion.
struct Pixmap {
    gint32 width = 0;
    gint32 height = 0;
    std::vector<std::uint8_t> argb;  // ARGB32, network byte order
};

// dbusmenu reads a single underscore as the mark of an access key; the items have none.
std::string menu_label(std::string_view text) {
    // Doubling keeps an underscore visible as a plain character: "save_as" becomes "save__as". The
    // reserved size is only a start, as each underscore adds one more character.
    std::string label;
    label.reserve(text.size());
    for (const char c : text) {
        label += c;
        if (c == '_') {
            label += '_';
        }
    }
    return label;
}

// None when the pixels do not fill the image exactly.
std::optional<Pixmap> argb32_pixmap(const app::RgbaImage& image) {
    // Turns away zero and negative sizes first; otherwise the casts below could give huge values
    // and the division by height could be a division by zero.
    if (image.width <= 0 || image.height <= 0) {
        return std::nullopt;
    }
    const auto width = static_cast<std::size_t>(image.width);
    const auto height = static_cast<std::size_t>(image.height);
    // Dividing the limit instead of multiplying the sizes keeps the test itself from overflowing.
    // With a 32-bit size_t and height 65536 the largest width let through is 16383; 16384 would
    // make the product wrap to 0 and match an empty pixel buffer.
    if (width > std::numeric_limits<std::size_t>::max() / 4 / height ||
        image.pixels.size() != width * height * 4) {
        return std::nullopt;
    }
    Pixmap pixmap{image.width, image.height, std::vector<std::uint8_t>(image.pixels.size())};
    // Moves alpha from the last byte of each pixel to the first: R, G, B, A = 10, 20, 30, 255 is
    // stored as 255, 10, 20, 30. Writing single bytes gives network order on every machine. The
    // size test above guarantees that i + 3 stays inside both buffers.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        pixmap.argb[i] = image.pixels[i + 3];
        pixmap.argb[i + 1] = image.pixels[i];
        pixmap.argb[i + 2] = image.pixels[i + 1];
        pixmap.argb[i + 3] = image.pixels[i + 2];
    }
    return pixmap;
}

}  // namespace

// The GDBus registrations and the pending watcher calls hold this object's plain address, so it
// must stay in one place until they are gone. Moving the unique_ptr that owns it is fine, since
// the object itself does not move.
struct StatusNotifierState {
    std::string item_id;
    // Serves both as the item's title and as the text of its tooltip.
    std::string title;
    bool item_is_menu = false;
    // None when the icon is not wanted, not given or malformed; the item is still published then,
    // with an empty list of pixmaps.
    std::optional<Pixmap> pixmap;
    std::vector<MenuEntry> menu;  // the dbusmenu id of menu[i] is i + 1
    std::function<void(const TrayIconEvent&)> on_icon_event;
    StatusNotifierTray::OnMenuItem on_menu_item;
    StatusNotifierTray::OnShownChanged on_shown_changed;

    GObjectRef<GDBusConnection> connection;
    std::string bus_name;
    // Set only after the bus has confirmed the name, so that the destructor does not release a
    // name it was not given.
    bool owns_name = false;
    // Zero in this and the next three ids means that the step did not happen; the destructor skips
    // it.
    guint item_registration = 0;
    guint menu_registration = 0;
    guint watcher_watch = 0;
    guint watcher_signals = 0;
    GObjectRef<GCancellable> cancellable;  // for calls to the watcher still on their way

    // The watcher as last seen: its unique name (empty: none), whether it took the item and
    // whether it reports a host. Answers meant for an earlier watcher are told apart by `round`.
    std::string watcher_owner;
    // Goes up each time a watcher appears or vanishes. Calls carry the value they started with, so
    // an answer with an older number can be dropped.
    std::uint64_t round = 0;
    bool item_taken = false;
    bool host_registered = false;
    // The last value reported through on_shown_changed, kept so that only changes are reported.
    bool shown = false;
};

namespace {

const MenuEntry* find_entry(const StatusNotifierState& state, gint32 id) {
    // With three items the ids 1 to 3 are valid and id 3 gives menu[2]. The root's id has to be
    // refused here, because 0 - 1 would wrap around to a huge index.
    if (id < 1 || static_cast<std::size_t>(id) > state.menu.size()) {
        return nullptr;
    }
    return &state.menu[static_cast<std::size_t>(id) - 1];
}

bool is_menu_node(const StatusNotifierState& state, gint32 id) {
    return id == ROOT_ID || find_entry(state, id) != nullptr;
}

// The item that a menu event chooses: an item's "clicked"; none for the root and other events.
const MenuEntry* clicked_entry(const StatusNotifierState& state, gint32 id,
                               std::string_view event) {
    // Since find_entry knows no entry for the root, a "clicked" on id 0 gives none, just as a
    // "hovered" on a real item does.
    return event == "clicked" ? find_entry(state, id) : nullptr;
}

// The callbacks run after the reply went out, from copies, so that a callback may destroy the
// tray without pulling the code it runs from under itself.
void report_icon_event(const StatusNotifierState& state, MouseButton button) {
    // The state may be gone once the callback has run, so nothing may read it after the call.
    const auto callback = state.on_icon_event;
    if (callback) {
        callback(TrayIconEvent{TrayIconEventKind::click, button, MouseButtonState::up, {}});
    }
}

// Holds its own copy of the item's id, because a pointer into state.menu would dangle if a
// callback destroyed the tray between two items of a group.
struct ChosenItem {
    std::string id;
    std::uint32_t time = 0;
};

void report_menu_items(const StatusNotifierState& state, const std::vector<ChosenItem>& chosen) {
    const auto callback = state.on_menu_item;
    if (callback) {
        // The loop uses only the copied callback and the caller's own list, so the remaining items
        // of a group are still reported after the state has gone.
        for (const auto& item : chosen) {
            callback(item.id, item.time);
        }
    }
}

// The builder is given the full array type, so that with no pixmap it can still close as a
// correctly typed empty array. The pixel bytes are copied into the variant, which therefore does
// not depend on the state afterwards.
GVariant* pixmaps_variant(const std::optional<Pixmap>& pixmap) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, variant_type("a(iiay)"));
    if (pixmap) {
        g_variant_builder_add(&builder, "(ii@ay)", pixmap->width, pixmap->height,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap->argb.data(),
                                                        pixmap->argb.size(), sizeof(std::uint8_t)));
    }
    return g_variant_builder_end(&builder);
}

GVariant* no_pixmaps() { return pixmaps_variant(std::nullopt); }

// Returns a floating variant for GDBus to take over, or null for an unknown name, which
// property_or_error turns into an error. The strings must be valid UTF-8, as g_variant_new_string
// requires.
GVariant* item_property(const StatusNotifierState& state, std::string_view name) {
    if (name == "Category") {
        return g_variant_new_string("ApplicationStatus");
    }
    if (name == "Id") {
        return g_variant_new_string(state.item_id.c_str());
    }
    if (name == "Title") {
        return g_variant_new_string(state.title.c_str());
    }
    if (name == "Status") {
        return g_variant_new_string("Active");
    }
    if (name == "WindowId") {
        return g_variant_new_int32(0);
    }
    if (name == "IconPixmap") {
        return pixmaps_variant(state.pixmap);
    }
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
        return no_pixmaps();
    }
    if (name == "ToolTip") {
        // The tooltip has four parts: an icon name, pixmaps, a heading and a longer text. Only the
        // heading is filled, with the title.
        return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), state.title.c_str(), "");
    }
    if (name == "ItemIsMenu") {
        return g_variant_new_boolean(state.item_is_menu);
    }
    if (name == "Menu") {
        return g_variant_new_object_path(MENU_PATH);
    }
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    return nullptr;
}

GVariant* menu_object_property(std::string_view name) {
    if (name == "Version") {
        return g_variant_new_uint32(DBUSMENU_VERSION);
    }
    if (name == "TextDirection") {
        return g_variant_new_string("ltr");
    }
    if (name == "Status") {
        return g_variant_new_string("normal");
    }
    if (name == "IconThemePath") {
        // A null array is allowed here because the length is 0; the result is an empty list of
        // strings.
        return g_variant_new_strv(nullptr, 0);
    }
    return nullptr;
}

// The names that a node has when all its properties are asked for. node_property must give a value
// for each of them, because node_properties puts the result straight into a dictionary, which
// cannot take null.
std::vector<const char*> node_property_names(gint32 id) {
    if (id == ROOT_ID) {
        return {"children-display"};
    }
    return {"label", "enabled", "visible"};
}

// One property of a menu node (the root or an item); none when the node has no such property.
GVariant* node_property(const StatusNotifierState& state, gint32 id, std::string_view name) {
    if (id == ROOT_ID) {
        return name == "children-display" ? g_variant_new_string("submenu") : nullptr;
    }
    // The id may be unknown here, since menu_get_property passes it on unchecked; one null then
    // covers both a missing item and a missing property.
    const MenuEntry* entry = find_entry(state, id);
    if (entry == nullptr) {
        return nullptr;
    }
    if (name == "label") {
        return g_variant_new_string(entry->label.c_str());
    }
    if (name == "enabled" || name == "visible") {
        return g_variant_new_boolean(TRUE);
    }
    return nullptr;
}

// An empty list of wanted names asks for every property.
GVariant* node_properties(const StatusNotifierState& state, gint32 id,
                          const std::vector<std::string>& wanted) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, variant_type("a{sv}"));
    for (const char* name : node_property_names(id)) {
        bool include = wanted.empty();
        for (const auto& w : wanted) {
            include = include || w == name;
        }
        if (include) {
            g_variant_builder_add(&builder, "{sv}", name, node_property(state, id, name));
        }
    }
    return g_variant_builder_end(&builder);
}

// (ia{sv}av): the node, then its children down to `depth` levels (-1: all of them).
GVariant* layout_node(const StatusNotifierState& state, gint32 id, gint32 depth,
                      const std::vector<std::string>& wanted) {
    GVariantBuilder children;
    g_variant_builder_init(&children, variant_type("av"));
    // The menu is flat, so only the root has children. Depth 0 gives the root with an empty child
    // list, depth 1 becomes 0 for the items, and -1 is handed down unchanged so that it keeps
    // meaning no limit.
    if (id == ROOT_ID && depth != 0) {
        for (std::size_t i = 0; i < state.menu.size(); ++i) {
            const auto child = static_cast<gint32>(i + 1);
            g_variant_builder_add(&children, "v",
                                  layout_node(state, child, depth > 0 ? depth - 1 : depth, wanted));
        }
    }
    return g_variant_new("(i@a{sv}@av)", id, node_properties(state, id, wanted),
                         g_variant_builder_end(&children));
}

std::vector<std::string> strings_of(GVariant* list) {
    std::vector<std::string> strings;
    gsize count = 0;
    const gchar** items = g_variant_get_strv(list, &count);
    for (gsize i = 0; i < count; ++i) {
        strings.emplace_back(items[i]);
    }
    // Frees just the array of pointers. The strings belong to the variant and were copied above,
    // so the result may outlive the list.
    g_free(static_cast<gpointer>(items));
    return strings;
}

std::vector<gint32> ints_of(GVariant* list) {
    gsize count = 0;
    const auto* items =
        static_cast<const gint32*>(g_variant_get_fixed_array(list, &count, sizeof(gint32)));
    // The pointer leads into the variant's own memory, so the numbers are copied out. An empty
    // list gives count 0 and thus an empty vector, even if the pointer is null.
    return std::vector<gint32>(items, items + count);
}

GVariant* int_list(const std::vector<gint32>& ints) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ints.data(), ints.size(),
                                     sizeof(gint32));
}

void return_unknown_item(GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_dbus_error(invocation, UNKNOWN_ITEM_ERROR, "No such menu item");
}

void call_item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                      gpointer user_data) {
    const auto& state = *static_cast<const StatusNotifierState*>(user_data);
    const std::string_view name = method;
    // Each call is answered exactly once, here, whatever the method is. The reply hands the
    // invocation back to GDBus, so it must not be used further down. Answering first also means
    // that a slow callback does not keep the host waiting.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate") {
        report_icon_event(state, MouseButton::left);
    } else if (name == "SecondaryActivate") {
        report_icon_event(state, MouseButton::middle);
    } else if (name == "ContextMenu") {
        // The host draws the menu itself from dbusmenu; the click is only reported.
        report_icon_event(state, MouseButton::right);
    }
    // Scroll has no meaning for this icon.
}

void menu_get_layout(const StatusNotifierState& state, GVariant* parameters,
                     GDBusMethodInvocation* invocation) {
    gint32 parent = 0;
    gint32 depth = 0;
    g_variant_get_child(parameters, 0, "i", &parent);
    g_variant_get_child(parameters, 1, "i", &depth);
    // g_variant_get_child_value returns a reference of its own, which the holder releases on both
    // ways out of this function.
    const GVariantRef names(g_variant_get_child_value(parameters, 2));
    if (!is_menu_node(state, parent)) {
        return_unknown_item(invocation);
        return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", MENU_REVISION,
                                  layout_node(state, parent, depth, strings_of(names.get()))));
}

void menu_get_group_properties(const StatusNotifierState& state, GVariant* parameters,
                               GDBusMethodInvocation* invocation) {
    const GVariantRef id_list(g_variant_get_child_value(parameters, 0));
    const GVariantRef names(g_variant_get_child_value(parameters, 1));
    std::vector<gint32> ids = ints_of(id_list.get());
    if (ids.empty()) {
        // No ids means every node: the root and all items. The upper bound is inclusive because
        // item ids start at 1, so three items give 0, 1, 2 and 3.
        for (gint32 id = ROOT_ID; static_cast<std::size_t>(id) <= state.menu.size(); ++id) {
            ids.push_back(id);
        }
    }
    const std::vector<std::string> wanted = strings_of(names.get());
    GVariantBuilder builder;
    g_variant_builder_init(&builder, variant_type("a(ia{sv})"));
    for (const gint32 id : ids) {
        // Unknown ids are left out of the reply and do not fail the whole call, unlike in
        // GetLayout. An id listed twice is answered twice.
        if (is_menu_node(state, id)) {
            g_variant_builder_add(&builder, "(i@a{sv})", id, node_properties(state, id, wanted));
        }
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&builder)));
}

void menu_get_property(const StatusNotifierState& state, GVariant* parameters,
                       GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* property = nullptr;
    // "&s" borrows the string from the parameters without copying it, so there is nothing to free
    // and it may be used only while they live.
    g_variant_get(parameters, "(i&s)", &id, &property);
    GVariant* value = node_property(state, id, property);
    if (value == nullptr) {
        g_dbus_method_invocation_return_dbus_error(invocation, UNKNOWN_ITEM_ERROR,
                                                   "No such menu item or property");
        return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

void menu_event(const StatusNotifierState& state, GVariant* parameters,
                GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* event = nullptr;
    guint32 time = 0;
    g_variant_get_child(parameters, 0, "i", &id);
    g_variant_get_child(parameters, 1, "&s", &event);
    // Child 2, the event's data, is not read; the time in child 3 goes to the callback along with
    // the item's id.
    g_variant_get_child(parameters, 3, "u", &time);
    if (!is_menu_node(state, id)) {
        return_unknown_item(invocation);
        return;
    }
    std::vector<ChosenItem> chosen;
    if (const MenuEntry* entry = clicked_entry(state, id, event)) {
        // The id is copied before the reply and the callback, while the entry is certain to exist.
        chosen.push_back({entry->id, time});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    report_menu_items(state, chosen);
}

void menu_event_group(const StatusNotifierState& state, GVariant* parameters,
                      GDBusMethodInvocation* invocation) {
    const GVariantRef events(g_variant_get_child_value(parameters, 0));
    std::vector<gint32> unknown;
    std::vector<ChosenItem> chosen;
    const gsize count = g_variant_n_children(events.get());
    // Each event is judged by itself. With two items, the events (1, clicked), (5, clicked) and
    // (2, hovered) put 5 in the error list and choose only the first item. The call returns
    // normally even if every id is unknown.
    for (gsize i = 0; i < count; ++i) {
        const GVariantRef event(g_variant_get_child_value(events.get(), i));
        gint32 id = 0;
        const gchar* kind = nullptr;
        guint32 time = 0;
        g_variant_get_child(event.get(), 0, "i", &id);
        g_variant_get_child(event.get(), 1, "&s", &kind);
        g_variant_get_child(event.get(), 3, "u", &time);
        if (!is_menu_node(state, id)) {
            unknown.push_back(id);
        } else if (const MenuEntry* entry = clicked_entry(state, id, kind)) {
            chosen.push_back({entry->id, time});
        }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", int_list(unknown)));
    // The callbacks wait until the whole group has been read, since the first of them may destroy
    // the state that the loop looks ids up in. They run in the order of the events.
    report_menu_items(state, chosen);
}

void menu_about_to_show(const StatusNotifierState& state, GVariant* parameters,
                        GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (!is_menu_node(state, id)) {
        return_unknown_item(invocation);
        return;
    }
    // False tells the host that the layout it already has is still good, which holds because the
    // menu is fixed when the tray is created.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
}

void menu_about_to_show_group(const StatusNotifierState& state, GVariant* parameters,
                              GDBusMethodInvocation* invocation) {
    const GVariantRef id_list(g_variant_get_child_value(parameters, 0));
    std::vector<gint32> unknown;
    for (const gint32 id : ints_of(id_list.get())) {
        if (!is_menu_node(state, id)) {
            unknown.push_back(id);
        }
    }
    // The first list, the menus that need an update, is empty for the same reason that AboutToShow
    // answers false; the second names the ids that do not exist.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", int_list({}), int_list(unknown)));
}

// The menu's methods, by name.
using MenuMethod = void (*)(const StatusNotifierState&, GVariant*, GDBusMethodInvocation*);
struct MenuMethodEntry {
    std::string_view name;
    MenuMethod run;
};
// The names must match those in the introspection XML. The size has to grow with the list: too
// many entries do not compile, and too few would leave an entry with an empty name and a null
// function.
constexpr std::array<MenuMethodEntry, 7> MENU_METHODS = {{
    {"GetLayout", menu_get_layout},
    {"GetGroupProperties", menu_get_group_properties},
    {"GetProperty", menu_get_property},
    {"Event", menu_event},
    {"EventGroup", menu_event_group},
    {"AboutToShow", menu_about_to_show},
    {"AboutToShowGroup", menu_about_to_show_group},
}};

void call_menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer user_data) {
    const auto& state = *static_cast<const StatusNotifierState*>(user_data);
    const auto found =
        std::ranges::find(MENU_METHODS, std::string_view(method), &MenuMethodEntry::name);
    // Nothing has been answered yet at this point, so this branch must reply itself; otherwise
    // each handler sends the one reply.
    if (found == MENU_METHODS.end()) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
        return;
    }
    found->run(state, parameters, invocation);
}

// The property's value, or none with the error for an unknown property.
GVariant* property_or_error(GVariant* value, GError** error) {
    if (value == nullptr) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property");
    }
    return value;
}

GVariant* get_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError** error, gpointer user_data) {
    const auto& state = *static_cast<const StatusNotifierState*>(user_data);
    return property_or_error(item_property(state, property), error);
}

GVariant* get_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError** error, gpointer) {
    return property_or_error(menu_object_property(property), error);
}

// The null in third place is the property setter; none is needed, as the XML declares every
// property read-only.
const GDBusInterfaceVTable ITEM_VTABLE = {call_item_method, get_item_property, nullptr, {}};
const GDBusInterfaceVTable MENU_VTABLE = {call_menu_method, get_menu_property, nullptr, {}};

void update_shown(StatusNotifierState& state) {
    // All three facts are needed: a watcher is there, it accepted the item, and it reports a host
    // to draw it. The last two arrive in separate replies, so this runs after each of them and the
    // order does not matter.
    const bool shown = !state.watcher_owner.empty() && state.item_taken && state.host_registered;
    if (shown == state.shown) {
        return;
    }
    // Stored before the callback runs, so that a callback asking shown() gets the new value.
    state.shown = shown;
    const auto callback = state.on_shown_changed;
    if (callback) {
        callback(shown);
    }
}

// One call to the watcher on its way. A cancelled call (the tray is gone) touches nothing.
struct WatcherCall {
    StatusNotifierState* state;
    std::uint64_t round;
    void (*done)(StatusNotifierState& state, GVariant* reply);  // reply: none on an error
};

void watcher_call_done(GObject* source, GAsyncResult* result, gpointer user_data) {
    const std::unique_ptr<WatcherCall> call(static_cast<WatcherCall*>(user_data));
    GError* error = nullptr;
    const GVariantRef reply(
        g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source), result, &error));
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    // The cancelled test must come first: after a cancel the state may already be freed, and the
    // short circuit keeps its round from being read. The second test drops late answers. If
    // watcher A appears in round 1, leaves in round 2 and B appears in round 3, a reply to a call
    // made in round 1 changes nothing.
    if (cancelled || call->state->round != call->round) {
        return;
    }
    call->done(*call->state, reply.get());
    update_shown(*call->state);
}

void call_watcher(StatusNotifierState& state, const char* interface, const char* method,
                  GVariant* parameters, const char* reply_type,
                  void (*done)(StatusNotifierState&, GVariant*)) {
    // Sent to the watcher's unique name and not the well-known one, so that a watcher which takes
    // over in the meantime cannot receive a call meant for the last one. The caller must therefore
    // have set watcher_owner, and round as well, since its value is copied here.
    g_dbus_connection_call(state.connection.get(), state.watcher_owner.c_str(), WATCHER_PATH,
                           interface, method, parameters, variant_type(reply_type),
                           G_DBUS_CALL_FLAGS_NONE, -1, state.cancellable.get(), watcher_call_done,
                           new WatcherCall{&state, state.round, done});
}

// A watcher that refuses or vanishes midway only means no icon for now; it is tried again when
// a watcher next appears.
void item_registered(StatusNotifierState& state, GVariant* reply) {
    state.item_taken = reply != nullptr;
}

// A watcher without the property cannot say that anything shows the icon.
void host_answered(StatusNotifierState& state, GVariant* reply) {
    // Starts from false so that an error or a value of another type clears an earlier yes.
    state.host_registered = false;
    if (reply != nullptr) {
        const GVariantRef boxed(g_variant_get_child_value(reply, 0));
        const GVariantRef value(g_variant_get_variant(boxed.get()));
        // The type is tested first because g_variant_get_boolean may only be used on a boolean,
        // and the watcher is free to put anything inside the variant.
        state.host_registered = g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
                                g_variant_get_boolean(value.get()) != FALSE;
    }
}

// Can run several times within one round, once on appearance and again for each host signal. Such
// answers all pass the round test, and the last to arrive stands.
void ask_for_host(StatusNotifierState& state) {
    call_watcher(state, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", WATCHER_NAME, HOST_PROPERTY), "(v)", host_answered);
}

void watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer user_data) {
    auto& state = *static_cast<StatusNotifierState*>(user_data);
    state.watcher_owner = owner;
    // The round must move on before the calls below, which copy it. Clearing both flags as well
    // makes a new watcher start from nothing, even if the one before it had accepted the item.
    ++state.round;
    state.item_taken = false;
    state.host_registered = false;
    update_shown(state);
    // The watcher is given the bus name and finds the objects through it, so both must exist by
    // now; publish starts the watch last for that reason. The reply type is left open, as only
    // success or failure counts.
    call_watcher(state, WATCHER_NAME, "RegisterStatusNotifierItem",
                 g_variant_new("(s)", state.bus_name.c_str()), nullptr, item_registered);
    ask_for_host(state);
}

// GLib also calls this at the start if no watcher is running. The flags are then already false, so
// update_shown sees no change and reports nothing.
void watcher_vanished(GDBusConnection*, const gchar*, gpointer user_data) {
    auto& state = *static_cast<StatusNotifierState*>(user_data);
    state.watcher_owner.clear();
    ++state.round;
    state.item_taken = false;
    state.host_registered = false;
    update_shown(state);
}

// A host came or went: the watcher is asked again, since another host may remain.
void watcher_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                    const gchar* signal, GVariant*, gpointer user_data) {
    auto& state = *static_cast<StatusNotifierState*>(user_data);
    const std::string_view name = signal;
    // A signal has to come from the unique name seen last. Before a watcher has been seen that
    // name is empty and signals are ignored, which loses nothing because watcher_appeared asks for
    // the host itself.
    if (sender == nullptr || state.watcher_owner != sender ||
        (name != "StatusNotifierHostRegistered" && name != "StatusNotifierHostUnregistered")) {
        return;
    }
    ask_for_host(state);
}

// A failure may leave some steps done; they are not undone here but recorded in the state for the
// tray's destructor. The objects are exported before the name is claimed, so that whoever finds
// the name can already call them.
Result<void> publish(StatusNotifierState& state) {
    const auto unavailable = [] {
        return fail("No se pudo publicar el icono de la bandeja en el bus de sesión.");
    };
    GDBusNodeInfo* info = introspection();
    if (info == nullptr) {
        return unavailable();
    }
    state.item_registration = g_dbus_connection_register_object(
        state.connection.get(), ITEM_PATH, g_dbus_node_info_lookup_interface(info, ITEM_INTERFACE),
        &ITEM_VTABLE, &state, nullptr, nullptr);
    state.menu_registration = g_dbus_connection_register_object(
        state.connection.get(), MENU_PATH, g_dbus_node_info_lookup_interface(info, MENU_INTERFACE),
        &MENU_VTABLE, &state, nullptr, nullptr);
    // Zero means that the registration failed, for instance because the path is taken on this
    // connection. The session connection is shared within a process, so a second tray at the same
    // time fails here.
    if (state.item_registration == 0 || state.menu_registration == 0) {
        return unavailable();
    }

    // The process id keeps the names of different programs apart: process 4242 asks for
    // org.kde.StatusNotifierItem-4242-1.
    state.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    GError* error = nullptr;
    // Blocks until the bus answers, so that create can report a refused name directly to its
    // caller.
    const GVariantRef reply(g_dbus_connection_call_sync(
        state.connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", state.bus_name.c_str(), NAME_FLAG_DO_NOT_QUEUE), variant_type("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    if (!reply) {
        g_clear_error(&error);
        return unavailable();
    }
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    if (answer != NAME_REPLY_PRIMARY_OWNER) {
        return unavailable();
    }
    state.owns_name = true;

    // The watcher's signals are matched to its current owner by hand: the well-known name alone
    // would let any connection speak for it.
    state.cancellable.reset(g_cancellable_new());
    // The null sender accepts signals from every connection, and watcher_signal then filters them
    // by owner.
    state.watcher_signals = g_dbus_connection_signal_subscribe(
        state.connection.get(), nullptr, WATCHER_NAME, nullptr, WATCHER_PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, watcher_signal, &state, nullptr);
    // Reports a watcher present now (from the main loop), every later one and each departure.
    state.watcher_watch = g_bus_watch_name_on_connection(
        state.connection.get(), WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, watcher_appeared,
        watcher_vanished, &state, nullptr);
    return {};
}

}  // namespace

StatusNotifierTray::StatusNotifierTray(std::unique_ptr<StatusNotifierState> state)
    : state_(std::move(state)) {}

// The watch and the signals go first, so that nothing can start another watcher call once the
// pending ones are cancelled. The connection goes last because the steps before it use it.
StatusNotifierTray::~StatusNotifierTray() {
    StatusNotifierState& state = *state_;
    if (state.watcher_watch != 0) {
        g_bus_unwatch_name(state.watcher_watch);
    }
    if (state.watcher_signals != 0) {
        g_dbus_connection_signal_unsubscribe(state.connection.get(), state.watcher_signals);
    }
    if (state.cancellable) {
        // The cancelled calls finish later from the main loop, when this state no longer exists;
        // watcher_call_done then frees its own record and leaves the state alone.
        g_cancellable_cancel(state.cancellable.get());
        state.cancellable.reset();
    }
    if (state.item_registration != 0) {
        g_dbus_connection_unregister_object(state.connection.get(), state.item_registration);
    }
    if (state.menu_registration != 0) {
        g_dbus_connection_unregister_object(state.connection.get(), state.menu_registration);
    }
    if (state.owns_name) {
        // Waits for the bus, so that the name is free once the tray is gone.
        const GVariantRef reply(g_dbus_connection_call_sync(
            state.connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", state.bus_name.c_str()),
            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    }
    state.connection.reset();
}

// Still false right after create, because the watcher's answers arrive only once the main loop
// runs.
bool StatusNotifierTray::shown() const { return state_->shown; }

Result<std::unique_ptr<StatusNotifierTray>> StatusNotifierTray::create(
    const TraySpec& spec, const std::optional<app::RgbaImage>& icon,
    std::function<void(const TrayIconEvent&)> on_icon_event, OnMenuItem on_menu_item,
    OnShownChanged on_shown_changed) {
    auto state = std::make_unique<StatusNotifierState>();
    state->item_id = spec.id;
    state->title = spec.tooltip;
    state->item_is_menu = spec.menu_on_left_click;
    if (spec.use_window_icon && icon) {
        state->pixmap = argb32_pixmap(*icon);
    }
    // The order of the items fixes their dbusmenu ids: the first becomes 1, the second 2. The text
    // is escaped here once, while the id is kept as it is for the callback.
    for (const auto& item : spec.menu) {
        state->menu.push_back(MenuEntry{item.id, menu_label(item.text)});
    }
    state->on_icon_event = std::move(on_icon_event);
    state->on_menu_item = std::move(on_menu_item);
    state->on_shown_changed = std::move(on_shown_changed);

    GError* error = nullptr;
    state->connection.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    // Returning without a tray is enough here, since nothing has been registered yet that would
    // need undoing.
    if (!state->connection) {
        g_clear_error(&error);
        return fail("No se pudo conectar con el bus de sesión para el icono de la bandeja.");
    }
    // From here on the tray's destructor undoes whatever part of the publication succeeded.
    StatusNotifierState& published = *state;
    std::unique_ptr<StatusNotifierTray> tray(new StatusNotifierTray(std::move(state)));
    HALVOREN_TRY(publish(published));
    return tray;
}

}  // namespace halvoren::shell
