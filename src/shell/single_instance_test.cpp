#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "product_config.hpp"
#include "test_folder.hpp"

extern char** environ;

namespace halvoren::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestFolder;

constexpr const char* HELPER_VARIABLE = "HALVOREN_SINGLE_INSTANCE_HELPER";
constexpr const char* NO_ANSWER = "Halvoren Launcher ya está en marcha pero no responde.";
constexpr const char* UNSAFE_FOLDER = "La carpeta de ejecución no es segura.";
constexpr uid_t FOREIGN_UID = 65534;

// Exit codes of the helper.
constexpr int HANDED_OVER = 0;
constexpr int BECAME_PRIMARY = 3;
constexpr int FAILED = 1;
constexpr int FOREIGN_REFUSED = 0;
constexpr int FOREIGN_ANSWERED = 4;
constexpr int FOREIGN_UNREACHED = 5;
constexpr int UNANSWERED = 6;

// This test program started again as another process. The helper's task is in the
// environment: "second:ID" starts as a later start would and ends with its role ("impatient:ID"
// the same, waiting half a second at most); "primary:ID"
// takes the guard, says "ready" on its output and waits to be killed; "foreign:SOCKET" sends a
// start's line to SOCKET as another user.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    arguments.erase(arguments.begin());  // the program
    return arguments;
}

[[noreturn]] void run_foreign(const std::string& socket_path) {
    if (::setgid(FOREIGN_UID) != 0 || ::setuid(FOREIGN_UID) != 0) {
        std::_Exit(FAILED);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        std::_Exit(FOREIGN_UNREACHED);
    }
    const std::string line = "{\"arguments\":[\"foreign\"],\"workingDir\":\"/\"}\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
        std::_Exit(FOREIGN_REFUSED);  // already dropped
    }
    char buffer[64];
    pollfd polled{fd, POLLIN, 0};
    if (::poll(&polled, 1, 60'000) != 1) {
        std::_Exit(FAILED);
    }
    std::_Exit(::recv(fd, buffer, sizeof(buffer), 0) > 0 ? FOREIGN_ANSWERED : FOREIGN_REFUSED);
}

[[noreturn]] void run_helper(const std::string& task) {
    const std::size_t colon = task.find(':');
    const std::string kind = task.substr(0, colon);
    const std::string subject = task.substr(colon + 1);
    if (kind == "foreign") {
        run_foreign(subject);
    }
    // The working folder and the activation token as the launcher takes them.
    SecondStart me = this_start(0, nullptr);
    me.arguments = own_arguments();
    auto acquired =
        acquire_single_instance(subject, me, kind == "impatient" ? 500ms : SECOND_START_WAIT);
    if (!acquired) {
        std::fprintf(stderr, "%s\n", acquired.error().message.c_str());
        std::_Exit(FAILED);
    }
    if (std::holds_alternative<InstanceRole>(*acquired)) {
        std::_Exit(std::get<InstanceRole>(*acquired) == InstanceRole::handed_over ? HANDED_OVER
                                                                                  : UNANSWERED);
    }
    if (kind != "primary") {
        std::_Exit(BECAME_PRIMARY);
    }
    auto& guard = std::get<std::unique_ptr<SingleInstance>>(*acquired);
    if (!guard->listen([](SecondStart) { return true; })) {
        std::_Exit(FAILED);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}

[[maybe_unused]] const bool helper_ran = [] {
    if (const char* task = std::getenv(HELPER_VARIABLE)) {
        run_helper(task);
    }
    return false;
}();

struct Helper {
    pid_t pid = -1;
    int output = -1;  // its standard output and error

    ~Helper() {
        if (output >= 0) {
            ::close(output);
        }
    }

    // Everything it wrote until it ended or `limit` passed.
    std::string read_all(std::chrono::milliseconds limit = 60s) const {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd polled{output, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&polled, 1, static_cast<int>(left.count())) != 1) {
                return text;
            }
            char buffer[256];
            const ssize_t got = ::read(output, buffer, sizeof(buffer));
            if (got <= 0) {
                return text;
            }
            text.append(buffer, static_cast<std::size_t>(got));
            if (text.ends_with("ready\n")) {
                return text;
            }
        }
    }

    int wait_exit() const {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status)) {
            return 128 + WTERMSIG(status);
        }
        return WEXITSTATUS(status);
    }
};

// Starts `program` in `working_dir` with `arguments` and this process's environment, whose
// XDG_RUNTIME_DIR the tests set, and with `task` for a helper.
std::unique_ptr<Helper> start_program(const fs::path& program, const std::string& task,
                                      const std::vector<std::string>& arguments,
                                      const fs::path& working_dir) {
    std::vector<std::string> texts = {program.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::string task_entry = std::string(HELPER_VARIABLE) + "=" + task;
    std::vector<char*> envp;
    if (!task.empty()) {
        envp.push_back(task_entry.data());
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        envp.push_back(*entry);
    }
    envp.push_back(nullptr);
    const std::string folder = working_dir.string();

    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    auto helper = std::make_unique<Helper>();
    helper->pid = ::fork();
    if (helper->pid == 0) {
        // Only calls that are safe after a fork in a threaded process.
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        if (::chdir(folder.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    helper->output = pipe_fds[0];
    return helper;
}

// This program started again as a helper with `task`.
std::unique_ptr<Helper> start_helper(const std::string& task,
                                     const std::vector<std::string>& arguments,
                                     const fs::path& working_dir = fs::current_path()) {
    return start_program(fs::read_symlink("/proc/self/exe"), task, arguments, working_dir);
}

// What the primary's callback received, on the guard's thread.
class Inbox {
public:
    SingleInstance::OnSecondStart callback() {
        return [this](SecondStart start) {
            std::lock_guard lock(mutex_);
            starts_.push_back(std::move(start));
            return true;
        };
    }

    std::vector<SecondStart> starts() {
        std::lock_guard lock(mutex_);
        return starts_;
    }

private:
    std::mutex mutex_;
    std::vector<SecondStart> starts_;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_variable("XDG_RUNTIME_DIR", runtime.path().string());
        identifier = std::string(product::identifier) + ".test-" + std::to_string(::getpid());
    }
    // The environment as it was: later tests, and the temp folder, depend on it.
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    // Sets (or with none, removes) a variable until the end of the test.
    void set_variable(const std::string& name, const std::optional<std::string>& value) {
        if (!saved.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::unique_ptr<SingleInstance> primary(const SecondStart& me = {}) {
        auto acquired = acquire_single_instance(identifier, me, 2s);
        EXPECT_TRUE(acquired) << acquired.error().message;
        if (!acquired || !std::holds_alternative<std::unique_ptr<SingleInstance>>(*acquired)) {
            ADD_FAILURE() << "not the primary";
            return nullptr;
        }
        return std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired));
    }

    fs::path folder() const { return runtime.path() / identifier; }

    TestFolder runtime;
    std::string identifier;
    std::map<std::string, std::optional<std::string>> saved;
};

TEST_F(SingleInstanceTest, ASecondStartInAnotherProcessHandsOverItsArgumentsAndFolder) {
    const std::unique_ptr<SingleInstance> guard = primary();
    ASSERT_TRUE(guard);
    Inbox inbox;
    ASSERT_TRUE(guard->listen(inbox.callback()));

    TestFolder work;
    const std::vector<std::string> arguments = {"--reset", "con espacio", "ñandú", "",
                                                "{\"testVerb\":\"x\"}"};
    const auto second = start_helper("second:" + identifier, arguments, work.path());
    const std::string output = second->read_all();
    EXPECT_EQ(second->wait_exit(), HANDED_OVER) << output;

    const std::vector<SecondStart> starts = inbox.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].arguments, arguments);
    EXPECT_EQ(starts[0].working_dir, fs::canonical(work.path()).string());
}

// The desktop's activation token of a later start reaches the running instance: Wayland's
// first, else the X11 startup id.
TEST_F(SingleInstanceTest, TheLaterStartsActivationTokenTravelsWithIt) {
    const std::unique_ptr<SingleInstance> guard = primary();
    ASSERT_TRUE(guard);
    Inbox inbox;
    ASSERT_TRUE(guard->listen(inbox.callback()));
    struct Case {
        std::optional<std::string> wayland;
        std::optional<std::string> x11;
        std::string expected;
    };
    const Case cases[] = {
        {"wayland-token", "x11-id_TIME12", "wayland-token"},
        {std::nullopt, "x11-id_TIME12", "x11-id_TIME12"},
        {"", "x11-id_TIME12", "x11-id_TIME12"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        set_variable("XDG_ACTIVATION_TOKEN", c.wayland);
        set_variable("DESKTOP_STARTUP_ID", c.x11);
        const auto second = start_helper("second:" + identifier, {});
        const std::string output = second->read_all();
        EXPECT_EQ(second->wait_exit(), HANDED_OVER) << output;
    }
    const std::vector<SecondStart> starts = inbox.starts();
    ASSERT_EQ(starts.size(), std::size(cases));
    for (std::size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(starts[i].activation_token, cases[i].expected) << "case " << i;
    }
}

// An instance that is ending refuses hand-overs, and stops serving, while it still holds the
// guard: a later start is not acknowledged, does not become a second running instance while
// the guard is held, and takes the guard itself once it is released.
TEST_F(SingleInstanceTest, AStartThatIsRefusedTakesTheGuardOnceItIsReleased) {
    for (const bool stops_serving : {false, true}) {
        SCOPED_TRACE(stops_serving ? "channel closed" : "hand-over refused");
        std::unique_ptr<SingleInstance> guard = primary();
        ASSERT_TRUE(guard);
        std::mutex mutex;
        int refused = 0;
        ASSERT_TRUE(guard->listen([&](SecondStart) {
            const std::lock_guard lock(mutex);
            ++refused;
            return false;
        }));
        if (stops_serving) {
            guard->stop_serving();
            EXPECT_FALSE(fs::exists(folder() / "instance.sock"));
        }
        const auto second = start_helper("second:" + identifier, {});
        if (!stops_serving) {
            // Until the start has been refused at least once.
            const auto limit = std::chrono::steady_clock::now() + 30s;
            for (;;) {
                {
                    const std::lock_guard lock(mutex);
                    if (refused > 0) {
                        break;
                    }
                }
                ASSERT_LT(std::chrono::steady_clock::now(), limit) << "never asked";
                std::this_thread::sleep_for(10ms);
            }
        }
        int status = 0;
        EXPECT_EQ(::waitpid(second->pid, &status, WNOHANG), 0) << "ended while the guard is held";
        guard.reset();
        const std::string output = second->read_all();
        EXPECT_EQ(second->wait_exit(), BECAME_PRIMARY) << output;
    }
}

TEST_F(SingleInstanceTest, AStaleSocketOfAKilledPrimaryIsReplaced) {
    const auto killed = start_helper("primary:" + identifier, {});
    ASSERT_EQ(killed->read_all(), "ready\n");

    // While it runs, a start in this process is handed over to it.
    auto handed = acquire_single_instance(identifier, {{"x"}, "/", ""}, 10s);
    ASSERT_TRUE(handed) << handed.error().message;
    EXPECT_TRUE(std::holds_alternative<InstanceRole>(*handed));

    ASSERT_EQ(::kill(killed->pid, SIGKILL), 0);
    EXPECT_EQ(killed->wait_exit(), 128 + SIGKILL);
    ASSERT_TRUE(fs::is_socket(folder() / "instance.sock"));

    const std::unique_ptr<SingleInstance> guard = primary();
    ASSERT_TRUE(guard);
    Inbox inbox;
    ASSERT_TRUE(guard->listen(inbox.callback()));
    const auto second = start_helper("second:" + identifier, {"again"});
    const std::string output = second->read_all();
    EXPECT_EQ(second->wait_exit(), HANDED_OVER) << output;
    ASSERT_EQ(inbox.starts().size(), 1u);
    EXPECT_EQ(inbox.starts()[0].arguments, std::vector<std::string>{"again"});
}

TEST_F(SingleInstanceTest, APrimaryThatNeverAnswersLeavesTheStartUnanswered) {
    // Holds the lock and the socket but never accepts.
    const std::unique_ptr<SingleInstance> guard = primary();
    ASSERT_TRUE(guard);

    const auto second = start_helper("impatient:" + identifier, {});
    const std::string output = second->read_all();
    EXPECT_EQ(second->wait_exit(), UNANSWERED) << output;

    // Without even a socket (a primary between its lock and its socket, forever).
    ::unlink(guard->socket_path().c_str());
    auto in_process = acquire_single_instance(identifier, {}, 200ms);
    ASSERT_TRUE(in_process) << in_process.error().message;
    EXPECT_EQ(std::get<InstanceRole>(*in_process), InstanceRole::unanswered);
}

TEST_F(SingleInstanceTest, FolderSocketAndLockAreTheUsersAlone) {
    // An existing folder with wider rights is narrowed.
    fs::create_directory(folder());
    fs::permissions(folder(), fs::perms(0755));

    std::unique_ptr<SingleInstance> guard = primary();
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->folder(), folder().string());

    struct stat info {};
    ASSERT_EQ(::lstat(folder().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(guard->socket_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat(guard->lock_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Dropping the guard removes the socket and frees the lock.
    guard.reset();
    EXPECT_FALSE(fs::exists(folder() / "instance.sock"));
    EXPECT_TRUE(primary());
}

TEST_F(SingleInstanceTest, AFolderThatIsNotOursIsRefused) {
    TestFolder elsewhere;
    fs::create_directory_symlink(elsewhere.path(), folder());
    auto through_link = acquire_single_instance(identifier, {}, 1s);
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().message, UNSAFE_FOLDER);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    fs::remove(folder());

    if (::geteuid() != 0) {
        GTEST_SKIP() << "a folder of another user needs root to make";
    }
    fs::create_directory(folder());
    ASSERT_EQ(::chown(folder().c_str(), FOREIGN_UID, FOREIGN_UID), 0);
    auto foreign = acquire_single_instance(identifier, {}, 1s);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message, UNSAFE_FOLDER);
}

// Without a runtime folder the guard keeps a private folder in the user's own state folder, and
// nothing in the shared temporary folder, where another user could take a name first (here: the
// links such a user could leave at the names a temporary folder would have used).
TEST_F(SingleInstanceTest, WithoutARuntimeFolderAPrivateOneInTheStateFolder) {
    TestFolder temp;
    TestFolder home;
    TestFolder elsewhere;
    for (const std::string& taken : {identifier, identifier + "-" + std::to_string(::geteuid())}) {
        fs::create_directory_symlink(elsewhere.path(), temp.path() / taken);
    }
    set_variable("XDG_RUNTIME_DIR", std::nullopt);
    set_variable("TMPDIR", temp.path().string());
    set_variable("HOME", home.path().string());
    struct Case {
        const char* name;
        std::optional<std::string> state_home;
        fs::path expected;
    };
    const Case cases[] = {
        {"XDG_STATE_HOME", (home.path() / "state").string(), home.path() / "state" / identifier},
        {"no XDG_STATE_HOME", std::nullopt, home.path() / ".local/state" / identifier},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_variable("XDG_STATE_HOME", c.state_home);
        const std::unique_ptr<SingleInstance> guard = primary();
        ASSERT_TRUE(guard);
        EXPECT_EQ(guard->folder(), c.expected.string());
        EXPECT_EQ(fs::symlink_status(c.expected).permissions(), fs::perms(0700));
        Inbox inbox;
        ASSERT_TRUE(guard->listen(inbox.callback()));
        auto handed = acquire_single_instance(identifier, {{"x"}, "/", ""}, 10s);
        ASSERT_TRUE(handed) << handed.error().message;
        EXPECT_EQ(std::get<InstanceRole>(*handed), InstanceRole::handed_over);
        EXPECT_EQ(inbox.starts().size(), 1u);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// A connection to the guard's socket, held open by the test.
class RawClient {
public:
    explicit RawClient(const std::string& socket_path)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ADD_FAILURE() << "cannot connect";
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() { ::close(fd_); }

    // How much of `bytes` went out before the other side stopped taking them.
    std::size_t send(std::string_view bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    }

    // Ends the sending side and reads the answer; none when the connection closed without one.
    std::optional<std::string> answer() const {
        ::shutdown(fd_, SHUT_WR);
        std::string answer;
        char buffer[256];
        pollfd polled{fd_, POLLIN, 0};
        while (::poll(&polled, 1, 60'000) == 1) {
            const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        if (answer.empty()) {
            return std::nullopt;
        }
        return answer;
    }

private:
    int fd_;
};

// One raw connection: sends `line` and returns the one-line answer, none when the primary
// closed the connection without one.
std::optional<std::string> send_line(const std::string& socket_path, const std::string& line) {
    const RawClient client(socket_path);
    client.send(line);
    return client.answer();
}

TEST_F(SingleInstanceTest, OnlyAWellFormedStartIsTakenAndTestRequestsOnlyInTestBuilds) {
    const std::unique_ptr<SingleInstance> guard = primary();
    ASSERT_TRUE(guard);
    Inbox inbox;
    std::vector<json::Value> verbs;
    ASSERT_TRUE(guard->listen(inbox.callback(), [&verbs](const json::Value& request) {
        verbs.push_back(request);
        return json::Value{{"pong", request["testVerb"]}};
    }));

    for (const std::string line :
         {"not json\n", "[]\n", "{\"arguments\":[\"a\"]}\n",
          "{\"arguments\":[1],\"workingDir\":\"/\"}\n",
          "{\"arguments\":\"a\",\"workingDir\":\"/\"}\n",
          "{\"arguments\":[],\"workingDir\":\"/\",\"extra\":1}\n",
          "{\"arguments\":[],\"workingDir\":\"/\",\"activationToken\":1}\n",
          "{\"arguments\":[],\"workingDir\":\"/\",\"activationToken\":\"t\",\"extra\":1}\n",
          "{\"arguments\":[],\"workingDir\":\"/\",\"workingDir\":\"/\"}\n",
          "{\"arguments\":[],\"workingDir\":\"/\"}"}) {  // no line feed before the close
        SCOPED_TRACE(line);
        EXPECT_EQ(send_line(guard->socket_path(), line), std::nullopt);
    }
    EXPECT_TRUE(inbox.starts().empty());

    const std::optional<std::string> verb =
        send_line(guard->socket_path(), "{\"testVerb\":\"ping\",\"n\":1}\n");
#ifdef HALVOREN_TEST_HOOKS
    EXPECT_EQ(verb, "{\"pong\":\"ping\"}\n");
    ASSERT_EQ(verbs.size(), 1u);
    EXPECT_EQ(verbs[0], (json::Value{{"testVerb", "ping"}, {"n", 1}}));
#else
    EXPECT_EQ(verb, std::nullopt);
    EXPECT_TRUE(verbs.empty());
#endif
    EXPECT_TRUE(inbox.starts().empty());

    // The guard still serves a proper start after all of these, with or without a token.
    EXPECT_EQ(send_line(guard->socket_path(), "{\"arguments\":[\"b\"],\"workingDir\":\"/w\"}\n"),
              "{\"ok\":true}\n");
    EXPECT_EQ(
        send_line(guard->socket_path(),
                  "{\"arguments\":[],\"workingDir\":\"/\",\"activationToken\":\"t_TIME9\"}\n"),
        "{\"ok\":true}\n");
    ASSERT_EQ(inbox.starts().size(), 2u);
    EXPECT_EQ(inbox.starts()[0].arguments, std::vector<std::string>{"b"});
    EXPECT_EQ(inbox.starts()[0].working_dir, "/w");
    EXPECT_EQ(inbox.starts()[0].activation_token, "");
    EXPECT_EQ(inbox.starts()[1].activation_token, "t_TIME9");
}

// Connections that send nothing, or half a line, hold up no later start: the guard reads every
// connection side by side.
TEST_F(SingleInstanceTest, IdleOrSlowConnectionsDoNotHoldUpASecondStart) {
    const std::unique_ptr<SingleInstance> guard = primary();
    ASSERT_TRUE(guard);
    Inbox inbox;
    ASSERT_TRUE(guard->listen(inbox.callback()));
    const RawClient idle_1(guard->socket_path());
    const RawClient idle_2(guard->socket_path());
    const RawClient slow(guard->socket_path());
    slow.send("{\"arguments\":[");

    // Shorter than the time the guard gives one connection for its line.
    auto handed = acquire_single_instance(identifier, {{"x"}, "/", ""}, 3s);
    ASSERT_TRUE(handed) << handed.error().message;
    EXPECT_EQ(std::get<InstanceRole>(*handed), InstanceRole::handed_over);
    ASSERT_EQ(inbox.starts().size(), 1u);
    EXPECT_EQ(inbox.starts()[0].arguments, std::vector<std::string>{"x"});
}

// A line is read only up to the limit of a start's line: a megabyte of '[' is cut off long
// before its end, and a line under the limit nested too deeply is refused by the strict reader.
// The guard goes on serving; a start whose arguments would pass the limit hands over without
// them (the running instance ignores them anyway).
TEST_F(SingleInstanceTest, LongOrDeepLinesAreDroppedAndLongArgumentsLeftOut) {
    const std::unique_ptr<SingleInstance> guard = primary();
    ASSERT_TRUE(guard);
    Inbox inbox;
    ASSERT_TRUE(guard->listen(inbox.callback()));

    const std::string megabyte = std::string((1 << 20) - 1, '[') + "\n";
    const RawClient flood(guard->socket_path());
    EXPECT_LT(flood.send(megabyte), megabyte.size() / 2);
    EXPECT_EQ(flood.answer(), std::nullopt);
    const std::string deep = "{\"arguments\":" + std::string(40'000, '[') +
                             std::string(40'000, ']') + ",\"workingDir\":\"/\"}\n";
    EXPECT_EQ(send_line(guard->socket_path(), deep), std::nullopt);
    EXPECT_TRUE(inbox.starts().empty());

    auto handed =
        acquire_single_instance(identifier, {{std::string(100'000, 'a'), "b"}, "/w", ""}, 10s);
    ASSERT_TRUE(handed) << handed.error().message;
    EXPECT_EQ(std::get<InstanceRole>(*handed), InstanceRole::handed_over);
    ASSERT_EQ(inbox.starts().size(), 1u);
    EXPECT_EQ(inbox.starts()[0].arguments.size(), 0u);
    EXPECT_EQ(inbox.starts()[0].working_dir, "/w");
}

// The launcher itself, started while an instance holds the guard but never takes a hand-over:
// it waits its ten seconds, says so on standard error and ends with 0, having made no folder.
TEST_F(SingleInstanceTest, TheLauncherEndsWithZeroWhenItsHandOverIsNotTaken) {
    identifier = std::string(product::identifier);
    TestFolder home;
    set_variable("HOME", home.path().string());
    set_variable("XDG_DATA_HOME", std::nullopt);
    set_variable("XDG_STATE_HOME", std::nullopt);
    const std::unique_ptr<SingleInstance> guard = primary();
    ASSERT_TRUE(guard);

    const auto second = start_program(HALVOREN_LAUNCHER, "", {"--otra"}, fs::current_path());
    const std::string output = second->read_all(90s);
    EXPECT_EQ(second->wait_exit(), 0) << output;
    EXPECT_EQ(output, std::string(NO_ANSWER) + "\n");
    EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(SecondStartOf, ArgumentsAfterTheProgramAndTheWorkingFolder) {
    const char* const argv[] = {"/opt/launcher", "--flag", "", "ñandú"};
    const SecondStart start = this_start(4, argv);
    EXPECT_EQ(start.arguments, (std::vector<std::string>{"--flag", "", "ñandú"}));
    EXPECT_EQ(start.working_dir, fs::current_path().string());
}

TEST_F(SingleInstanceTest, AnotherUsersConnectionIsDropped) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a connection of another user needs root to make";
    }
    const std::unique_ptr<SingleInstance> guard = primary();
    ASSERT_TRUE(guard);
    Inbox inbox;
    ASSERT_TRUE(guard->listen(inbox.callback()));
    // Let the other user reach the socket, which the folder and the socket's mode forbid.
    fs::permissions(runtime.path(), fs::perms(0711));
    fs::permissions(folder(), fs::perms(0711));
    fs::permissions(guard->socket_path(), fs::perms(0666));

    const auto foreign = start_helper("foreign:" + guard->socket_path(), {}, "/");
    const std::string output = foreign->read_all();
    EXPECT_EQ(foreign->wait_exit(), FOREIGN_REFUSED) << output;
    EXPECT_TRUE(inbox.starts().empty());
}

}  // namespace
}  // namespace halvoren::shell
