// A fresh, empty folder for one test, removed with everything in it at the end.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace halvoren::os::testing {

class TestFolder {
public:
    TestFolder() : path_(std::filesystem::temp_directory_path() / unique_name()) {
        std::filesystem::create_directory(path_);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;
    ~TestFolder() { remove(); }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // False when something in it could not be removed; on Windows, a file still open is one
    // such thing.
    bool remove() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        return !error;
    }

private:
    static std::string unique_name() {
        static std::atomic<unsigned> counter{0};
        std::random_device device;
        return "halvoren-os-test-" + std::to_string(device()) + "-" + std::to_string(++counter);
    }

    std::filesystem::path path_;
};

inline void write_test_file(const std::filesystem::path& file, std::string_view content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_test_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace halvoren::os::testing
