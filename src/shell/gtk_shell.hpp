// The desktop shell on GTK3 and WebKitGTK: the main-thread loop, the window "main" with the
// page served from the embedded assets, the bridge that carries the page's calls and events, the
// tray icon and the self-update facility. The core sees it only as a DesktopShell.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.hpp"
#include "host/desktop_shell.hpp"
#include "host/worker_pool.hpp"
#include "shell/updater.hpp"
#include "support/json.hpp"

namespace halvoren::shell {

class StatusNotifierTray;

// What the program plugs into the shell before its loop starts.
struct ShellHandlers {
    // Called once, on the main thread, when the loop is ready; a failure ends the program.
    std::function<Result<void>(DesktopShell&)> setup;
    // A close request of the window: true keeps the window open.
    std::function<bool(DesktopShell&)> prevent_close;
    // The page's commands; the handler answers every call through its reply.
    std::function<void(ShellPort&, CommandRequest)> command;
    std::function<void(DesktopShell&, const TrayIconEvent&)> tray_click;
    std::function<void(DesktopShell&, std::string_view item_id, const Activation&)> tray_menu;
};

struct ShellOptions {
    // Test builds: software rendering and developer tools.
    bool test_build = false;
};

class GtkShell final : public DesktopShell {
public:
    // Call after gtk_init, on the main thread.
    GtkShell(app::AppContext context, ShellHandlers handlers, ShellOptions options);
    // Removes the tray icon, closes the window and waits for the running tasks and for the
    // installers and uninstallers still running; their answers and events are dropped.
    ~GtkShell() override;

    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Creates the window "main" with its web view and starts loading the page; a failure is a
    // failure to start.
    Result<void> open_window();
    // Opens the window if that has not happened yet, runs setup once the loop is ready and runs
    // the loop until an exit request or the window's close. Returns the exit code, or the setup's
    // failure.
    Result<int> run();
    // Takes the tray icon down; the program's exit does this before it releases the
    // single-instance guard.
    void remove_tray();

    // Runs `work` on the main thread; callable from any thread.
    static void post(std::function<void()> work);
    // Runs `work` on the main thread while the loop runs, as an event of the program (after setup,
    // which runs first if it has not yet), and waits for it: true once it ran. False, without
    // running it, when the loop has ended or ends first, or setup failed. From any thread but the
    // main one.
    bool run_in_loop(std::function<void()> work);
    // From here on `run_in_loop` refuses, and those waiting return; `run` does this once its
    // loop has ended. On the main thread.
    void close_loop_gate();

    // DesktopShell
    std::shared_ptr<State> state() override;
    void spawn(std::function<void()> task) override;
    std::function<void(std::function<void()>)> spawn_later() override;
    void emit(std::string_view event, json::OrderedValue payload) override;
    void register_state(std::shared_ptr<State> state) override;
    bool has_main_window() override;
    bool show_main_window(const Activation& activation) override;
    bool unminimize_main_window() override;
    bool focus_main_window(const Activation& activation) override;
    bool hide_main_window() override;
    bool minimize_main_window() override;
    bool tray_icon_shown() override;
    void request_exit(int code) override;
    Result<void> create_tray(const TraySpec& spec) override;
    Result<void> register_updater(const UpdaterSettings& settings) override;

#ifdef HALVOREN_TEST_HOOKS
    // The single-instance socket's test verbs; called on any thread but the main one, waits for
    // the main thread's answer.
    json::Value test_verb(const json::Value& request);
#endif

    struct Window;     // the GTK objects of the window "main"
    struct Callbacks;  // the GTK and WebKit signal handlers

private:
    friend struct Callbacks;
    struct Pending;

    // Runs setup if it has not run yet, so that every event the program handles comes after it;
    // the loop also runs it as soon as it is idle. False while setup runs or after it failed.
    bool ensure_set_up();
    void create_window();
    // Makes the window's bridge secret and injects the page's scripts with it.
    void install_page_scripts();
    // The bridge: a message of the page, then the operation it names.
    void handle_message(std::string text, std::shared_ptr<Pending> pending);
    void invoke_command(const json::Value& message, std::shared_ptr<Pending> pending);
    void handle_set_theme(const json::Value& message, std::shared_ptr<Pending> pending);
    void handle_updater_check(const json::Value& message, std::shared_ptr<Pending> pending);
    void handle_updater_install(const json::Value& message, std::shared_ptr<Pending> pending);
    void handle_updater_close(const json::Value& message, std::shared_ptr<Pending> pending);
    void send_to_page(std::string_view kind, std::string name, std::string payload_json);
    void set_theme(const json::Value& theme);
    // Hands the desktop's activation token to the window system before the window is presented.
    void take_activation(const Activation& activation);
    void tray_shown_changed();

    app::AppContext context_;
    ShellHandlers handlers_;
    ShellOptions options_;

    std::mutex state_mutex_;
    std::shared_ptr<State> state_;

    std::unique_ptr<Window> window_;
    std::unique_ptr<StatusNotifierTray> tray_;
    std::optional<bool> system_prefers_dark_;  // the GTK setting as the loop found it

    std::shared_ptr<const Updater> updater_;
    std::map<std::uint32_t, UpdateOffer> offers_;  // the page's update handles, by rid
    std::uint32_t next_rid_ = 1;

    int exit_code_ = 0;
    bool quit_requested_ = false;
    bool loop_running_ = false;
    enum class SetupStage { waiting, running, done, failed };
    SetupStage setup_stage_ = SetupStage::waiting;
    std::optional<CommandError> setup_failure_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

    struct LoopGate {
        std::mutex mutex;
        std::condition_variable changed;
        bool closed = false;
    };
    std::shared_ptr<LoopGate> loop_gate_ = std::make_shared<LoopGate>();
    WorkerPool pool_;  // last: its tasks end while the rest of the shell still stands
};

}  // namespace halvoren::shell
