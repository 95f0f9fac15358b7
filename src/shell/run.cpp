#include "shell/run.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "app/app_context.hpp"
#include "app/updater_settings.hpp"
#include "lib/dispatcher.hpp"
#include "lib/setup.hpp"
#include "os/folders.hpp"
#include "product_config.hpp"
#include "shell/glib_ref.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/test_config.hpp"
#include "shell/web_sandbox.hpp"
#include "state/state.hpp"
#include "support/clock.hpp"
#include "tray/tray.hpp"

namespace halvoren::shell {

namespace {

constexpr std::size_t CONTEXT_STACK = std::size_t{8} << 20;  // 8 MiB
constexpr int START_FAILURE = 101;
// The product's icon, installed beside the executable.
constexpr std::string_view ICON_FILE = "icons/halvoren-launcher.png";

int start_failure(std::string_view cause) {
    std::fprintf(stderr, "No se pudo iniciar Halvoren Launcher: %.*s\n",
                 static_cast<int>(cause.size()), cause.data());
    return START_FAILURE;
}

// Decodes the icon file with gdk-pixbuf into rows of RGBA; none when it is missing or unreadable.
std::optional<app::RgbaImage> load_icon() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    const std::string file = (executable.parent_path() / ICON_FILE).string();
    const GObjectRef<GdkPixbuf> decoded(gdk_pixbuf_new_from_file(file.c_str(), nullptr));
    if (!decoded) {
        return std::nullopt;
    }
    std::optional<app::RgbaImage> image;
    if (gdk_pixbuf_get_bits_per_sample(decoded.get()) == 8 &&
        gdk_pixbuf_get_colorspace(decoded.get()) == GDK_COLORSPACE_RGB) {
        const GObjectRef<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(decoded.get(), FALSE, 0, 0, 0));
        const int width = gdk_pixbuf_get_width(rgba.get());
        const int height = gdk_pixbuf_get_height(rgba.get());
        const int stride = gdk_pixbuf_get_rowstride(rgba.get());
        const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
        app::RgbaImage out{width, height, {}};
        const auto row = static_cast<std::size_t>(width) * 4;
        out.pixels.reserve(row * static_cast<std::size_t>(height));
        for (int y = 0; y < height; ++y) {
            const guchar* start = pixels + static_cast<std::ptrdiff_t>(y) * stride;
            out.pixels.insert(out.pixels.end(), start, start + row);
        }
        image = std::move(out);
    }
    return image;
}

// The web engine ends the program with a fatal message (a trap) when its sandbox cannot start;
// the launcher ends then as at any other start failure.
void on_fatal_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    const std::string text = message != nullptr ? message : "";
    if ((level & G_LOG_LEVEL_ERROR) != 0 && is_sandbox_start_failure(text)) {
        start_failure("el entorno aislado de la página no pudo arrancar (" + text + ")");
        std::_Exit(START_FAILURE);
    }
    g_log_default_handler(domain, level, message, nullptr);
}

struct ContextSlot {
    std::optional<app::AppContext> context;
    std::string failure;
};

void* context_thread_body(void* data) {
    auto* slot = static_cast<ContextSlot*>(data);
    try {
        slot->context = app::build_app_context(app::embedded_assets(), &load_icon);
    } catch (const std::exception& error) {
        slot->failure = error.what();
    } catch (...) {
        slot->failure = "unknown error";
    }
    return nullptr;
}

// The context is built on a thread of its own only for its 8 MiB stack; nothing else runs
// meanwhile. A failure is the program's exit code, its reason already printed.
std::expected<app::AppContext, int> build_context_on_large_stack() {
    ContextSlot slot;
    pthread_attr_t attributes;
    pthread_t thread;
    const bool created = pthread_attr_init(&attributes) == 0 &&
                         pthread_attr_setstacksize(&attributes, CONTEXT_STACK) == 0 &&
                         pthread_create(&thread, &attributes, &context_thread_body, &slot) == 0;
    pthread_attr_destroy(&attributes);
    if (!created) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        return std::unexpected(START_FAILURE);
    }
    pthread_join(thread, nullptr);
    if (!slot.context) {
        return std::unexpected(start_failure("no se pudo construir el contexto de la aplicación (" +
                                             slot.failure + ")"));
    }
    return std::move(*slot.context);
}

struct StartConfig {
    LauncherConfig launcher = product_launcher_config();
    LocalDataFolder local_data_folder = [] { return os::local_app_data_dir(); };
    bool record_opener = false;
};

Result<StartConfig> start_config() {
    StartConfig start;
#ifdef HALVOREN_TEST_HOOKS
    TestConfig test = HALVOREN_TRY(read_test_config());
    if (test.data_dir) {
        start.local_data_folder = [dir = *test.data_dir]() -> std::optional<std::filesystem::path> {
            return dir;
        };
    }
    apply_test_config_members(test, start.launcher);
    if (test.extra_ca_pem) {
        start.launcher.network.extra_ca_pem = *test.extra_ca_pem;
    }
    start.record_opener = test.record_opener;
#endif
    return start;
}

}  // namespace

int run(const SecondStart& me) {
    // The guard comes first: a second start hands over and ends before any folder or window.
    auto acquired = acquire_single_instance(product::identifier, me, SECOND_START_WAIT);
    if (!acquired) {
        return start_failure(acquired.error().message);
    }
    if (const auto* role = std::get_if<InstanceRole>(&*acquired)) {
        // A second start ends with 0 even when the running instance did not take it in time.
        if (*role == InstanceRole::unanswered) {
            std::fprintf(stderr, "%s\n", unanswered_text().c_str());
        }
        return 0;
    }
    std::unique_ptr<SingleInstance> instance =
        std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired));

    // Before any other thread and before GLib reads (and keeps) the folders.
    name_sandbox_folders_by_real_paths();
    name_accessibility_bus_by_real_path();
    g_log_set_handler(
        nullptr,
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        &on_fatal_log, nullptr);

    Result<StartConfig> start = start_config();
    if (!start) {
        return start_failure(start.error().message);
    }

    std::expected<app::AppContext, int> context = build_context_on_large_stack();
    if (!context) {
        return context.error();
    }
    context->config.plugins["updater"] = updater_settings_json(
        make_updater_settings(start->launcher.api_base, start->launcher.release_public_key));

    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        return start_failure("no se pudo abrir la pantalla (GTK)");
    }

    ShellOptions options;
#ifdef HALVOREN_TEST_HOOKS
    options.test_build = true;
#endif
    ShellHandlers handlers;
    handlers.setup = [&start](DesktopShell& shell) -> Result<void> {
        Services services = system_services();
        if (start->record_opener) {
            services.open_url = [&shell](const std::string& url) {
                shell.emit("opened-url", json::OrderedValue(url));
                return true;
            };
        }
        return setup_launcher(shell, SetupOptions{start->launcher, std::move(services),
                                                  start->local_data_folder, system_clock()});
    };
    handlers.prevent_close = [](DesktopShell& shell) {
        return guard_window_close(shell, WindowEvent::close_requested) == CloseDecision::prevent;
    };
    handlers.command = [](ShellPort& shell, CommandRequest request) {
        // An unknown name is rejected through the request's own reply.
        handle_command(shell, std::move(request));
    };
    handlers.tray_click = [](DesktopShell& shell, const TrayIconEvent& event) {
        handle_tray_click(shell, event);
    };
    handlers.tray_menu = [](DesktopShell& shell, std::string_view item,
                            const Activation& activation) {
        handle_tray_menu(shell, item, activation);
    };

    auto shell =
        std::make_unique<GtkShell>(std::move(*context), std::move(handlers), std::move(options));
    GtkShell* target = shell.get();
    SingleInstance::OnTestVerb on_test_verb;
#ifdef HALVOREN_TEST_HOOKS
    on_test_verb = [target](const json::Value& request) { return target->test_verb(request); };
#endif
    // A later start is acknowledged only once its window request ran in the loop; one that comes
    // as the loop ends is refused, and tries again to become the running instance.
    Result<void> listening = instance->listen(
        [target](SecondStart later) {
            return target->run_in_loop([target, &later] {
                on_second_instance(*target, later.arguments, later.working_dir,
                                   Activation{.token = later.activation_token, .time = 0});
            });
        },
        std::move(on_test_verb));
    if (!listening) {
        return start_failure(listening.error().message);
    }

    if (Result<void> opened = shell->open_window(); !opened) {
        shell->close_loop_gate();
        instance->stop_serving();
        return start_failure(opened.error().message);
    }
    Result<int> ran = shell->run();
    // Exit handling: later starts are no longer taken (the serving thread stops before the shell
    // it calls into is destroyed), the tray icon goes, the running tasks and installers drain,
    // and only then is the guard released, so that no second instance runs beside this one.
    shell->close_loop_gate();
    instance->stop_serving();
    shell->remove_tray();
    shell.reset();
    instance.reset();
    if (!ran) {
        std::fprintf(stderr, "Halvoren Launcher no pudo prepararse: %s\n",
                     ran.error().message.c_str());
        return 1;
    }
    return *ran;
}

}  // namespace halvoren::shell
