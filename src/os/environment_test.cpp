#include "os/environment.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#ifdef _WIN32
#include "os/win32/wide.hpp"
#include "os/win32/windows.hpp"
#else
#include <cstdlib>
#endif

namespace halvoren::os {
namespace {

// Sets or, with none, removes a variable through the system's own call.
void set_variable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    const std::wstring wide_name = *win32::to_wide(name);
    const std::optional<std::wstring> wide_value =
        value ? win32::to_wide(*value) : std::optional<std::wstring>();
    ASSERT_TRUE(
        ::SetEnvironmentVariableW(wide_name.c_str(), wide_value ? wide_value->c_str() : nullptr));
#else
    if (value) {
        ASSERT_EQ(::setenv(name.c_str(), value->c_str(), 1), 0);
    } else {
        ASSERT_EQ(::unsetenv(name.c_str()), 0);
    }
#endif
}

TEST(Environment, ReadsSetEmptyAndMissingVariablesAsUtf8) {
    const struct {
        std::optional<std::string> value;
    } cases[] = {
        {"C:\\Users\\Ana"},
        // Outside any ANSI code page: only the wide call keeps it.
        {"C:\\Users\\\xC3\x81ngela \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80"},
        {std::string(1000, 'x')},  // longer than a first guess of the size
        {std::nullopt},
    };
    for (const auto& c : cases) {
        set_variable("HALVOREN_ENVIRONMENT_TEST", c.value);
        EXPECT_EQ(environment_variable("HALVOREN_ENVIRONMENT_TEST"), c.value);
    }
    set_variable("HALVOREN_ENVIRONMENT_TEST", std::nullopt);
}

// Lower case on every system, as the service writes "windows".
TEST(Environment, SystemNameIsTheLowerCaseNameOfTheSystem) {
#ifdef _WIN32
    EXPECT_EQ(system_name(), "windows");
#else
    EXPECT_EQ(system_name(), "linux");
#endif
}

}  // namespace
}  // namespace halvoren::os
