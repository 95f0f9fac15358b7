// libFuzzer target: any process of the user can write to the single-instance socket. The input
// is what a connection sends; the running instance collects its first line (here once in one
// piece and once byte by byte, which must agree) and reads it as a later start's hand-over.
// Whatever the bytes, nothing may fault, and a start that reads, sent again as a later start
// sends it, must read back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/instance_channel.hpp"
#include "shell/single_instance.hpp"

namespace {

using namespace halvoren;

// Smaller than the product's limit, so that lines over it are reached too.
constexpr std::size_t LINE_LIMIT = 4096;

// The first line of `stream` fed in pieces of `piece` bytes; none when it has no end or grows
// over the limit.
std::optional<std::string> first_line(std::string_view stream, std::size_t piece) {
    std::string line;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::optional<bool> done =
            os::add_to_line(line, stream.substr(at, piece), LINE_LIMIT);
        if (!done) return std::nullopt;
        if (*done) return line;
    }
    return std::nullopt;
}

std::optional<shell::SecondStart> read_start(std::string_view line) {
    const auto request = json::parse(line);
    if (!request || !request->is_object() || request->contains("testVerb")) return std::nullopt;
    return shell::parse_second_start(*request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stream(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> line = first_line(stream, stream.size() + 1);
    if (line != first_line(stream, 1)) __builtin_trap();
    if (!line) return 0;
    if (line->find('\n') != std::string::npos || line->size() > LINE_LIMIT) __builtin_trap();

    const std::optional<shell::SecondStart> start = read_start(*line);
    if (!start) return 0;
    const std::string sent = shell::request_line(*start);
    if (sent.find('\n') != sent.size() - 1) __builtin_trap();
    const std::optional<shell::SecondStart> again =
        read_start(std::string_view(sent).substr(0, sent.size() - 1));
    if (!again || again->arguments != start->arguments ||
        again->working_dir != start->working_dir ||
        again->activation_token != start->activation_token) {
        __builtin_trap();
    }
    return 0;
}
