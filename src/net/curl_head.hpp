// Internal to the network code: how a libcurl header callback tells the final answer head from
// interim ones. Shared by the client's own exchanges and the transfers driven on the multi
// interface.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "net/http_client.hpp"

namespace halvoren::net::curl_head {

// True for the blank line that ends a head (every head, interim ones included).
inline bool is_head_end(std::string_view line) { return line == "\r\n" || line == "\n"; }

// Called with the blank line that ends a head: the final head's status and announced length,
// or none when the head was interim (1xx) and another follows.
inline std::optional<ResponseHead> final_head(CURL* easy) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return std::nullopt;

    ResponseHead head{.status = status};
    curl_off_t announced = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced >= 0) {
        head.content_length = static_cast<std::uint64_t>(announced);
    }
    return head;
}

}  // namespace halvoren::net::curl_head
