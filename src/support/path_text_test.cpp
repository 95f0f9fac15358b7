#include "support/path_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_folder.hpp"

namespace halvoren {
namespace {

// Texts of every UTF-8 length: a path made from each gives the text back, and names a file that
// is found again by the same text on this host.
TEST(PathText, UserFolderNamesOfEveryLengthRoundTripAndNameTheSameFile) {
    const char* const texts[] = {
        "Applications",
        "Jos\xC3\xA9",               // é: two bytes
        "\xE6\x9D\xB1\xE4\xBA\xAC",  // 東京: three bytes each
        "\xF0\x9F\x93\x81 carpeta",  // 📁: four bytes, a surrogate pair on Windows
        "Se\xC3\xB1or/Documentos",   // a folder inside
    };
    testing::TestFolder folder;
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::filesystem::path path = path_from_utf8(text);
        EXPECT_EQ(path_to_utf8(path), text);
        EXPECT_EQ(path_to_utf8(path_from_utf8(path_to_utf8(folder.path() / path))),
                  path_to_utf8(folder.path() / path));

        std::filesystem::create_directories((folder.path() / path).parent_path());
        testing::write_test_file(folder.path() / path, "x");
        EXPECT_TRUE(std::filesystem::is_regular_file(
            path_from_utf8(path_to_utf8(folder.path()) + "/" + text)));
    }
#ifdef _WIN32
    // The letter is one UTF-16 unit, not the two of its UTF-8 bytes read as ANSI.
    EXPECT_EQ(path_from_utf8("Jos\xC3\xA9").native(), L"Jos\u00E9");
#endif
}

#ifdef _WIN32
// Windows paths are UTF-16: what has no counterpart on the other side becomes U+FFFD, so a path
// never names a file its text did not mean.
TEST(PathText, IllFormedTextBecomesReplacementCharacters) {
    EXPECT_EQ(path_from_utf8("a\xFF"
                             "b")
                  .native(),
              L"a\uFFFDb");
    EXPECT_EQ(path_from_utf8("\xC3").native(), L"\uFFFD");
    EXPECT_EQ(path_from_utf8("\xED\xA0\x80").native(), L"\uFFFD\uFFFD\uFFFD");  // a surrogate
    EXPECT_EQ(path_to_utf8(std::filesystem::path(std::wstring{L'a', wchar_t(0xD800), L'b'})),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(path_to_utf8(std::filesystem::path(std::wstring{wchar_t(0xDC00)})), "\xEF\xBF\xBD");
}
#endif

}  // namespace
}  // namespace halvoren
