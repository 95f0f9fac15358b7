/*
 * Sends calls through handle_command and checks how many answers each gets, when they come and
 * what they hold. The fixture builds a State on a test folder with recording services, and call()
 * pairs a request with the ReplyCapture that sees its answers. Most cases use a held shell, where
 * a task waits until run_held or drop_held, so the time between the call and its answer can be
 * examined; one test repeats the task commands on real workers. Cases of one test share the State,
 * the recorded calls and the settings file, so what one leaves behind is seen by the next. The
 * last test works on Reply alone, without a shell.
 */
#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/builtin_catalog.hpp"
#include "fake_credential_store.hpp"
#include "fake_shell.hpp"
#include "host/shell_port.hpp"
#include "json_helpers.hpp"
#include "product_config.hpp"
#include "state/state.hpp"
#include "test_folder.hpp"

namespace halvoren {
namespace {

using testing::parse;

using testing::FakeShell;
using testing::ReplyCapture;
using testing::TestFolder;

// Null stands for a call that carries no arguments at all, which differs from the empty object
// "{}": both occur in the cases below.
std::optional<json::Value> args_of(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    return parse(text);
}

// For failure messages and text searches. A value that cannot be written, such as a string that is
// not UTF-8, becomes "?" so that a trace can still be printed.
std::string text_of(const json::Value& value) { return json::write_compact(value).value_or("?"); }

// What the services were asked to do.
struct Calls {
    // Taken by the recorders and by the checks that read the lists, because a command may run on a
    // pool worker while the test thread goes on.
    std::mutex mutex;
    std::vector<std::string> opened;
    std::vector<std::filesystem::path> started;
    // When set, the opener throws before it records, so the address does not appear in `opened`.
    bool throw_from_opener = false;
};

// The lambdas hold `calls` by shared_ptr, so the record lives as long as any copy of the services,
// even one that outlasts the fixture. Both recorders report success without opening or starting
// anything; services not set here keep their defaults.
Services recording_services(const std::shared_ptr<Calls>& calls) {
    Services services;
    services.open_url = [calls](const std::string& url) {
        std::lock_guard lock(calls->mutex);
        // Thrown with the mutex held; unwinding destroys the lock_guard, so later checks can still
        // lock it.
        if (calls->throw_from_opener) {
            throw std::runtime_error("opener failure");
        }
        calls->opened.push_back(url);
        return true;
    };
    // Only the program is recorded; the second path is ignored.
    services.start_detached = [calls](const std::filesystem::path& program,
                                      const std::filesystem::path&) {
        std::lock_guard lock(calls->mutex);
        calls->started.push_back(program);
        return true;
    };
    return services;
}

// A complete, acceptable set of preferences. It also goes with misspelt names, where a match that
// was too loose would save it and leave a settings file to be found.
const char* const SETTINGS_ARGS =
    R"({"theme":"dark","channel":"beta","checkOnStartup":false,"closeToTray":true,"companyId":7})";

// Valid arguments for each command, in command-table order.
const struct {
    const char* name;
    // Null when the command is called without arguments.
    const char* args;
    // True for the nine commands that leave one held task behind, false for the five that answer
    // before handle_command returns. A new command needs a row here to be covered by the loops
    // over this table.
    bool task;
} COMMANDS[] = {
    {"login", R"({"email":"a@b.es","password":"pw","remember":true})", true},
    {"email_factor", R"({"action":"send","body":{}})", true},
    {"restore_session", nullptr, true},
    {"account_profile", nullptr, true},
    {"account_details", R"({"companyId":3})", true},
    {"logout", nullptr, true},
    {"get_snapshot", nullptr, false},
    {"refresh_catalog", nullptr, true},
    {"install_app", R"({"appId":"ostrana"})", true},
    {"uninstall_app", R"({"appId":"ostrana"})", true},
    {"cancel_install", R"({"appId":"ostrana"})", false},
    {"open_app", R"({"appId":"ostrana"})", false},
    {"open_link", R"({"url":"https://halvoren.com/"})", false},
    {"save_settings", SETTINGS_ARGS, false},
};

// Fixture with a fresh State for each test. The shell is not part of it: each case makes its own
// and registers `state_` in it, or leaves that out to see what an unregistered state does.
class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        // The account commands must never reach the real service: every address leads to a
        // closed local port, and sessions are kept in memory.
        LauncherConfig config = product_launcher_config();
        // The host and port fields before the target are empty, so the entry applies to any
        // address; the target is port 1 of 127.0.0.1.
        config.network.connect_to = {"::127.0.0.1:1"};
        Services services = recording_services(calls);
        // Only the address of a fixture member is handed over, so the store has to outlive the
        // State that uses it.
        services.credential_store = &credentials;
        auto state = init_state(
            config, std::move(services), [this] { return std::optional(folder.path()); },
            std::make_shared<Catalog>(builtin_catalog().value()));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // null `state_`.
        ASSERT_TRUE(state) << state.error().message;
        state_ = *state;
    }

    // Dispatches one call; `handled` is what handle_command returned.
    std::shared_ptr<ReplyCapture> call(FakeShell& shell, std::string name, const char* args,
                                       bool* handled = nullptr) {
        // The request is moved into handle_command, while the capture stays here to watch its
        // reply. For an inline command the capture already holds the answer when this function
        // returns.
        auto [request, capture] = FakeShell::request(std::move(name), args_of(args));
        const bool result = handle_command(shell, std::move(request));
        // Tests that do not care about the return value leave the pointer null.
        if (handled != nullptr) {
            *handled = result;
        }
        return capture;
    }

    // Appears once save_settings has succeeded, so its absence shows that no preferences were
    // saved.
    std::filesystem::path settings_file() const { return state_->data_dir / "settings.json"; }

    // Nothing any command body would leave behind.
    void expect_nothing_ran() {
        // Neither the file nor the lists are cleared between the cases of a test, so a trace left
        // by one case also fails the check in the cases after it.
        EXPECT_FALSE(std::filesystem::exists(settings_file()));
        std::lock_guard lock(calls->mutex);
        EXPECT_TRUE(calls->opened.empty());
        EXPECT_TRUE(calls->started.empty());
    }

    // Members are destroyed in reverse order: the fixture lets go of `state_` first, then of the
    // credential store it points to, and of the folder last.
    TestFolder folder;
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    testing::FakeCredentialStore credentials;
    std::shared_ptr<State> state_;
};

TEST_F(Dispatcher, NamesDifferingInAnyByteAreRejectedAndRunNothing) {
    // Each name is a near miss of a real one: case, a space, a hyphen, a trailing byte. The
    // explicit length 14 keeps the NUL after the 13 characters of save_settings; built from a
    // plain C string it would end at 13 and be the valid command.
    const std::string names[] = {
        "Open_link", "OPEN_LINK",     "open_link ",     " open_link",
        "open-link", "Save_settings", "save_settings ", std::string("save_settings\0", 14),
        "",          "install_App",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(text_of(json::Value(name)));
        // Held, so that a task started by mistake is counted by held() and does not run unnoticed.
        FakeShell shell(FakeShell::Spawn::held);
        shell.set_state(state_);
        // Starts as the opposite of what is expected, so the false has to come from
        // handle_command.
        bool handled = true;
        // The arguments suit the command that the name resembles. A wrongly accepted name would
        // then get past argument reading and show itself, where bad arguments would have hidden it
        // behind another rejection.
        const char* args = name.find("ettings") != std::string::npos
                               ? SETTINGS_ARGS
                               : R"({"url":"https://halvoren.com/","appId":"ostrana"})";
        const auto capture = call(shell, name, args, &handled);
        EXPECT_FALSE(handled);
        EXPECT_EQ(shell.held(), 0u);
        // Rejected at once, with the shell's text naming the command.
        ASSERT_EQ(capture->answers(), 1u);
        const auto answer = capture->answer();
        EXPECT_FALSE(answer->ok);
        // Equality alone would accept any text the function gives; the search below also requires
        // the exact name in it, spaces and NUL included.
        EXPECT_EQ(answer->value, unknown_command_rejection(name));
        ASSERT_TRUE(answer->value.is_string());
        EXPECT_NE(answer->value.get<std::string>().find("«" + name + "»"), std::string::npos);
        expect_nothing_ran();
    }

    // A name that is not UTF-8 cannot go back inside JSON text; the rejection still can.
    FakeShell shell(FakeShell::Spawn::held);
    shell.set_state(state_);
    // The byte 0xFF never occurs in UTF-8, so copying this name unchanged would give a string that
    // cannot be written as JSON.
    const auto capture = call(shell, "open_link\xff", R"({"url":"https://halvoren.com/"})");
    ASSERT_EQ(capture->answers(), 1u);
    EXPECT_TRUE(json::write_compact(capture->answer()->value).has_value());
    expect_nothing_ran();
}

TEST_F(Dispatcher, MissingOrIllTypedArgumentsAreRejectedBeforeTheBody) {
    // With several faults in one call, the argument named is the one read first: the login with
    // captchaToken 5 and remember 1 must name captchaToken, and an empty object must name email.
    // For companyId, 1e2 is refused although it equals 100, because it is not written as a whole
    // number, and 18446744073709551616 is one more than 64 unsigned bits can hold.
    const struct {
        const char* command;
        const char* args;
        const char* argument;  // the one the rejection names
    } cases[] = {
        {"open_app", nullptr, "appId"},
        {"open_app", R"({"appId":5})", "appId"},
        {"open_app", R"(["ostrana"])", "appId"},
        {"cancel_install", R"({"appId":null})", "appId"},
        {"install_app", R"({})", "appId"},
        {"uninstall_app", R"({"appId":true})", "appId"},
        {"open_link", nullptr, "url"},
        {"open_link", R"({"url":{"href":"https://halvoren.com/"}})", "url"},
        {"account_details", R"({"companyId":null})", "companyId"},
        {"account_details", R"({"companyId":"3"})", "companyId"},
        {"account_details", nullptr, "companyId"},
        {"email_factor", R"({"body":1})", "action"},
        {"email_factor", R"({"action":"send"})", "body"},
        {"login", R"({})", "email"},
        {"login", R"({"email":"a@b.es","remember":true})", "password"},
        {"login", R"({"email":"a@b.es","password":"pw","captchaToken":5,"remember":1})",
         "captchaToken"},
        {"login", R"({"email":"a@b.es","password":"pw","captchaAnswer":[],"remember":true})",
         "captchaAnswer"},
        {"login", R"({"email":"a@b.es","password":"pw","remember":"true"})", "remember"},
        {"login", R"({"email":"a@b.es","password":"pw","remember":true,"secondFactorProof":0})",
         "secondFactorProof"},
        {"save_settings", R"({"channel":"beta","checkOnStartup":false,"closeToTray":true})",
         "theme"},
        {"save_settings", R"({"theme":"dark","channel":1,"checkOnStartup":false})", "channel"},
        {"save_settings", R"({"theme":"dark","channel":"beta","checkOnStartup":"no"})",
         "checkOnStartup"},
        {"save_settings", R"({"theme":"dark","channel":"beta","checkOnStartup":false})",
         "closeToTray"},
        {"save_settings",
         R"({"theme":"dark","channel":"beta","checkOnStartup":false,"closeToTray":true,"companyId":-1})",
         "companyId"},
        {"save_settings",
         R"({"theme":"dark","channel":"beta","checkOnStartup":false,"closeToTray":true,"companyId":2.5})",
         "companyId"},
        {"save_settings",
         R"({"theme":"dark","channel":"beta","checkOnStartup":false,"closeToTray":true,"companyId":"3"})",
         "companyId"},
        {"save_settings",
         R"({"theme":"dark","channel":"beta","checkOnStartup":false,"closeToTray":true,"companyId":1e2})",
         "companyId"},
        {"save_settings",
         R"({"theme":"dark","channel":"beta","checkOnStartup":false,"closeToTray":true,"companyId":18446744073709551616})",
         "companyId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + (c.args ? c.args : "(no arguments)"));
        FakeShell shell(FakeShell::Spawn::held);
        shell.set_state(state_);
        bool handled = false;
        const auto capture = call(shell, c.command, c.args, &handled);
        EXPECT_TRUE(handled);
        // Lets a task command finish whether it reads its arguments before starting the task or
        // inside it; the test does not fix which. Inline commands have been answered by now.
        shell.run_held();
        ASSERT_EQ(capture->answers(), 1u);
        const auto answer = capture->answer();
        EXPECT_FALSE(answer->ok);
        // The shell's own text, a string naming both, not a body's CommandError object.
        ASSERT_TRUE(answer->value.is_string()) << text_of(answer->value);
        const std::string text = answer->value.get<std::string>();
        // The quotation marks are part of the search, so a name that is merely contained in a
        // longer word does not count.
        EXPECT_NE(text.find(std::string("«") + c.argument + "»"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("«") + c.command + "»"), std::string::npos) << text;
        expect_nothing_ran();
    }
}

TEST_F(Dispatcher, OptionalAndAnyValueArgumentsPassAbsentAndNull) {
    // Reaching the body shows in an answer that is not the shell's argument text.
    const struct {
        // These are the limits of what is accepted: a null body passes where an absent one is
        // rejected, empty strings count as present, null stands for an absent optional, and
        // companyId may be 0 or the largest 64-bit value.
        const char* command;
        const char* args;
    } cases[] = {
        {"email_factor", R"({"action":"verify","body":null})"},
        {"login",
         R"({"email":"","password":"","captchaToken":null,"captchaAnswer":null,"remember":false,"secondFactorProof":null})"},
        {"account_details", R"({"companyId":18446744073709551615})"},
        {"account_details", R"({"companyId":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        FakeShell shell(FakeShell::Spawn::held);
        shell.set_state(state_);
        const auto capture = call(shell, c.command, c.args);
        shell.run_held();
        ASSERT_EQ(capture->answers(), 1u);
        const auto answer = capture->answer();
        // A body may still fail here, for instance for lack of a network, but its error is an
        // object. A string would be the shell's rejection, meaning the body was never reached.
        EXPECT_TRUE(answer->ok || answer->value.is_object()) << text_of(answer->value);
    }
}

TEST_F(Dispatcher, SaveSettingsReadsCompanyIdAsOptionalWholeNumber) {
    // Read before the first save, so that the answers are compared with the identifier the State
    // had, not with one taken from the page.
    const std::string device_id = state_->settings.copy().device_id;
    const struct {
        // Starts with a comma because it is spliced in before the closing brace: `,"companyId":0`
        // ends the text with `"deviceId":"other","companyId":0}`.
        const char* company;  // the member as written, or null to leave it out
        // An absent companyId and an explicit null are both saved as null, so the member is
        // present in the answer either way.
        json::Value saved;
    } cases[] = {
        {nullptr, nullptr},
        {R"(,"companyId":null)", nullptr},
        {R"(,"companyId":0)", 0},
        {R"(,"companyId":18446744073709551615)", UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.company ? c.company : "absent");
        // The whole Settings as the page sends it: deviceId is not read.
        const std::string args =
            std::string(
                R"({"theme":"light","channel":"stable","checkOnStartup":true,"closeToTray":false,"deviceId":"other")") +
            (c.company ? c.company : "") + "}";
        FakeShell shell(FakeShell::Spawn::held);
        shell.set_state(state_);
        const auto capture = call(shell, "save_settings", args.c_str());
        ASSERT_EQ(capture->answers(), 1u);
        const auto answer = capture->answer();
        ASSERT_TRUE(answer->ok) << text_of(answer->value);
        // The deviceId sent is "other", yet the State's own must come back.
        EXPECT_EQ(answer->value, (json::Value{{"theme", "light"},
                                              {"channel", "stable"},
                                              {"checkOnStartup", true},
                                              {"closeToTray", false},
                                              {"companyId", c.saved},
                                              {"deviceId", device_id}}));
        // The stored file has to match the answer after each round, so a save that answered well
        // but left the previous round's values on disk would fail.
        const auto file = json::parse(testing::read_test_file(settings_file()));
        ASSERT_TRUE(file);
        EXPECT_EQ(*file, answer->value);
    }
}

TEST_F(Dispatcher, InlineCommandsAnswerBeforeReturning) {
    const struct {
        const char* command;
        const char* args;
        std::optional<const char*> message;  // none: resolved with null
    } cases[] = {
        {"cancel_install", R"({"appId":"ostrana"})", std::nullopt},
        {"cancel_install", R"({"appId":""})", std::nullopt},
        {"open_app", R"({"appId":"ostrana"})", "La aplicación no está instalada."},
        {"open_link", R"({"url":"https://HALVOREN.com/cuenta?x=1"})", std::nullopt},
        {"open_link", R"({"url":"https://example.com/"})", "El enlace no pertenece a Halvoren."},
        {"save_settings",
         R"({"theme":"Dark","channel":"beta","checkOnStartup":false,"closeToTray":true})",
         "Preferencia no válida."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        FakeShell shell(FakeShell::Spawn::held);
        shell.set_state(state_);
        const auto capture = call(shell, c.command, c.args);
        // With no task held, the single answer below can only have been given during the call.
        EXPECT_EQ(shell.held(), 0u);
        ASSERT_EQ(capture->answers(), 1u);
        const auto answer = capture->answer();
        // A refusal by a body is a CommandError object, rebuilt here from its message; this sets
        // it apart from the shell's plain strings.
        if (c.message) {
            EXPECT_FALSE(answer->ok);
            EXPECT_EQ(answer->value, command_error_to_json(command_error(*c.message)));
        } else {
            EXPECT_TRUE(answer->ok);
            EXPECT_EQ(answer->value, nullptr);
        }
    }
    // Held until the test ends. The mutex is not recursive, so nothing added below may go through
    // the recording services on this thread.
    std::lock_guard lock(calls->mutex);
    // One entry for the whole loop: the host is passed on in lower case with path and query kept,
    // and the address on the other host never reached the opener.
    EXPECT_EQ(calls->opened, std::vector<std::string>{"https://halvoren.com/cuenta?x=1"});
    // The theme "Dark" is refused for its capital letter, and a refused save must not create the
    // file.
    EXPECT_FALSE(std::filesystem::exists(settings_file()));

    // get_snapshot runs inline too, and answers with the Snapshot.
    FakeShell shell(FakeShell::Spawn::held);
    shell.set_state(state_);
    const auto snapshot = call(shell, "get_snapshot", nullptr);
    EXPECT_EQ(shell.held(), 0u);
    ASSERT_EQ(snapshot->answers(), 1u);
    EXPECT_TRUE(snapshot->answer()->ok);
    EXPECT_EQ(snapshot->answer()->value.at("version"), std::string(product::version));
    EXPECT_TRUE(std::filesystem::exists(state_->data_dir / "installations.json"));
}

TEST_F(Dispatcher, TaskCommandsAnswerLaterExactlyOnce) {
    for (const auto& command : COMMANDS) {
        if (!command.task) {
            continue;
        }
        SCOPED_TRACE(command.name);
        FakeShell shell(FakeShell::Spawn::held);
        shell.set_state(state_);
        bool handled = false;
        const auto capture = call(shell, command.name, command.args, &handled);
        EXPECT_TRUE(handled);
        // No answer before the task runs; together with the one held task this shows that the
        // command was handed over and not run in place.
        EXPECT_EQ(capture->answers(), 0u);
        ASSERT_EQ(shell.held(), 1u);
        shell.run_held();
        EXPECT_EQ(capture->answers(), 1u);
    }

    // All nine at once on real workers; each answered once, in whatever order.
    std::vector<std::shared_ptr<ReplyCapture>> captures;
    {
        // The captures are declared outside this block so that they can be read after the shell is
        // gone.
        FakeShell shell(FakeShell::Spawn::pool);
        shell.set_state(state_);
        for (const auto& command : COMMANDS) {
            if (command.task) {
                captures.push_back(call(shell, command.name, command.args));
            }
        }
        for (const auto& capture : captures) {
            EXPECT_TRUE(capture->wait().has_value());
        }
    }
    for (const auto& capture : captures) {
        // Waiting only shows that a first answer came. Counting once more after the shell's scope
        // has closed also catches a second one given in the meantime.
        EXPECT_EQ(capture->answers(), 1u);
    }
}

TEST_F(Dispatcher, DroppedTaskRejectsItsCall) {
    FakeShell shell(FakeShell::Spawn::held);
    shell.set_state(state_);
    const auto capture = call(shell, "install_app", R"({"appId":"ostrana"})");
    EXPECT_EQ(capture->answers(), 0u);
    // The task is destroyed without running, and the Reply it owns goes with it. That Reply
    // rejects on destruction, so the page is not left waiting for a call nobody will finish.
    shell.drop_held();
    ASSERT_EQ(capture->answers(), 1u);
    EXPECT_FALSE(capture->answer()->ok);
    EXPECT_TRUE(capture->answer()->value.is_string());
}

// A shell whose state lookup throws: the first step of every command but open_link.
class ThrowingShell : public FakeShell {
public:
    using FakeShell::FakeShell;
    // Replaces the lookup that handle_command makes through ShellPort, so the exception starts
    // inside the dispatcher's own work and not in a command body.
    std::shared_ptr<State> state() override { throw std::runtime_error("lookup failure"); }
};

TEST_F(Dispatcher, ThrowingCommandIsStillAnsweredOnce) {
    for (const auto& command : COMMANDS) {
        SCOPED_TRACE(command.name);
        ThrowingShell shell(FakeShell::Spawn::held);
        // An inline command throws during this call, so the exception must be turned into a
        // rejection before handle_command returns; if it escaped, it would end the test here.
        const auto capture = call(shell, command.name, command.args);
        shell.run_held();
        ASSERT_EQ(capture->answers(), 1u);
        EXPECT_FALSE(capture->answer()->ok);
        ASSERT_TRUE(capture->answer()->value.is_string());
        // The rejection carries the command's name, so a failure can be traced to its call.
        EXPECT_NE(capture->answer()->value.get<std::string>().find(command.name),
                  std::string::npos);
    }

    // A body that throws, here through the opener.
    calls->throw_from_opener = true;
    // An ordinary shell this time: the State is found and the address is accepted, so the command
    // gets as far as the opener.
    FakeShell shell(FakeShell::Spawn::held);
    shell.set_state(state_);
    const auto capture = call(shell, "open_link", R"({"url":"https://halvoren.com/"})");
    ASSERT_EQ(capture->answers(), 1u);
    EXPECT_FALSE(capture->answer()->ok);
    EXPECT_TRUE(capture->answer()->value.is_string());
}

TEST_F(Dispatcher, StateNotRegisteredIsRejectedByTheShell) {
    // Holds the previous command's answer. Each one is compared with the one before, so all
    // fourteen must give the same text, which therefore does not depend on the command.
    std::optional<json::Value> rejection;
    for (const auto& command : COMMANDS) {
        SCOPED_TRACE(command.name);
        FakeShell shell(FakeShell::Spawn::held);  // no state set
        // Looked up before the first argument, so even a missing argument is not reported.
        const auto capture =
            call(shell, command.name,
                 std::string_view(command.name) == "open_link" ? command.args : "{}");
        // Does its work for commands that look the State up inside their task; the rest have been
        // answered already.
        shell.run_held();
        ASSERT_EQ(capture->answers(), 1u);
        const auto answer = capture->answer();
        EXPECT_FALSE(answer->ok);
        ASSERT_TRUE(answer->value.is_string());
        if (rejection) {
            EXPECT_EQ(answer->value, *rejection);
        }
        rejection = answer->value;
    }
    // open_link reads its argument before it needs the state for the opener.
    FakeShell shell(FakeShell::Spawn::held);
    // With both the State and the url missing, the answer names the url, which shows the order of
    // the two steps. This is why the loop above gives open_link valid arguments.
    const auto capture = call(shell, "open_link", "{}");
    ASSERT_EQ(capture->answers(), 1u);
    EXPECT_NE(text_of(capture->answer()->value).find("«url»"), std::string::npos);
    expect_nothing_ran();
}

TEST(Reply, AnswersExactlyOnce) {
    // Keeps a list and not just the last answer, so a repeated one shows in its size.
    struct Delivered {
        std::vector<std::pair<bool, json::Value>> answers;
    };
    // The callback refers to `delivered`, and a Reply may call it from its destructor. Each
    // Delivered is therefore declared outside the block that holds its Reply.
    const auto recorder = [](Delivered& delivered) {
        return Reply([&delivered](bool ok, std::string text) {
            delivered.answers.emplace_back(ok, json::parse(text).value_or(json::Value("?")));
        });
    };

    Delivered resolved;
    {
        // The first answer wins: the reject, the second resolve and the destructor at the end of
        // the block must all add nothing.
        Reply reply = recorder(resolved);
        reply.resolve(json::Value(1));
        reply.reject(json::Value("later"));
        reply.resolve(json::Value(2));
    }
    ASSERT_EQ(resolved.answers.size(), 1u);
    EXPECT_EQ(resolved.answers[0], std::pair(true, json::Value(1)));

    Delivered dropped;
    { Reply reply = recorder(dropped); }
    // Nothing was called on the reply, so this answer comes from its destructor.
    ASSERT_EQ(dropped.answers.size(), 1u);
    EXPECT_FALSE(dropped.answers[0].first);
    EXPECT_TRUE(dropped.answers[0].second.is_string());

    // A moved-from reply answers nothing; the one it moved into answers for it.
    Delivered moved;
    {
        Reply from = recorder(moved);
        Reply to(std::move(from));
        from.resolve(json::Value("from"));  // NOLINT(bugprone-use-after-move)
        // Checked while `to` is still alive. The only answer comes when the block ends and `to` is
        // destroyed unanswered; `from` stays silent both here and in its own destructor.
        EXPECT_TRUE(moved.answers.empty());
    }
    ASSERT_EQ(moved.answers.size(), 1u);
    EXPECT_FALSE(moved.answers[0].first);

    // Assigning over an unanswered reply rejects the call it stood for.
    Delivered first;
    Delivered second;
    {
        Reply target = recorder(first);
        // The temporary on the right is destroyed at the end of this statement. Having been moved
        // from, it must not reject, or `second` would hold two answers after the resolve.
        target = recorder(second);
        // Checked inside the block, so the rejection must come from the assignment itself and not
        // from the destructor of `target`.
        ASSERT_EQ(first.answers.size(), 1u);
        EXPECT_FALSE(first.answers[0].first);
        target.resolve(json::Value(3));
    }
    // Still one after `target` is gone: the call that was replaced is not answered a second time.
    EXPECT_EQ(first.answers.size(), 1u);
    ASSERT_EQ(second.answers.size(), 1u);
    EXPECT_EQ(second.answers[0], std::pair(true, json::Value(3)));
}

}  // namespace
}  // namespace halvoren
