// The headless driver's shell: commands arrive as JSON lines, replies and events leave as JSON
// lines. A developer and test tool, never part of the product.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>

#include "host/shell_port.hpp"
#include "host/worker_pool.hpp"
#include "support/json.hpp"

namespace halvoren::driver {

class HeadlessShell : public ShellPort {
public:
    // Lines go to `out`, each written whole and flushed.
    explicit HeadlessShell(std::ostream& out);
    // Waits until every task has answered, installers and uninstallers still running included.
    // A task spawned meanwhile is refused; its call is rejected.
    ~HeadlessShell() override = default;

    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    void register_state(std::shared_ptr<State> state);

    std::shared_ptr<State> state() override;
    void spawn(std::function<void()> task) override;
    std::function<void(std::function<void()>)> spawn_later() override;
    void emit(std::string_view event, json::OrderedValue payload) override;

    // One input line: {"id": any value, "cmd": text, "args": optional object}, dispatched on the
    // calling thread; anything else is answered with {"id": null, "error": text}.
    void handle_line(std::string_view line);

private:
    void write_line(const json::OrderedValue& line);
    void write_text_line(std::string_view line);
    Reply reply_to(json::Value id);

    std::ostream& out_;
    std::mutex out_mutex_;
    std::mutex state_mutex_;
    std::shared_ptr<State> state_;
    WorkerPool pool_;  // last: its workers finish while the rest of the shell still stands
};

}  // namespace halvoren::driver
