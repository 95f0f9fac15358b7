#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <exception>
#include <mutex>
#include <vector>

#include "net/curl_head.hpp"
#include "product_config.hpp"
#include "root_certificates.hpp"
#include "support/ascii.hpp"

namespace halvoren::net {

namespace {

constexpr long CONNECT_TIMEOUT_MS = 12'000;

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using TextList = std::unique_ptr<curl_slist, ListCleanup>;

bool append(TextList& list, const std::string& text) {
    curl_slist* head = curl_slist_append(list.get(), text.c_str());
    if (head == nullptr) return false;  // the list is left as it was
    static_cast<void>(list.release());
    list.reset(head);
    return true;
}

// libcurl reads its global state without locks, so it is set up once before any handle.
bool init_libcurl_once() {
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result == CURLE_OK;
}

// RFC 9110 token: what a method or a header name may be.
bool is_token(std::string_view text) {
    constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::ranges::all_of(text, [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               symbols.find(c) != std::string_view::npos;
    });
}

// A header value must not smuggle a line break or another control character onto the wire.
bool is_field_value(std::string_view text) {
    return std::ranges::none_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

bool has_header(const Request& request, std::string_view name) {
    return std::ranges::any_of(request.headers, [&](const auto& header) {
        return ascii::equal_ignoring_case(header.first, name);
    });
}

// What the callbacks of one exchange share.
struct Exchange {
    CURL* easy;
    const HeadHandler& on_head;
    const BodyHandler& on_body;
    bool head_delivered = false;
    bool stopped = false;
    std::exception_ptr thrown{};  // from a handler, rethrown once libcurl has returned
};

// libcurl hands over every header line of every head, a blank line ending each head. The final
// head is the first one whose status is not interim (1xx); lines after it are trailers.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (exchange.head_delivered || !curl_head::is_head_end(line)) return length;

    const std::optional<ResponseHead> head = curl_head::final_head(exchange.easy);
    if (!head) return length;
    exchange.head_delivered = true;
    try {
        if (exchange.on_head && !exchange.on_head(*head)) {
            exchange.stopped = true;
            return 0;
        }
    } catch (...) {
        exchange.thrown = std::current_exception();
        return 0;
    }
    return length;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    try {
        if (exchange.on_body && !exchange.on_body(std::string_view(data, length))) {
            exchange.stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (...) {
        exchange.thrown = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// The method, and the body when there is one. A body goes out exactly as given, never read
// from anywhere else (libcurl's default for a POST without fields would be standard input).
bool set_method_and_body(CURL* easy, const Request& request) {
    const std::string& method = request.method;
    if (request.body) {
        return curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(request.body->size())) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data()) == CURLE_OK &&
               (method == "POST" ||
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK);
    }
    if (method == "GET") return curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    if (method == "HEAD") return curl_easy_setopt(easy, CURLOPT_NOBODY, 1L) == CURLE_OK;
    if (method == "POST") {
        return curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "") == CURLE_OK;
    }
    return curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
}

// libcurl sends a request again, on a new connection, when a kept connection that it reused
// turns out closed before any byte of the answer. For a GET that is harmless; a POST would reach
// the service twice (two e-mails for one resend, a one-time code checked twice). So every method
// but GET and HEAD gets a connection of its own, which libcurl never retries, and closes it after
// the answer, so it neither piles up beside the kept ones nor carries a later request.
bool set_connection_use(CURL* easy, std::string_view method) {
    if (method == "GET" || method == "HEAD") return true;
    return curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
}

// The header lines as given, plus two blanks that keep libcurl from adding its own: "Expect:"
// (no wait for a 100 Continue before a large body) and, for a body without a type, "Content-Type:"
// (libcurl would call it a form). An empty value is written "Name;" so it is sent, not removed.
std::optional<TextList> header_lines(const Request& request) {
    TextList lines;
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_field_value(value)) return std::nullopt;
        if (!append(lines, value.empty() ? name + ";" : name + ": " + value)) return std::nullopt;
    }
    if (!has_header(request, "Expect") && !append(lines, "Expect:")) return std::nullopt;
    if (request.body && !has_header(request, "Content-Type") && !append(lines, "Content-Type:")) {
        return std::nullopt;
    }
    return lines;
}

// Turns off trust from a folder of roots. A TLS backend without such folders (Windows' Schannel)
// answers that the option is not built in: there is then nothing to turn off.
bool clear_ca_path(CURL* easy, CURLoption option) {
    const CURLcode result = curl_easy_setopt(easy, option, static_cast<const char*>(nullptr));
    return result == CURLE_OK || result == CURLE_NOT_BUILT_IN;
}

// DNS answers and TLS sessions shared by every handle of one client, from any thread: libcurl
// takes one of these locks around each use of a kind of shared data.
class Share {
public:
    Share() : share_(curl_share_init()) {
        const bool ready =
            share_ != nullptr &&
            curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
        if (!ready && share_ != nullptr) {
            curl_share_cleanup(share_);
            share_ = nullptr;
        }
    }
    ~Share() {
        if (share_ != nullptr) curl_share_cleanup(share_);
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    CURLSH* get() const { return share_; }

private:
    std::mutex& mutex_for(curl_lock_data data) {
        const auto kind = static_cast<std::size_t>(data);
        return mutexes_[kind < mutexes_.size() ? kind : 0];
    }
    static void lock(CURL* /*easy*/, curl_lock_data data, curl_lock_access /*access*/, void* self) {
        static_cast<Share*>(self)->mutex_for(data).lock();
    }
    static void unlock(CURL* /*easy*/, curl_lock_data data, void* self) {
        static_cast<Share*>(self)->mutex_for(data).unlock();
    }

    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;  // one per kind of shared data
    CURLSH* share_;
};

// Handles kept between requests for the connections they hold open. libcurl does not support
// sharing one connection cache between threads, so each handle keeps its own and serves one
// request at a time; the one used last is taken first, so requests in a row find its
// connection. Only a few are kept: a burst of parallel requests leaves no crowd of sockets.
constexpr std::size_t KEPT_HANDLES = 4;

}  // namespace

struct HttpClient::Impl {
    std::string user_agent{product::user_agent};
    std::string root_certificates{embedded::ROOT_CERTIFICATES};  // PEM
    TextList connect_to;                                         // test builds only
    long connect_timeout_ms = CONNECT_TIMEOUT_MS;
    Share share;  // before the handles, which must go first

    std::mutex kept_mutex;
    std::vector<EasyHandle> kept;

    EasyHandle take_handle() {
        {
            std::lock_guard lock(kept_mutex);
            if (!kept.empty()) {
                EasyHandle handle = std::move(kept.back());
                kept.pop_back();
                return handle;
            }
        }
        return EasyHandle(curl_easy_init());
    }

    // The handle's options are cleared (they point at the finished request's data); its
    // connections, DNS answers and TLS sessions stay.
    void keep_handle(EasyHandle handle) {
        curl_easy_reset(handle.get());
        std::unique_lock lock(kept_mutex);
        if (kept.size() < KEPT_HANDLES) {
            kept.push_back(std::move(handle));
            return;
        }
        lock.unlock();  // closing its connections may take a moment
    }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

namespace {

std::shared_ptr<const HttpClient> checked(std::shared_ptr<const HttpClient> client) {
    EasyHandle probe(curl_easy_init());
    if (!probe || !client->apply_settings(probe.get())) return nullptr;
    return client;
}

}  // namespace

std::shared_ptr<const HttpClient> HttpClient::create() {
    if (!init_libcurl_once()) return nullptr;
    auto impl = std::make_unique<Impl>();
    if (impl->share.get() == nullptr) return nullptr;
    return checked(std::shared_ptr<const HttpClient>(new HttpClient(std::move(impl))));
}

#ifdef HALVOREN_TEST_HOOKS
std::shared_ptr<const HttpClient> HttpClient::create(TestHooks hooks) {
    if (!init_libcurl_once()) return nullptr;
    auto impl = std::make_unique<Impl>();
    if (impl->share.get() == nullptr) return nullptr;
    impl->root_certificates += "\n";
    impl->root_certificates += hooks.extra_ca_pem;
    for (const std::string& rule : hooks.connect_to) {
        if (!append(impl->connect_to, rule)) return nullptr;
    }
    impl->connect_timeout_ms = static_cast<long>(hooks.connect_timeout.count());
    return checked(std::shared_ptr<const HttpClient>(new HttpClient(std::move(impl))));
}
#endif

bool HttpClient::apply_settings(void* curl_easy) const {
    CURL* easy = curl_easy;
    curl_blob roots{.data = impl_->root_certificates.data(),
                    .len = impl_->root_certificates.size(),
                    .flags = CURL_BLOB_COPY};
    const auto no_file = static_cast<const char*>(nullptr);
    // Trust comes only from the roots built in (CAINFO and CAPATH default to files on the disk),
    // for the server and for an HTTPS proxy alike. Revocation is checked where the TLS backend
    // checks it (Schannel), best effort: a revoked certificate is refused, while a root whose
    // issuer publishes no revocation list, or a list that cannot be reached, is no failure.
    constexpr long ssl_options = CURLSSLOPT_REVOKE_BEST_EFFORT;
    return curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share.get()) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
           // The service and the catalog speak HTTP/1.1; nothing else is offered.
           curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, impl_->connect_timeout_ms) ==
               CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_USERAGENT, impl_->user_agent.c_str()) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2}) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_CAINFO, no_file) == CURLE_OK &&
           clear_ca_path(easy, CURLOPT_CAPATH) &&
           curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, no_file) == CURLE_OK &&
           clear_ca_path(easy, CURLOPT_PROXY_CAPATH) &&
           curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &roots) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, ssl_options) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS, ssl_options) == CURLE_OK &&
           // A proxy's CONNECT answer is not the server's head.
           curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
           (!impl_->connect_to ||
            curl_easy_setopt(easy, CURLOPT_CONNECT_TO, impl_->connect_to.get()) == CURLE_OK);
}

std::expected<void, Failure> HttpClient::send(const Request& request, const HeadHandler& on_head,
                                              const BodyHandler& on_body) const {
    if (!is_token(request.method)) return std::unexpected(Failure::no_head);
    std::optional<TextList> headers = header_lines(request);
    if (!headers) return std::unexpected(Failure::no_head);

    // A kept handle, with the connection an earlier GET left open. It goes back when the
    // exchange ends, however it ends; its options, which point at `headers` and `exchange`, are
    // cleared on the way.
    struct Lease {
        Impl& impl;
        EasyHandle easy;
        ~Lease() {
            if (easy) impl.keep_handle(std::move(easy));
        }
    } lease{*impl_, impl_->take_handle()};
    if (!lease.easy || !apply_settings(lease.easy.get())) return std::unexpected(Failure::no_head);

    Exchange exchange{.easy = lease.easy.get(), .on_head = on_head, .on_body = on_body};
    CURL* handle = lease.easy.get();
    bool ready = curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
                 set_method_and_body(handle, request) &&
                 set_connection_use(handle, request.method) &&
                 curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers->get()) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_piece) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange) == CURLE_OK;
    if (ready && request.timeout) {
        // libcurl reads 0 as "no limit"; a deadline that has already passed is the shortest one.
        const long milliseconds = std::max<long>(1, static_cast<long>(request.timeout->count()));
        ready = curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, milliseconds) == CURLE_OK;
    }
    if (!ready) return std::unexpected(Failure::no_head);

    const CURLcode result = curl_easy_perform(handle);
    if (exchange.thrown) std::rethrow_exception(exchange.thrown);
    if (exchange.stopped) return std::unexpected(Failure::stopped);
    if (result != CURLE_OK || !exchange.head_delivered) {
        return std::unexpected(exchange.head_delivered ? Failure::interrupted : Failure::no_head);
    }
    return {};
}

bool is_refused_status(long status) { return status < 200 || status > 299; }

std::expected<BoundedAnswer, BodyFailure> fetch_bounded(const HttpClient& client,
                                                        const Request& request, std::size_t limit,
                                                        bool refused_body) {
    BoundedAnswer answer;
    bool too_large = false;
    const auto sent = client.send(
        request,
        [&](const ResponseHead& head) {
            answer.status = head.status;
            if (!refused_body && is_refused_status(head.status)) {
                return false;
            }
            if (head.content_length) {
                if (*head.content_length > limit) {
                    too_large = true;
                    return false;
                }
                answer.body.reserve(static_cast<std::size_t>(*head.content_length));
            }
            return true;
        },
        // The client trusts nothing of the announced length: a body without one, or longer
        // than announced, is capped here.
        [&](std::string_view piece) {
            if (piece.size() > limit - answer.body.size()) {
                too_large = true;
                return false;
            }
            answer.body.append(piece);
            return true;
        });
    if (too_large) {
        return std::unexpected(BodyFailure::too_large);
    }
    if (!sent && !(answer.status != 0 && !refused_body && is_refused_status(answer.status))) {
        return std::unexpected(sent.error() == Failure::no_head ? BodyFailure::no_head
                                                                : BodyFailure::interrupted);
    }
    return answer;
}

}  // namespace halvoren::net
