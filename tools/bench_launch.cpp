// bench_launch: times starts of the launcher against starts of a bare window, for
// scripts/bench_launch.sh. A developer tool: never shipped, never a test.
//
//     bench_launch LAUNCHER BARE_WINDOW SOCKET LOG [--runs N]
//
// Starts BARE_WINDOW and LAUNCHER in turn, N times each (default 7), and times each start to the
// same moment: the document complete and the home view's hero in it. The bare window says so on
// its standard output (it polls its page every 10 ms); the launcher (a test build) is polled every
// 10 ms through its single-instance SOCKET with the same script, and ended through its tray menu.
// Both outputs go to LOG. Prints each start, both medians, when the navigation started after the
// launch (from the page's own clock), and "launcher / bare window R". The environment (display,
// bus, folders) is the caller's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "instance_socket.hpp"
#include "pipe_line.hpp"
#include "support/json.hpp"

extern char** environ;

namespace {

using namespace halvoren;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The page's time origin once the home view stands, else 0: one answer for both programs.
constexpr const char* READY_SCRIPT =
    "return document.readyState === 'complete' && document.querySelector('main .hero') !== null "
    "? performance.timeOrigin : 0;";
constexpr auto LIMIT = 120s;

struct Start {
    double ms = 0;             // from the spawn to the moment
    double navigation_ms = 0;  // from the spawn to the navigation's start, by the page's clock
};

pid_t spawn(const std::vector<std::string>& argv, const std::string& log, int out_fd) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    } else {
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
    }
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

double wall_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<Start> time_bare_window(const std::string& program, const std::string& log) {
    int ends[2];
    if (::pipe(ends) != 0) {
        return std::nullopt;
    }
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    const double launched = wall_ms();
    const auto start = Clock::now();
    const pid_t pid = spawn({program}, log, ends[1]);
    ::close(ends[1]);
    const std::string line = testing::read_first_line(ends[0], LIMIT);
    const auto ready = Clock::now();
    ::close(ends[0]);
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        wait_exit(pid, 10s);
    }
    if (!line.starts_with("ready ")) {
        return std::nullopt;
    }
    return Start{std::chrono::duration<double, std::milli>(ready - start).count(),
                 std::stod(line.substr(6)) - launched};
}

std::optional<Start> time_launcher(const std::string& program, const std::string& socket_path,
                                   const std::string& log) {
    const double launched = wall_ms();
    const auto start = Clock::now();
    const pid_t pid = spawn({program}, log, -1);
    if (pid <= 0) {
        return std::nullopt;
    }
    std::optional<Start> timed;
    const json::Value ask{{"testVerb", "eval"}, {"script", READY_SCRIPT}};
    while (!timed && Clock::now() - start < LIMIT) {
        const auto answer = testing::send_test_verb(socket_path, ask);
        if (answer && answer->contains("ok") && (*answer)["ok"].is_number() &&
            (*answer)["ok"].get<double>() > 0) {
            timed = Start{std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                          (*answer)["ok"].get<double>() - launched};
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    testing::send_test_verb(socket_path, json::Value{{"testVerb", "tray-menu"}, {"item", "quit"}});
    if (!wait_exit(pid, 30s)) {
        std::fputs("bench_launch: the launcher did not end; killed\n", stderr);
    }
    return timed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fputs("usage: bench_launch LAUNCHER BARE_WINDOW SOCKET LOG [--runs N]\n", stderr);
        return 2;
    }
    const std::string launcher = argv[1];
    const std::string bare = argv[2];
    const std::string socket_path = argv[3];
    const std::string log = argv[4];
    int runs = 7;
    if (argc == 7 && std::string_view(argv[5]) == "--runs") {
        runs = std::max(1, std::stoi(argv[6]));
    }
    std::vector<double> bare_ms, launcher_ms, bare_nav, launcher_nav;
    for (int run = 0; run < runs; ++run) {
        // Alternating, so a change in the machine's load falls on both.
        const auto b = time_bare_window(bare, log);
        const auto l = time_launcher(launcher, socket_path, log);
        if (!b || !l) {
            std::fprintf(stderr, "bench_launch: run %d did not reach the home view (see %s)\n",
                         run + 1, log.c_str());
            return 1;
        }
        std::printf(
            "run %d: bare window %.0f ms (navigation +%.0f), launcher %.0f ms "
            "(navigation +%.0f)\n",
            run + 1, b->ms, b->navigation_ms, l->ms, l->navigation_ms);
        std::fflush(stdout);
        bare_ms.push_back(b->ms);
        launcher_ms.push_back(l->ms);
        bare_nav.push_back(b->navigation_ms);
        launcher_nav.push_back(l->navigation_ms);
    }
    const double b = median(bare_ms);
    const double l = median(launcher_ms);
    std::printf("bare window: median %.0f ms to the home view (navigation started +%.0f ms)\n", b,
                median(bare_nav));
    std::printf("launcher: median %.0f ms to the home view (navigation started +%.0f ms)\n", l,
                median(launcher_nav));
    std::printf("launcher / bare window %.2f\n", l / b);
    return 0;
}
