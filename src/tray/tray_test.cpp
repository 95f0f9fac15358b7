/*
 * Runs the window and tray handlers against a FakeDesktopShell and compares what they asked of it:
 * calls() lists the requests in order, events() holds what was emitted, and activations holds what
 * came with the show and focus requests. The fixture's started builds a shell with a registered
 * state, its close-to-tray setting and, if wanted, one running operation; a test then calls one
 * handler and reads the fake. Tests of handlers that need no state construct the fake directly.
 */
#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/builtin_catalog.hpp"
#include "fake_desktop_shell.hpp"
#include "state/state.hpp"
#include "test_folder.hpp"

namespace halvoren {
namespace {

using testing::FakeDesktopShell;
using testing::TestFolder;
using Calls = std::vector<std::string>;

// The handlers' own texts sit in an unnamed namespace and can't be reached from here, so these are
// copies: a change of wording must be made in both places.
constexpr const char* CLOSE_BLOCKED_TEXT =
    "Hay instalaciones en curso. Cancela las descargas o termina el instalador antes de cerrar.";
constexpr const char* QUIT_BLOCKED_TEXT = "Termina o cancela las instalaciones antes de salir.";

// The order counts, since call lists are compared element by element and show_main_window sends
// its three requests in this order.
const Calls BRING_FORWARD = {"show", "unminimize", "focus"};

class Tray : public ::testing::Test {
protected:
    // A shell with a registered state whose close-to-tray setting and running operations are
    // as given.
    std::unique_ptr<FakeDesktopShell> started(bool close_to_tray, bool operation_running) {
        auto shell = std::make_unique<FakeDesktopShell>();
        auto state = init_state(
            product_launcher_config(), Services{}, [this] { return std::optional(folder.path()); },
            std::make_shared<Catalog>(builtin_catalog().value()));
        // An ASSERT would not compile here, as it returns without a value. The message is
        // evaluated only on failure, so error() is not read from a good result.
        EXPECT_TRUE(state) << state.error().message;
        // The caller still gets a shell it can dereference, but one with no state registered; the
        // failure above has already been recorded.
        if (!state) {
            return shell;
        }
        (*state)->settings.with(
            [&](Settings& settings) { settings.close_to_tray = close_to_tray; });
        if (operation_running) {
            (*state)->operations.with([](auto& operations) {
                // The handlers ask just whether operations is empty, so a single entry stands for
                // a running install, whatever its id.
                operations.emplace("ostrana", std::make_shared<CancelFlag>(false));
            });
        }
        shell->set_state(*state);
        return shell;
    }

    // The payloads of the "close-blocked" events, in order.
    static std::vector<json::OrderedValue> close_blocked_payloads(FakeDesktopShell& shell) {
        std::vector<json::OrderedValue> payloads;
        for (const testing::Event& event : shell.events()) {
            // An event of another name fails the test here, though its payload is still collected.
            EXPECT_EQ(event.name, CLOSE_BLOCKED_EVENT);
            payloads.push_back(event.payload);
        }
        return payloads;
    }

    // Each test gets its own fixture and so its own folder, but repeated calls of started within
    // one test share it. started therefore sets close_to_tray on every call, whatever an earlier
    // one left.
    TestFolder folder;
};

TEST_F(Tray, CloseGuard) {
    struct Case {
        bool close_to_tray;
        bool operation_running;
        WindowEvent event;
        CloseDecision decision;
        Calls calls;
        bool blocked_event;
    };
    // The eight rows cover each combination of setting, running operation and event.
    const Case cases[] = {
        // Close-to-tray hides the window whatever runs, and says nothing.
        {true, false, WindowEvent::close_requested, CloseDecision::prevent, {"hide"}, false},
        {true, true, WindowEvent::close_requested, CloseDecision::prevent, {"hide"}, false},
        {false, false, WindowEvent::close_requested, CloseDecision::allow, {}, false},
        {false,
         true,
         WindowEvent::close_requested,
         CloseDecision::prevent,
         {"emit close-blocked"},
         true},
        // Every other event passes untouched.
        {true, false, WindowEvent::other, CloseDecision::allow, {}, false},
        {true, true, WindowEvent::other, CloseDecision::allow, {}, false},
        {false, false, WindowEvent::other, CloseDecision::allow, {}, false},
        {false, true, WindowEvent::other, CloseDecision::allow, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "close to tray " << c.close_to_tray << ", operation " << c.operation_running
                     << ", close request " << (c.event == WindowEvent::close_requested));
        // A new shell for each row, so calls and events of an earlier row can't show up in this
        // one.
        const auto shell = started(c.close_to_tray, c.operation_running);

        EXPECT_EQ(guard_window_close(*shell, c.event), c.decision);
        // Comparing the whole list also catches a request too many, such as a hide on a close that
        // is allowed.
        EXPECT_EQ(shell->calls(), c.calls);
        if (c.blocked_event) {
            // The call list names the event but not its text, so the payload is compared
            // separately.
            EXPECT_EQ(close_blocked_payloads(*shell),
                      std::vector<json::OrderedValue>{json::OrderedValue(CLOSE_BLOCKED_TEXT)});
        } else {
            EXPECT_TRUE(shell->events().empty());
        }
    }
}

// With no tray host showing the icon, a hidden window could not be found again: close-to-tray
// minimises it instead, whatever runs.
TEST_F(Tray, CloseToTrayWithoutATrayIconMinimises) {
    for (const bool operation_running : {false, true}) {
        SCOPED_TRACE(operation_running);
        const auto shell = started(/*close_to_tray=*/true, operation_running);
        // Makes tray_icon_shown() false for the guard, which then takes the minimise branch.
        shell->tray_shown = false;
        EXPECT_EQ(guard_window_close(*shell, WindowEvent::close_requested), CloseDecision::prevent);
        EXPECT_EQ(shell->calls(), Calls{"minimize"});
        EXPECT_TRUE(shell->events().empty());
    }
    // Close-to-tray off: the tray makes no difference.
    const auto shell = started(/*close_to_tray=*/false, /*operation_running=*/false);
    shell->tray_shown = false;
    EXPECT_EQ(guard_window_close(*shell, WindowEvent::close_requested), CloseDecision::allow);
    EXPECT_TRUE(shell->calls().empty());
}

TEST_F(Tray, CloseGuardWithoutStateOrWindow) {
    // Before setup registers the state, a close goes ahead.
    FakeDesktopShell stateless;
    // The guard returns before it reads any setting, since there is no state to read it from.
    EXPECT_EQ(guard_window_close(stateless, WindowEvent::close_requested), CloseDecision::allow);
    EXPECT_TRUE(stateless.calls().empty());

    // A hide that fails still refuses the close.
    const auto shell = started(/*close_to_tray=*/true, /*operation_running=*/false);
    // The guard doesn't look for a window before it asks for the hide, so the request is still
    // recorded and the close is still refused.
    shell->window_exists = false;
    EXPECT_EQ(guard_window_close(*shell, WindowEvent::close_requested), CloseDecision::prevent);
    EXPECT_EQ(shell->calls(), Calls{"hide"});
}

TEST(TrayIcon, OnlyALeftButtonReleaseBringsTheWindowForward) {
    // Five kinds, three buttons and two states make 30 combinations, of which one brings the
    // window forward. A double_click with the left button up is among those that do nothing.
    const TrayIconEventKind kinds[] = {TrayIconEventKind::click, TrayIconEventKind::double_click,
                                       TrayIconEventKind::enter, TrayIconEventKind::move,
                                       TrayIconEventKind::leave};
    const MouseButton buttons[] = {MouseButton::left, MouseButton::right, MouseButton::middle};
    const MouseButtonState states[] = {MouseButtonState::up, MouseButtonState::down};
    for (const TrayIconEventKind kind : kinds) {
        for (const MouseButton button : buttons) {
            for (const MouseButtonState button_state : states) {
                SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(kind)
                                                  << ", button " << static_cast<int>(button)
                                                  << ", state " << static_cast<int>(button_state));
                // No state is registered, because handle_tray_click doesn't ask for one.
                FakeDesktopShell fresh;
                handle_tray_click(fresh, TrayIconEvent{kind, button, button_state, {}});
                const bool left_release = kind == TrayIconEventKind::click &&
                                          button == MouseButton::left &&
                                          button_state == MouseButtonState::up;
                EXPECT_EQ(fresh.calls(), left_release ? BRING_FORWARD : Calls{});
            }
        }
    }
}

TEST_F(Tray, MenuItems) {
    struct Case {
        const char* id;
        bool operation_running;
        bool window_exists;
        Calls calls;
        bool blocked_event;
    };
    // With no window, "open" sends nothing, as show_main_window returns at once, while a refused
    // "quit" still emits its event. An allowed "quit" asks for exit code 0 and nothing else.
    const Case cases[] = {
        {"open", false, true, BRING_FORWARD, false},
        {"open", true, true, BRING_FORWARD, false},
        {"open", false, false, {}, false},
        // Quitting with the window hidden does not show it.
        {"quit", false, true, {"request_exit 0"}, false},
        {"quit", true, true, {"show", "unminimize", "focus", "emit close-blocked"}, true},
        {"quit", true, false, {"emit close-blocked"}, true},
        // Ids compare exactly.
        {"Quit", false, true, {}, false},
        {"quit ", false, true, {}, false},
        {"", false, true, {}, false},
        {"launcher", false, true, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "id \"" << c.id << "\", operation "
                                          << c.operation_running << ", window " << c.window_exists);
        // Close-to-tray is on in every row, which shows that "quit" really asks to exit rather
        // than hiding the window as a close request would.
        const auto shell = started(/*close_to_tray=*/true, c.operation_running);
        shell->window_exists = c.window_exists;

        handle_tray_menu(*shell, c.id);
        EXPECT_EQ(shell->calls(), c.calls);
        if (c.blocked_event) {
            EXPECT_EQ(close_blocked_payloads(*shell),
                      std::vector<json::OrderedValue>{json::OrderedValue(QUIT_BLOCKED_TEXT)});
        } else {
            EXPECT_TRUE(shell->events().empty());
        }
    }
}

TEST(TrayWindow, EachRequestGoesOutWhateverTheOneBeforeGave) {
    for (const char* failing : {"show", "unminimize", "focus"}) {
        SCOPED_TRACE(failing);
        FakeDesktopShell fresh;
        // The fake records a request even when it makes it fail, so the full list is expected also
        // when "show", the first one, fails.
        fresh.failing_requests = {failing};
        show_main_window(fresh);
        EXPECT_EQ(fresh.calls(), BRING_FORWARD);
    }
}

TEST_F(Tray, SecondStartBringsTheWindowForwardAndIgnoresItsArguments) {
    // The running operation shows that a second start isn't refused or reported the way a close or
    // quit would be.
    const auto shell = started(/*close_to_tray=*/false, /*operation_running=*/true);
    on_second_instance(*shell, {"--reset", "halvoren://app/settings"}, "/somewhere");
    EXPECT_EQ(shell->calls(), BRING_FORWARD);
    EXPECT_TRUE(shell->events().empty());

    FakeDesktopShell windowless;
    // show_main_window checks for a window first, so none of its three requests goes out.
    windowless.window_exists = false;
    on_second_instance(windowless, {}, "");
    EXPECT_TRUE(windowless.calls().empty());
}

// The activation that came with the request reaches both the show and the focus request.
TEST_F(Tray, TheUsersActivationReachesTheWindowRequests) {
    // One activation has just a token and the other just a time. equal compares both fields, so a
    // row fails if its value is lost or replaced by a default.
    const Activation token{.token = "escritorio_TIME99", .time = 0};
    const Activation time{.token = {}, .time = 4242};
    const auto equal = [](const Activation& a, const Activation& b) {
        return a.token == b.token && a.time == b.time;
    };
    struct Case {
        const char* name;
        std::function<void(DesktopShell&)> request;
        Activation expected;
    };
    // The lambdas hold token and time by reference, which works because they run before this test
    // returns.
    const Case cases[] = {
        {"second start", [&](DesktopShell& shell) { on_second_instance(shell, {"x"}, "/", token); },
         token},
        {"open", [&](DesktopShell& shell) { handle_tray_menu(shell, "open", time); }, time},
        {"quit refused", [&](DesktopShell& shell) { handle_tray_menu(shell, "quit", time); }, time},
        {"left click",
         [&](DesktopShell& shell) {
             handle_tray_click(shell, TrayIconEvent{TrayIconEventKind::click, MouseButton::left,
                                                    MouseButtonState::up, time});
         },
         time},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The running operation is what makes "quit" bring the window forward; without it the
        // handler would request the exit and pass no activation on.
        const auto shell = started(/*close_to_tray=*/true, /*operation_running=*/true);
        c.request(*shell);
        // Two, not three, since the unminimize request takes no activation. ASSERT stops the test
        // before the indexing below could run past the end.
        ASSERT_EQ(shell->activations.size(), 2u);
        EXPECT_TRUE(equal(shell->activations[0], c.expected));
        EXPECT_TRUE(equal(shell->activations[1], c.expected));
    }
}

TEST(TraySpec, LauncherIcon) {
    const TraySpec spec = launcher_tray_spec();
    EXPECT_EQ(spec.id, "launcher");
    EXPECT_EQ(spec.tooltip, "Halvoren Launcher");
    EXPECT_TRUE(spec.use_window_icon);
    // A left click belongs to handle_tray_click, which brings the window forward, so it must not
    // open the menu as well.
    EXPECT_FALSE(spec.menu_on_left_click);
    ASSERT_EQ(spec.menu.size(), 2u);
    // The ids must equal the strings handle_tray_menu compares with; an item with another id would
    // do nothing when chosen.
    EXPECT_EQ(spec.menu[0].id, "open");
    EXPECT_EQ(spec.menu[0].text, "Abrir Halvoren Launcher");
    EXPECT_EQ(spec.menu[1].id, "quit");
    EXPECT_EQ(spec.menu[1].text, "Salir");
}

}  // namespace
}  // namespace halvoren
