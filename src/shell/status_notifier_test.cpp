#include "shell/status_notifier.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace halvoren::shell {
namespace {

// Every test talks to a bus of its own, so a desktop's real tray never sees the test items and
// the fake host can always take the watcher's name.
class PrivateSessionBus : public ::testing::Environment {
public:
    void SetUp() override {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
    }
    void TearDown() override {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

private:
    GTestDBus* bus_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const private_bus =
    ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

const std::string item_bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";

TraySpec launcher_spec() {
    return TraySpec{.id = "launcher",
                    .tooltip = "Halvoren Launcher",
                    .use_window_icon = true,
                    .menu = {{"open", "Abrir Halvoren Launcher"}, {"quit", "Salir"}},
                    .menu_on_left_click = false};
}

// Two pixels, red-green-blue-alpha.
app::RgbaImage two_pixels() {
    return app::RgbaImage{2, 1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
}

json::Value parse(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : json::Value();
}

// Runs the default main context, which serves the tray, until `done` or two minutes (the
// fake host gives up after 90 seconds).
bool spin_until(const std::function<bool()>& done) {
    bool timed_out = false;
    const guint timer = g_timeout_add_seconds(
        120,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    while (!done() && !timed_out) {
        g_main_context_iteration(nullptr, TRUE);
    }
    if (!timed_out) {
        g_source_remove(timer);
    }
    return done();
}

// Lets the tray take in every answer of the bus it has asked for so far: the bus answers one
// connection in order, so once a later round trip is back the earlier answers are queued.
void settle() {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) {
        g_variant_unref(reply);
    }
    g_object_unref(connection);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

bool name_has_owner(const std::string& name) {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(connection);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned != FALSE;
}

std::string own_unique_name() {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::string name = g_dbus_connection_get_unique_name(connection);
    g_object_unref(connection);
    return name;
}

// Starts the Python stand-in for a desktop's tray (tests/fixtures/fake_tray_host.py) in `mode`;
// null, with the test failed, when it cannot start.
GSubprocess* start_fake_host(const char* mode, GSubprocessFlags flags) {
    const gchar* argv[] = {HALVOREN_SYSTEM_PYTHON, HALVOREN_FIXTURES_DIR "/fake_tray_host.py", mode,
                           nullptr};
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(argv, flags, &error);
    if (process == nullptr) {
        ADD_FAILURE() << "cannot start the fake host: " << error->message;
        g_error_free(error);
    }
    return process;
}

// The Python stand-in for a desktop's tray (tests/fixtures/fake_tray_host.py), run while the
// main context serves the tray.
class FakeHost {
public:
    explicit FakeHost(const char* mode) {
        process_ = start_fake_host(mode, G_SUBPROCESS_FLAGS_STDOUT_PIPE);
        if (process_ == nullptr) {
            done_ = true;
            return;
        }
        g_subprocess_communicate_utf8_async(process_, nullptr, nullptr, &FakeHost::ended, this);
    }
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;
    ~FakeHost() {
        if (process_ != nullptr) {
            if (!done_) {
                g_subprocess_force_exit(process_);
                spin_until([this] { return done_; });
            }
            g_object_unref(process_);
        }
    }

    // Waits until the host owns the watcher's name.
    bool wait_for_watcher() {
        bool appeared = false;
        const guint watch = g_bus_watch_name(
            G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer flag) {
                *static_cast<bool*>(flag) = true;
            },
            nullptr, &appeared, nullptr);
        spin_until([&] { return appeared || done_; });
        g_bus_unwatch_name(watch);
        return appeared;
    }

    // Waits for the host to end; its report, or null when it failed.
    json::Value report() {
        EXPECT_TRUE(spin_until([this] { return done_; })) << "the fake host did not end";
        EXPECT_EQ(exit_status_, 0) << output_;
        return exit_status_ == 0 ? parse(output_) : json::Value();
    }

private:
    static void ended(GObject* source, GAsyncResult* result, gpointer user_data) {
        auto& host = *static_cast<FakeHost*>(user_data);
        gchar* output = nullptr;
        GError* error = nullptr;
        auto* process = reinterpret_cast<GSubprocess*>(source);
        if (g_subprocess_communicate_utf8_finish(process, result, &output, nullptr, &error)) {
            host.output_ = output != nullptr ? output : "";
            host.exit_status_ =
                g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
        } else {
            host.output_ = error->message;
            g_error_free(error);
        }
        g_free(output);
        host.done_ = true;
    }

    GSubprocess* process_ = nullptr;
    bool done_ = false;
    int exit_status_ = -1;
    std::string output_;
};

// The fake host as a desktop's tray that stays: "serve", "serve-no-host" or
// "serve-no-property" (see the fixture). Signals make its host leave and come back; it ends
// at destruction, and its watcher's name leaves the bus with it.
class ServingHost {
public:
    explicit ServingHost(const char* mode) {
        process_ = start_fake_host(mode, G_SUBPROCESS_FLAGS_NONE);
    }
    ServingHost(const ServingHost&) = delete;
    ServingHost& operator=(const ServingHost&) = delete;
    ~ServingHost() { end(); }

    void send(int signal) {
        if (process_ != nullptr) {
            g_subprocess_send_signal(process_, signal);
        }
    }

    void end() {
        if (process_ != nullptr) {
            g_subprocess_send_signal(process_, SIGTERM);
            g_subprocess_wait(process_, nullptr, nullptr);
            g_object_unref(process_);
            process_ = nullptr;
        }
    }

private:
    GSubprocess* process_ = nullptr;
};

// The items the watcher holds, asked on the connection the tray uses; none without a watcher.
std::optional<std::vector<std::string>> watcher_items() {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(connection);
    if (reply == nullptr) {
        return std::nullopt;
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    std::vector<std::string> items;
    GVariantIter iter;
    g_variant_iter_init(&iter, boxed);
    const gchar* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item)) {
        items.emplace_back(item);
    }
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return items;
}

// Waits until the watcher holds the item, then lets the tray take in the watcher's answers: the
// tray asks about the host right after it registers, on this same connection, so the answer to
// a later question of ours comes after the tray's.
bool registered_and_settled() {
    const bool registered = spin_until([] {
        const auto items = watcher_items();
        return items && std::ranges::find(*items, item_bus_name) != items->end();
    });
    watcher_items();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return registered;
}

std::string describe(const TrayIconEvent& event) {
    std::string text = "icon ";
    switch (event.kind) {
    case TrayIconEventKind::click:
        text += "click";
        break;
    case TrayIconEventKind::double_click:
        text += "double-click";
        break;
    case TrayIconEventKind::enter:
        text += "enter";
        break;
    case TrayIconEventKind::move:
        text += "move";
        break;
    case TrayIconEventKind::leave:
        text += "leave";
        break;
    }
    switch (event.button) {
    case MouseButton::left:
        text += " left";
        break;
    case MouseButton::right:
        text += " right";
        break;
    case MouseButton::middle:
        text += " middle";
        break;
    }
    text += event.button_state == MouseButtonState::up ? " up" : " down";
    return text;
}

struct Callbacks {
    std::vector<std::string> seen;
};

std::unique_ptr<StatusNotifierTray> make_tray(const TraySpec& spec,
                                              const std::optional<app::RgbaImage>& icon,
                                              Callbacks& callbacks) {
    auto tray = StatusNotifierTray::create(
        spec, icon,
        [&callbacks](const TrayIconEvent& event) { callbacks.seen.push_back(describe(event)); },
        [&callbacks](std::string_view id, std::uint32_t time) {
            callbacks.seen.push_back("menu " + std::string(id) + " at " + std::to_string(time));
        });
    EXPECT_TRUE(tray.has_value()) << (tray ? "" : tray.error().message);
    return tray ? std::move(*tray) : nullptr;
}

TEST(StatusNotifierTray, AHostThatIsAlreadyThereSeesTheItemItsMenuAndItsClicks) {
    FakeHost host("full");
    ASSERT_TRUE(host.wait_for_watcher());
    Callbacks callbacks;
    const auto tray = make_tray(launcher_spec(), two_pixels(), callbacks);
    ASSERT_NE(tray, nullptr);
    json::Value report = host.report();
    ASSERT_TRUE(report.is_object());

    EXPECT_EQ(report["registration"]["service"], item_bus_name);
    EXPECT_EQ(report["registration"]["sender"], own_unique_name());
    EXPECT_EQ(report["registration"]["service_owner"], own_unique_name());

    json::Value& item = report["item"];
    EXPECT_EQ(item["Category"], "ApplicationStatus");
    EXPECT_EQ(item["Id"], "launcher");
    EXPECT_EQ(item["Title"], "Halvoren Launcher");
    EXPECT_EQ(item["Status"], "Active");
    EXPECT_EQ(item["ToolTip"], parse(R"(["", [], "Halvoren Launcher", ""])"));
    EXPECT_EQ(item["IconPixmap"], parse(R"([[2, 1, "4411223388556677"]])"));
    EXPECT_EQ(item["ItemIsMenu"], false);
    EXPECT_EQ(item["Menu"], "/MenuBar");

    EXPECT_EQ(report["menu_properties"]["Version"], 3);
    EXPECT_EQ(report["menu_properties"]["TextDirection"], "ltr");
    EXPECT_EQ(report["menu_properties"]["Status"], "normal");

    // The replies as the fake host got them: {"reply": value} or {"error": D-Bus error name}.
    const struct {
        const char* call;
        const char* expected;
    } replies[] = {
        {"layout", R"({"reply": [1, [0, {"children-display": "submenu"}, [
            [1, {"label": "Abrir Halvoren Launcher", "enabled": true, "visible": true}, []],
            [2, {"label": "Salir", "enabled": true, "visible": true}, []]]]]})"},
        {"layout_root_only", R"({"reply": [1, [0, {}, []]]})"},
        {"layout_of_item", R"({"reply": [1, [2, {"label": "Salir"}, []]]})"},
        {"layout_of_unknown", R"({"error": "org.freedesktop.DBus.Error.InvalidArgs"})"},
        {"group_properties", R"({"reply": [[2, {"label": "Salir", "enabled": true}],
                                          [1, {"label": "Abrir Halvoren Launcher",
                                               "enabled": true}]]})"},
        {"property", R"({"reply": "Abrir Halvoren Launcher"})"},
        {"about_to_show", R"({"reply": false})"},
        {"about_to_show_group", R"({"reply": [[], [5]]})"},
        {"event_unknown", R"({"error": "org.freedesktop.DBus.Error.InvalidArgs"})"},
        {"event_group", R"({"reply": [42]})"},
    };
    for (const auto& [call, expected] : replies) {
        EXPECT_EQ(report[call], parse(expected)) << call;
    }

    // Activate, SecondaryActivate, ContextMenu, Scroll; "clicked" on each item in the layout's
    // order, "hovered" on the first; then the group with one known and one unknown item. Each
    // choice carries its event's time.
    EXPECT_EQ(callbacks.seen,
              (std::vector<std::string>{"icon click left up", "icon click middle up",
                                        "icon click right up", "menu open at 4001",
                                        "menu quit at 4002", "menu quit at 4242"}));
}

// A lone underscore would make the next letter an access key; the menu has none.
TEST(StatusNotifierTray, MenuLabelsShowUnderscoresAsWritten) {
    FakeHost host("full");
    ASSERT_TRUE(host.wait_for_watcher());
    auto spec = launcher_spec();
    spec.menu = {{"log", "Ver_registro"}};
    Callbacks callbacks;
    const auto tray = make_tray(spec, std::nullopt, callbacks);
    ASSERT_NE(tray, nullptr);
    json::Value report = host.report();
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["layout"], parse(R"({"reply": [1, [0, {"children-display": "submenu"}, [
        [1, {"label": "Ver__registro", "enabled": true, "visible": true}, []]]]]})"));
    EXPECT_EQ(callbacks.seen,
              (std::vector<std::string>{"icon click left up", "icon click middle up",
                                        "icon click right up", "menu log at 4001"}));
}

TEST(StatusNotifierTray, RegistersWithEveryWatcherThatAppearsLater) {
    Callbacks callbacks;
    const auto tray = make_tray(launcher_spec(), std::nullopt, callbacks);
    ASSERT_NE(tray, nullptr);
    settle();  // the tray has seen that there is no watcher yet

    for (int round = 0; round < 2; ++round) {
        FakeHost host("properties");
        json::Value report = host.report();
        ASSERT_TRUE(report.is_object()) << "round " << round;
        EXPECT_EQ(report["registration"]["service"], item_bus_name) << "round " << round;
        EXPECT_EQ(report["item"]["Id"], "launcher") << "round " << round;
    }
    EXPECT_TRUE(callbacks.seen.empty());
}

TEST(StatusNotifierTray, IconPixmapIsTheImageInNetworkOrderArgbOrNothing) {
    auto without_window_icon = launcher_spec();
    without_window_icon.use_window_icon = false;
    const struct {
        const char* name;
        TraySpec spec;
        std::optional<app::RgbaImage> icon;
        const char* expected;
    } cases[] = {
        {"image", launcher_spec(), two_pixels(), R"([[2, 1, "4411223388556677"]])"},
        {"no image", launcher_spec(), std::nullopt, "[]"},
        {"pixels missing", launcher_spec(), app::RgbaImage{2, 2, two_pixels().pixels}, "[]"},
        {"pixels left over", launcher_spec(), app::RgbaImage{1, 1, two_pixels().pixels}, "[]"},
        {"no width", launcher_spec(), app::RgbaImage{0, 1, {}}, "[]"},
        {"window icon off", without_window_icon, two_pixels(), "[]"},
    };
    for (const auto& c : cases) {
        Callbacks callbacks;
        const auto tray = make_tray(c.spec, c.icon, callbacks);
        ASSERT_NE(tray, nullptr) << c.name;
        FakeHost host("properties");
        json::Value report = host.report();
        ASSERT_TRUE(report.is_object()) << c.name;
        EXPECT_EQ(report["item"]["IconPixmap"], parse(c.expected)) << c.name;
    }
}

TEST(StatusNotifierTray, HoldsItsNameUntilDestroyedAndRefusesASecondItemMeanwhile) {
    Callbacks callbacks;
    auto tray = make_tray(launcher_spec(), std::nullopt, callbacks);
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(name_has_owner(item_bus_name));

    const auto second = StatusNotifierTray::create(launcher_spec(), std::nullopt, {}, {});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message,
              "No se pudo publicar el icono de la bandeja en el bus de sesión.");
    EXPECT_TRUE(name_has_owner(item_bus_name));  // the failed second one left the first alone

    tray.reset();
    EXPECT_FALSE(name_has_owner(item_bus_name));
    settle();
}

// The icon counts as shown only while a watcher that took the item reports a host; the tray
// follows a host that leaves or comes back and a watcher that leaves the bus.
TEST(StatusNotifierTray, ShownOnlyWhileAWatcherReportsAHost) {
    std::vector<bool> changes;
    auto created = StatusNotifierTray::create(launcher_spec(), std::nullopt, {}, {},
                                              [&changes](bool shown) { changes.push_back(shown); });
    ASSERT_TRUE(created.has_value());
    const std::unique_ptr<StatusNotifierTray> tray = std::move(*created);
    settle();
    EXPECT_FALSE(tray->shown()) << "no watcher";

    for (const char* mode : {"serve-no-host", "serve-no-property"}) {
        SCOPED_TRACE(mode);
        ServingHost host(mode);
        ASSERT_TRUE(registered_and_settled());
        EXPECT_FALSE(tray->shown());
    }
    EXPECT_TRUE(changes.empty());

    ServingHost host("serve");
    ASSERT_TRUE(spin_until([&] { return tray->shown(); }));
    host.send(SIGUSR1);  // the host leaves, the watcher stays
    EXPECT_TRUE(spin_until([&] { return !tray->shown(); }));
    host.send(SIGUSR2);
    EXPECT_TRUE(spin_until([&] { return tray->shown(); }));
    host.end();  // the watcher leaves the bus
    EXPECT_TRUE(spin_until([&] { return !tray->shown(); }));
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace halvoren::shell
