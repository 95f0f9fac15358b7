#include "os/process.hpp"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "test_folder.hpp"
#include "test_helper_process.hpp"

namespace halvoren::os {
namespace {

using halvoren::testing::HelperProcess;
using halvoren::testing::HelperReport;
using halvoren::testing::this_program;

// The program and its working folder are in different folders, and both paths hold spaces and
// letters outside ASCII: the program must be started as one name and in the folder it is given.
// The helper answers only when it got this process's environment.
TEST(StartDetached, StartsTheProgramInTheGivenFolderWithNoArguments) {
    HelperProcess helper("wait");
    const std::filesystem::path app_folder = helper.shared() / "app folder \u00e9";
    const std::filesystem::path work_folder = helper.shared() / "work folder \u00fc";
    std::filesystem::create_directory(app_folder);
    std::filesystem::create_directory(work_folder);
    const std::filesystem::path program = app_folder / this_program().filename();
    std::filesystem::copy_file(this_program(), program);

    ASSERT_TRUE(helper.start(program, work_folder));

    const std::optional<HelperReport> report = helper.wait_for_report();
    ASSERT_TRUE(report.has_value()) << "the program did not start, or not with our environment";
    EXPECT_EQ(report->argument_count, 1);
    EXPECT_TRUE(std::filesystem::exists(work_folder / "helper-was-here"));
    EXPECT_FALSE(std::filesystem::exists(app_folder / "helper-was-here"));
}

TEST(StartDetachedFailure, AProgramThatCannotStartIsReportedAndLeavesNothing) {
    // Each attempt carries the helper's environment, so a program started by mistake ends by
    // itself instead of running these tests again.
    HelperProcess helper("wait");
    const std::filesystem::path folder = helper.shared().path();
    std::filesystem::create_directory(folder / "a folder");
    struct Case {
        const char* name;
        std::filesystem::path program;
        std::filesystem::path working_dir;
    };
    const Case cases[] = {
        {"missing program", folder / "missing.exe", folder},
        {"a folder as the program", folder / "a folder", folder},
        {"missing working folder", this_program(), folder / "missing"},
#ifndef _WIN32
        // A script that may not be run, and one in a folder only a shell could search.
        {"not executable", folder / "task", folder},
        {"a bare name", "sh", folder},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(helper.start(c.program, c.working_dir));
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "report"));
}

}  // namespace
}  // namespace halvoren::os
