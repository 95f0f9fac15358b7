// The updater's part of the bridge: checks, downloads and installs on the workers, answers and
// progress on the main thread.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk_shell.hpp"
#include "shell/gtk_shell_parts.hpp"
#include "support/ascii.hpp"

namespace halvoren::shell {

// Message checks run before any worker starts, so a bad field is rejected at once. A newer version
// is stored in offers_ under a new rid, and updater.downloadAndInstall later finds it by that
// number alone: the package address and signature come from the stored offer, not from the page's
// install message.
void GtkShell::handle_updater_check(const json::Value& message, std::shared_ptr<Pending> pending) {
    if (!updater_) {
        pending->reject(NO_UPDATER);
        return;
    }
    std::chrono::milliseconds timeout = DEFAULT_CHECK_TIMEOUT;
    if (message.contains("timeout") && !message["timeout"].is_null()) {
        const auto given = json::as_u64(message["timeout"]);
        // Absent or null keeps the default. The ceiling is 24 hours in milliseconds: 86'400'000
        // passes and 86'400'001 is rejected. Zero passes as well.
        if (!given || *given > 86'400'000) {
            pending->reject(missing_argument("updater.check", "timeout"));
            return;
        }
        timeout = std::chrono::milliseconds(*given);
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (message.contains("headers") && !message["headers"].is_null()) {
        if (!message["headers"].is_object()) {
            pending->reject(missing_argument("updater.check", "headers"));
            return;
        }
        for (const auto& [name, value] : message["headers"].items()) {
            auto text = json::as_string(value);
            if (!text) {
                pending->reject(missing_argument("updater.check", "headers"));
                return;
            }
            // Pairs are appended without merging, so two names that differ only in case both reach
            // the updater.
            headers.emplace_back(ascii::lower(name), std::move(*text));
        }
    }
    spawn(
        [this, alive = alive_, updater = updater_, pending, headers = std::move(headers), timeout] {
            auto found = updater->check(headers, timeout);
            post([this, alive, pending, found = std::move(found)]() mutable {
                // The shell may be gone by the time this runs, so the flag is tested before
                // next_rid_ or offers_ is touched. In that case pending is neither resolved nor
                // rejected here.
                if (!*alive) {
                    return;
                }
                if (!found) {
                    pending->reject(found.error().message);
                    return;
                }
                // The outer result has already ruled out failure; an empty inner optional means
                // nothing newer is published, and the page receives null instead of an error.
                if (!*found) {
                    pending->resolve(nullptr);
                    return;
                }
                const std::uint32_t rid = next_rid_++;
                const UpdateOffer& offer = **found;
                json::OrderedValue reply = json::OrderedValue::object();
                reply["rid"] = rid;
                reply["version"] = offer.version;
                reply["body"] = json::nullable(offer.body);
                reply["currentVersion"] = offer.current_version;
                reply["date"] = json::nullable(offer.date);
                reply["rawJson"] = json::OrderedValue(offer.raw_json);
                // `offer` refers into `found`, so the reply has to be filled before this move
                // empties it. Storing comes before resolving, so the rid is already valid when the
                // page learns of it.
                offers_.emplace(rid, std::move(**found));
                pending->resolve(reply);
            });
        });
}

// Both numbers are required: rid picks the stored offer, and channel becomes the name under which
// progress is sent to the page.
void GtkShell::handle_updater_install(const json::Value& message,
                                      std::shared_ptr<Pending> pending) {
    const auto rid = message.contains("rid") ? json::as_u32(message["rid"]) : std::nullopt;
    if (!rid) {
        pending->reject(missing_argument("updater.downloadAndInstall", "rid"));
        return;
    }
    const auto channel =
        message.contains("channel") ? json::as_u64(message["channel"]) : std::nullopt;
    if (!channel) {
        pending->reject(missing_argument("updater.downloadAndInstall", "channel"));
        return;
    }
    const std::uint32_t key = rid.value_or(0);
    const auto found = offers_.find(key);
    if (!updater_ || found == offers_.end()) {
        pending->reject(!updater_ ? NO_UPDATER : UNKNOWN_UPDATE);
        return;
    }
    // The offer is copied into the worker, so an updater.close during the download does not
    // disturb it. The map entry stays after the install, so the same rid can be used again after a
    // failure.
    spawn([this, alive = alive_, updater = updater_, pending, offer = found->second,
           name = std::to_string(*channel)] {
        auto done = updater->download_and_install(offer, [&](const UpdateEvent& event) {
            json::OrderedValue update = json::OrderedValue::object();
            switch (event.kind) {
            case UpdateEvent::Kind::started:
                update["event"] = "Started";
                update["data"] =
                    json::OrderedValue{{"contentLength", json::nullable(event.content_length)}};
                break;
            case UpdateEvent::Kind::progress:
                update["event"] = "Progress";
                update["data"] = json::OrderedValue{{"chunkLength", event.chunk_length}};
                break;
            case UpdateEvent::Kind::finished:
                update["event"] = "Finished";
                break;
            }
            std::string text = json::write_compact(update).value_or("null");
            // This runs later on the main thread, so it captures its own copies of the name and
            // text, whereas the enclosing callback can borrow the worker's captures by reference.
            post([this, alive, name, text = std::move(text)] {
                if (*alive) {
                    send_to_page("progress", name, text);
                }
            });
        });
        post([pending, done = std::move(done)] {
            if (done) {
                pending->resolve(nullptr);
            } else {
                pending->reject(done.error().message);
            }
        });
    });
}

// Erasing an unknown rid does nothing and still resolves, so closing twice succeeds.
void GtkShell::handle_updater_close(const json::Value& message, std::shared_ptr<Pending> pending) {
    const auto rid = message.contains("rid") ? json::as_u32(message["rid"]) : std::nullopt;
    if (!rid) {
        pending->reject(missing_argument("updater.close", "rid"));
        return;
    }
    offers_.erase(*rid);
    pending->resolve(nullptr);
}

}  // namespace halvoren::shell
