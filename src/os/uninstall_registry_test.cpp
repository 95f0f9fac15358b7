/*
 * Checks the decoding of registry text on every system, and the system's registry backend by
 * platform. On Linux no uninstall key may open. On Windows the tests write real entries under the
 * current user's uninstall key through TestEntry, with the Windows API directly, then read them
 * back through UninstallRegistry and RegistryKey, so the writing side does not depend on the code
 * under test. Each entry has a random name and is looked up by that name among whatever else the
 * user's key holds.
 */
#include "os/uninstall_registry.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <random>

#include "os/win32/windows.hpp"
#endif

namespace halvoren::os {
namespace {

using namespace std::literals;

// Registry text is stored as UTF-16LE.
std::string utf16le(std::u16string_view text) {
    // Low byte first, and no terminator is added: the bytes hold exactly the units of the view,
    // NULs included, so each case decides how its text ends.
    std::string bytes;
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

// Each case gives stored bytes and the expected UTF-8; nullopt means the type is not text, which
// differs from the empty string expected for an empty text value.
TEST(RegistryText, DecodesTheThreeTextTypesAndNothingElse) {
    struct Case {
        const char* name;
        RegistryType type;
        std::string data;
        std::optional<std::string> expected;
    };
    const std::u16string lone_high{u'a', char16_t{0xD800}, u'b'};
    const std::u16string lone_low{u'a', char16_t{0xDC00}};
    // The NUL after the high surrogate is no low surrogate, so the surrogate becomes U+FFFD and
    // the NUL is still dropped as a terminator.
    const std::u16string high_at_end{u'a', char16_t{0xDBFF}, u'\0'};
    const std::u16string swapped_pair{char16_t{0xDE00}, char16_t{0xD83D}};
    // The sv and s suffixes matter: u"2.4.0\0"sv has six units, while a plain literal converts to
    // a view that stops at its first NUL.
    const Case cases[] = {
        {"terminated", RegistryType::string, utf16le(u"2.4.0\0"sv), "2.4.0"},
        {"unterminated", RegistryType::string, utf16le(u"2.4.0"), "2.4.0"},
        {"several NULs at the end", RegistryType::string, utf16le(u"2.4.0\0\0\0"sv), "2.4.0"},
        {"empty", RegistryType::string, "", ""},
        {"only NULs", RegistryType::string, utf16le(u"\0\0"sv), ""},
        {"inner NUL of REG_SZ stays", RegistryType::string, utf16le(u"a\0b\0"sv), "a\0b"s},
        {"white space kept", RegistryType::string, utf16le(u" 2.4.0 \0"sv), " 2.4.0 "},
        {"non-ASCII", RegistryType::string, utf16le(u"Ópera \u4E2D\0"sv),
         "\xC3\x93pera \xE4\xB8\xAD"},
        {"surrogate pair", RegistryType::string, utf16le(u"\U0001F600\0"sv), "\xF0\x9F\x98\x80"},
        {"unpaired high surrogate", RegistryType::string, utf16le(lone_high), "a\uFFFDb"},
        {"unpaired low surrogate", RegistryType::string, utf16le(lone_low), "a\xEF\xBF\xBD"},
        {"high surrogate before the NUL", RegistryType::string, utf16le(high_at_end),
         "a\xEF\xBF\xBD"},
        {"pair in the wrong order", RegistryType::string, utf16le(swapped_pair),
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"odd last byte 0", RegistryType::string, utf16le(u"ab") + '\0', "ab"},
        {"odd last byte not 0", RegistryType::string, utf16le(u"ab") + 'c', "ab\xEF\xBF\xBD"},
        {"expandable stays unexpanded", RegistryType::expandable_string,
         utf16le(u"%LOCALAPPDATA%\\x\0"sv), "%LOCALAPPDATA%\\x"},
        {"multi: NULs between become line feeds", RegistryType::multi_string,
         utf16le(u"a\0b\0\0"sv), "a\nb"},
        {"multi: one string", RegistryType::multi_string, utf16le(u"2.4.0\0\0"sv), "2.4.0"},
        {"multi: empty string in the middle", RegistryType::multi_string, utf16le(u"a\0\0b\0\0"sv),
         "a\n\nb"},
        {"dword", RegistryType::dword, "\x02\x00\x04\x00"s, std::nullopt},
        {"binary holding text", RegistryType::binary, utf16le(u"2.4.0\0"sv), std::nullopt},
        {"qword", RegistryType::qword, std::string(8, '\0'), std::nullopt},
        {"none", RegistryType::none, utf16le(u"2.4.0"), std::nullopt},
        {"unknown type number", static_cast<RegistryType>(0x4000'0001), utf16le(u"2.4.0"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(registry_text(RegistryValue{c.type, c.data}), c.expected);
    }
    // A value that read_value did not find can be passed straight on.
    EXPECT_EQ(registry_text(std::nullopt), std::nullopt);
}

constexpr RegistryHive hives[] = {RegistryHive::current_user, RegistryHive::local_machine};
constexpr RegistryView views[] = {RegistryView::bits_64, RegistryView::bits_32};

#ifndef _WIN32
TEST(UninstallRegistry, LinuxHasNoKeys) {
    for (const RegistryHive hive : hives) {
        for (const RegistryView view : views) {
            EXPECT_EQ(system_uninstall_registry().open_uninstall_key(hive, view), nullptr);
        }
    }
}
#else
// The names of the key's subkeys, with "?" for an index that could not be read.
std::vector<std::string> subkey_names(RegistryKey& key) {
    std::vector<std::string> names;
    // The loop has no bound of its own: it ends when the key reports no_more, so a backend that
    // reported the end as unreadable would keep it running.
    for (std::uint32_t index = 0;; ++index) {
        auto name = key.subkey_name(index);
        if (!name && name.error() == SubkeyError::no_more) {
            return names;
        }
        // An unreadable index leaves a "?" and the walk goes on with the next one.
        names.push_back(name.value_or("?"));
    }
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

const std::wstring uninstall_path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// A subkey of the user's uninstall key for one test, removed with its values at the end.
class TestEntry {
public:
    // Creates missing keys along the path too, so a name such as "x\child" also makes "x".
    // KEY_WOW64_64KEY selects the 64-bit view even when the test program is 32-bit.
    explicit TestEntry(std::wstring name) : path_(uninstall_path + L"\\" + name) {
        ok_ = ::RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0,
                                KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key_,
                                nullptr) == ERROR_SUCCESS;
    }
    TestEntry(const TestEntry&) = delete;
    TestEntry& operator=(const TestEntry&) = delete;
    ~TestEntry() {
        // Deletes just the key at path_ and what lies below it; a parent created on the way stays
        // and is the test's to remove.
        if (ok_) {
            ::RegCloseKey(key_);
            ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
        }
    }
    // To be checked before `set`, which needs the open key.
    bool ok() const { return ok_; }
    // Stores the bytes as given with their size in bytes, so terminators are present only when
    // `data` holds them.
    bool set(const wchar_t* name, DWORD type, const std::string& data) {
        return ::RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
    }

private:
    std::wstring path_;
    HKEY key_ = nullptr;
    bool ok_ = false;
};

// A name no other run uses, with a non-ASCII letter to cross the UTF-8 conversion both ways.
std::wstring unique_name() {
    return L"HalvorenTest-\u00E9-" + std::to_wstring(std::random_device()());
}

// Knows ASCII and the one other letter that unique_name uses; any other character fails the test,
// so names built on it should add ASCII only.
std::string utf8_of(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            EXPECT_EQ(c, L'\u00E9');
            out += "\xC3\xA9";
        }
    }
    return out;
}

TEST(UninstallRegistry, ReadsTheEntriesAndValuesAsStored) {
    const std::wstring name = unique_name();
    TestEntry entry(name);
    ASSERT_TRUE(entry.ok());
    const std::string display_name = utf16le(u"Prueba \u00E9\0"sv);
    // Two NULs: one ends the string, the other ends the REG_MULTI_SZ list.
    const std::string display_version = utf16le(u"2.4.0\0\0"sv);
    // Little-endian: D2 04 00 00 is 0x04D2, or 1234.
    const std::string size = "\xD2\x04\x00\x00"s;
    ASSERT_TRUE(entry.set(L"DisplayName", REG_SZ, display_name));
    ASSERT_TRUE(entry.set(L"DisplayVersion", REG_MULTI_SZ, display_version));
    ASSERT_TRUE(entry.set(L"EstimatedSize", REG_DWORD, size));

    // The same hive and view that TestEntry writes to.
    const std::unique_ptr<RegistryKey> uninstall = system_uninstall_registry().open_uninstall_key(
        RegistryHive::current_user, RegistryView::bits_64);
    ASSERT_NE(uninstall, nullptr);
    EXPECT_TRUE(contains(subkey_names(*uninstall), utf8_of(name)));

    const std::unique_ptr<RegistryKey> read = uninstall->open_subkey(utf8_of(name));
    ASSERT_NE(read, nullptr);
    // The raw value must keep its terminating NUL; registry_text removes it further down.
    EXPECT_EQ(read->read_value("DisplayName"), (RegistryValue{RegistryType::string, display_name}));
    EXPECT_EQ(read->read_value("DisplayVersion"),
              (RegistryValue{RegistryType::multi_string, display_version}));
    EXPECT_EQ(read->read_value("EstimatedSize"), (RegistryValue{RegistryType::dword, size}));
    EXPECT_EQ(read->read_value("Missing"), std::nullopt);
    EXPECT_EQ(registry_text(read->read_value("DisplayName")), "Prueba \xC3\xA9");
    EXPECT_EQ(registry_text(read->read_value("DisplayVersion")), "2.4.0");
    // The value exists here, but a REG_DWORD has no text.
    EXPECT_EQ(registry_text(read->read_value("EstimatedSize")), std::nullopt);

    EXPECT_EQ(uninstall->open_subkey(utf8_of(name) + "-missing"), nullptr);
}

// TestEntry writes through the 64-bit view alone, so finding the entry in the 32-bit view shows
// that the two share the user's uninstall key.
TEST(UninstallRegistry, UserEntriesAreSeenInBothViews) {
    const std::wstring name = unique_name();
    const TestEntry entry(name);
    ASSERT_TRUE(entry.ok());
    for (const RegistryView view : views) {
        SCOPED_TRACE(view == RegistryView::bits_64 ? "64-bit" : "32-bit");
        const std::unique_ptr<RegistryKey> uninstall =
            system_uninstall_registry().open_uninstall_key(RegistryHive::current_user, view);
        ASSERT_NE(uninstall, nullptr);
        EXPECT_TRUE(contains(subkey_names(*uninstall), utf8_of(name)));
        EXPECT_NE(uninstall->open_subkey(utf8_of(name)), nullptr);
    }
}

TEST(UninstallRegistry, EnumerationGoesOnPastNamesThatAreNotUnicodeAndNamesAddedLater) {
    const std::wstring name = unique_name();
    // Made before the uninstall key is opened, unlike the two entries below, so the walk must cope
    // with both older and newer names.
    const TestEntry first(name + L"-a");
    const std::unique_ptr<RegistryKey> uninstall = system_uninstall_registry().open_uninstall_key(
        RegistryHive::current_user, RegistryView::bits_64);
    ASSERT_NE(uninstall, nullptr);
    // Created after the key was opened: longer than any name there was then.
    const std::wstring long_name = name + L"-" + std::wstring(200, L'z');
    const TestEntry added(long_name);
    // Ends in a high surrogate with no partner, a name that has no UTF-8 form and so must come
    // back as unreadable.
    const TestEntry unpaired(name + L"-b\xD800");
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(added.ok());

    const std::vector<std::string> names = subkey_names(*uninstall);
    EXPECT_TRUE(contains(names, utf8_of(name + L"-a")));
    EXPECT_TRUE(contains(names, utf8_of(long_name)));
    // The system may refuse to create such a name, and then there is nothing to look for.
    if (unpaired.ok()) {
        EXPECT_TRUE(contains(names, "?"));
    }
}

TEST(UninstallRegistry, AKeyDeletedWhileOpenHasNoMoreSubkeys) {
    const std::wstring name = unique_name();
    const std::unique_ptr<RegistryKey> uninstall = system_uninstall_registry().open_uninstall_key(
        RegistryHive::current_user, RegistryView::bits_64);
    ASSERT_NE(uninstall, nullptr);
    // Declared outside the block so that the open key outlives the entry it refers to.
    std::unique_ptr<RegistryKey> entry;
    {
        // Creates the parent `name` as well, which is the key opened and deleted below.
        const TestEntry child(name + L"\\child");
        ASSERT_TRUE(child.ok());
        entry = uninstall->open_subkey(utf8_of(name));
        ASSERT_NE(entry, nullptr);
        // Shows that the key could be enumerated before the deletion, so the later no_more comes
        // from the deletion.
        EXPECT_EQ(entry->subkey_name(0), "child");
        ::RegDeleteTreeW(HKEY_CURRENT_USER, (uninstall_path + L"\\" + name).c_str());
    }
    // Index 0 held "child" a moment ago; a deleted key must report the end, not an unreadable
    // index, or a loop like the one in subkey_names would not stop.
    EXPECT_EQ(entry->subkey_name(0), std::unexpected(SubkeyError::no_more));
}
#endif

}  // namespace
}  // namespace halvoren::os
