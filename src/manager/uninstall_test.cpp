#include "manager/uninstall.hpp"

#include <gtest/gtest.h>

namespace halvoren {
namespace {

TEST(SameParentFolder, ComparesRecordedTextsByWindowsComponents) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {R"(C:\Apps\Telar\Telar.exe)", R"(C:\Apps\Telar\uninstall.exe)", true},
        {R"(C:\Apps\Telar\Telar.exe)", "C:/Apps/Telar/uninstall.exe", true},
        {R"(C:\Apps\Telar\Telar.exe)", R"(C:\Apps\Telar\\.\uninstall.exe)", true},
        {R"(C:\Apps\Telar\Telar.exe)", R"(C:\Apps\telar\uninstall.exe)", false},
        {R"(C:\Apps\Telar\Telar.exe)", R"(D:\Apps\Telar\uninstall.exe)", false},
        {R"(C:\Apps\Telar\Telar.exe)", R"(C:\Apps\Telar\bin\uninstall.exe)", false},
        {R"(C:\Apps\Telar\Telar.exe)", R"(C:\Apps\Telar\..\Telar\uninstall.exe)", false},
        {R"(C:\Apps\Telar\Telar.exe)", R"(C:Apps\Telar\uninstall.exe)", false},
        {R"(\\srv\share\Telar\Telar.exe)", R"(\\srv\share\Telar\u.exe)", true},
        {R"(\\srv\share\Telar\Telar.exe)", R"(\\srv\other\Telar\u.exe)", false},
        {"/home/u/Telar/Telar.exe", "/home/u/Telar/uninstall.sh", true},
        {"Telar.exe", "uninstall.exe", true},
        {"", "", true},
        {"", "Telar.exe", false},
        {R"(C:\)", R"(C:\Telar.exe)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(same_parent_folder(c.a, c.b), c.same);
        EXPECT_EQ(same_parent_folder(c.b, c.a), c.same);
    }
}

}  // namespace
}  // namespace halvoren
