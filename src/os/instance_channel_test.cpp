#include "os/instance_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_folder.hpp"
#include "test_helper_process.hpp"

namespace halvoren::os {
namespace {

using namespace std::chrono_literals;
using halvoren::testing::ScopedVariable;
using halvoren::testing::TestFolder;

InstanceDeadline in(std::chrono::milliseconds wait) {
    return std::chrono::steady_clock::now() + wait;
}

// Each test keeps its guard's folder inside a folder of its own and under a name of its own.
class InstanceChannelTest : public ::testing::Test {
protected:
    TestFolder root;
#ifdef _WIN32
    ScopedVariable tmp{L"TMP", root.path().native()};
    ScopedVariable temp{L"TEMP", root.path().native()};
#else
    ScopedVariable runtime{"XDG_RUNTIME_DIR", root.path().native()};
#endif
    std::string identifier = "halvoren-test-" + root.path().filename().string();

    // A connection to the holder that has sent `text`.
    std::optional<InstanceConnection> sent(const std::string& text) {
        std::optional<InstanceConnection> client = InstanceConnection::connect(identifier, in(10s));
        EXPECT_TRUE(client.has_value());
        if (client && !text.empty()) {
            EXPECT_TRUE(client->send_all(text, in(10s)));
        }
        return client;
    }

    std::unique_ptr<InstanceChannel> claimed() {
        auto channel = InstanceChannel::claim(identifier);
        EXPECT_TRUE(channel.has_value());
        return channel ? std::move(*channel) : nullptr;
    }
};

TEST_F(InstanceChannelTest, OneHolderAtATimeUntilItsChannelIsGone) {
    std::unique_ptr<InstanceChannel> first = claimed();
    ASSERT_TRUE(first);
    const auto second = InstanceChannel::claim(identifier);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), InstanceChannelError::held_elsewhere);

    first.reset();
    EXPECT_TRUE(claimed());
}

TEST_F(InstanceChannelTest, LinesTravelBothWaysOnEachConnectionInTurn) {
    const std::unique_ptr<InstanceChannel> channel = claimed();
    ASSERT_TRUE(channel);
    std::thread holder([&channel] {
        for (int served = 0; served < 3; ++served) {
            std::optional<InstanceConnection> connection = channel->accept();
            ASSERT_TRUE(connection.has_value());
            const std::optional<std::string> line = connection->read_line(in(10s), 100);
            ASSERT_TRUE(line.has_value());
            EXPECT_TRUE(connection->send_all("got " + *line + "\n", in(10s)));
        }
    });
    for (const std::string text : {"one", "dos ñ", ""}) {
        SCOPED_TRACE(text);
        std::optional<InstanceConnection> connection =
            InstanceConnection::connect(identifier, in(10s));
        ASSERT_TRUE(connection.has_value());
        EXPECT_TRUE(connection->send_all(text + "\n", in(10s)));
        EXPECT_EQ(connection->read_line(in(10s), 100), "got " + text);
    }
    holder.join();
}

TEST_F(InstanceChannelTest, AReadEndsAtTheFirstLineFeedOrGivesUp) {
    struct Case {
        const char* name;
        std::string sent;
        bool close_after;
        std::size_t limit;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"one line", "abc\n", false, 3, "abc"},
        {"the first of two", "a\nb\n", false, 10, "a"},
        {"over the limit", "abcd\n", false, 3, std::nullopt},
        {"closed before a line feed", "abc", true, 10, std::nullopt},
        {"silent until the deadline", "", false, 10, std::nullopt},
    };
    const std::unique_ptr<InstanceChannel> channel = claimed();
    ASSERT_TRUE(channel);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<InstanceConnection> client = InstanceConnection::connect(identifier, in(10s));
        ASSERT_TRUE(client.has_value());
        std::optional<InstanceConnection> served = channel->accept();
        ASSERT_TRUE(served.has_value());
        if (!c.sent.empty()) {
            ASSERT_TRUE(client->send_all(c.sent, in(10s)));
        }
        if (c.close_after) {
            client.reset();
        }
        // Only the silent case waits for its deadline; the others end on what was sent.
        EXPECT_EQ(served->read_line(in(c.sent.empty() ? 300ms : 30s), c.limit), c.expected);
    }
}

TEST_F(InstanceChannelTest, StopEndsAWaitingAcceptAndAWaitingRead) {
    const std::unique_ptr<InstanceChannel> channel = claimed();
    ASSERT_TRUE(channel);
    std::optional<InstanceConnection> client = InstanceConnection::connect(identifier, in(10s));
    ASSERT_TRUE(client.has_value());
    std::optional<InstanceConnection> served = channel->accept();
    ASSERT_TRUE(served.has_value());

    std::optional<std::string> read = "not ended";
    bool accepted = true;
    std::thread reader([&] { read = served->read_line(in(60s), 10); });
    std::thread acceptor([&] { accepted = channel->accept().has_value(); });
    std::this_thread::sleep_for(100ms);
    const auto stopped_at = std::chrono::steady_clock::now();
    channel->stop();
    reader.join();
    acceptor.join();
    EXPECT_EQ(read, std::nullopt);
    EXPECT_FALSE(accepted);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 10s);
}

// Connections that send nothing, or half a line, hold up no other: the line of a later one is
// received first, and theirs still come when they send them.
TEST_F(InstanceChannelTest, IdleOrSlowConnectionsHoldUpNoOther) {
    const std::unique_ptr<InstanceChannel> channel = claimed();
    ASSERT_TRUE(channel);
    // Receiving first: a Windows holder offers a pipe to the next client only while it accepts.
    std::optional<InstanceRequest> first;
    std::thread receiver([&] { first = channel->receive(60s, 100); });
    // A failed assertion below leaves through here.
    struct JoinedAtTheEnd {
        std::thread& thread;
        InstanceChannel& channel;
        ~JoinedAtTheEnd() {
            if (thread.joinable()) {
                channel.stop();
                thread.join();
            }
        }
    } joined{receiver, *channel};
    std::vector<InstanceConnection> waiting;
    for (const std::string start : {"", "", "half a "}) {
        std::optional<InstanceConnection> client = sent(start);
        ASSERT_TRUE(client.has_value());
        waiting.push_back(std::move(*client));
    }
    std::optional<InstanceConnection> prompt = sent("prompt\n");
    ASSERT_TRUE(prompt.has_value());
    receiver.join();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->line, "prompt");
    EXPECT_TRUE(first->connection.send_all("ok\n", in(10s)));
    EXPECT_EQ(prompt->read_line(in(10s), 100), "ok");

    for (std::size_t i = 0; i < waiting.size(); ++i) {
        ASSERT_TRUE(waiting[i].send_all("line " + std::to_string(i) + "\n", in(10s)));
    }
    std::vector<std::string> later;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        std::optional<InstanceRequest> request = channel->receive(60s, 100);
        ASSERT_TRUE(request.has_value());
        later.push_back(request->line);
    }
    std::sort(later.begin(), later.end());
    EXPECT_EQ(later, (std::vector<std::string>{"half a line 2", "line 0", "line 1"}));
}

// A client that never reads its answer, or a holder that never reads, keeps the other side
// waiting only until its deadline.
TEST_F(InstanceChannelTest, APeerThatNeverReadsHoldsUpNoOne) {
    const std::unique_ptr<InstanceChannel> channel = claimed();
    ASSERT_TRUE(channel);
    const std::optional<InstanceConnection> deaf = sent("deaf\n");
    ASSERT_TRUE(deaf.has_value());
    {
        std::optional<InstanceRequest> request = channel->receive(60s, 100);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->line, "deaf");
        request->connection.send_all("answer\n", in(10s));
    }
    std::optional<InstanceConnection> next = sent("next\n");
    ASSERT_TRUE(next.has_value());
    std::optional<InstanceRequest> request = channel->receive(60s, 100);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->line, "next");

    // Far more than any pipe or socket holds, to a connection nobody reads.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(next->send_all(std::string(std::size_t{8} << 20, 'x'), in(300ms)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(InstanceChannelTest, StopEndsAWaitingReceive) {
    const std::unique_ptr<InstanceChannel> channel = claimed();
    ASSERT_TRUE(channel);
    std::optional<InstanceConnection> idle = InstanceConnection::connect(identifier, in(10s));
    ASSERT_TRUE(idle.has_value());
    bool received = true;
    std::thread receiver([&] { received = channel->receive(60s, 100).has_value(); });
    std::this_thread::sleep_for(100ms);
    channel->stop();
    receiver.join();
    EXPECT_FALSE(received);
    EXPECT_FALSE(channel->receive(60s, 100).has_value());
}

// An ending holder closes its channel but keeps the guard: a start waiting for its answer gets
// none, a later one finds nobody to reach and the guard still held, until the channel is gone.
TEST_F(InstanceChannelTest, CloseTurnsStartsAwayWhileTheGuardStaysHeld) {
    std::unique_ptr<InstanceChannel> channel = claimed();
    ASSERT_TRUE(channel);
    // One line is taken and left unanswered by the holder; the other is not taken.
    std::optional<InstanceConnection> answered_never = sent("taken\n");
    ASSERT_TRUE(answered_never.has_value());
    std::optional<InstanceRequest> taken = channel->receive(60s, 100);
    ASSERT_TRUE(taken.has_value());
    std::optional<InstanceConnection> not_taken = sent("not taken\n");
    ASSERT_TRUE(not_taken.has_value());

    channel->close();
    taken.reset();
    EXPECT_EQ(answered_never->read_line(in(10s), 100), std::nullopt);
    EXPECT_EQ(not_taken->read_line(in(10s), 100), std::nullopt);
    EXPECT_FALSE(InstanceConnection::connect(identifier, in(200ms)).has_value());
    const auto held = InstanceChannel::claim(identifier);
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error(), InstanceChannelError::held_elsewhere);

    channel.reset();
    EXPECT_TRUE(claimed());
}

TEST_F(InstanceChannelTest, WithoutAHolderAConnectionGivesUpAtTheDeadline) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(InstanceConnection::connect(identifier, in(200ms)).has_value());
    // Not at once; wine's timers may end a few milliseconds short of the steady clock.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 180ms);
}

#ifndef _WIN32
// A folder deeper than a socket address holds (a deep home folder without a runtime folder puts
// the guard there too): the guard is still taken, reached and left as a file in its folder.
TEST_F(InstanceChannelTest, AFolderDeeperThanASocketAddressHoldsStillServes) {
    const std::filesystem::path deep = root.path() / std::string(120, 'd');
    std::filesystem::create_directories(deep);
    const ScopedVariable deep_runtime("XDG_RUNTIME_DIR", deep.native());
    const std::unique_ptr<InstanceChannel> channel = claimed();
    ASSERT_TRUE(channel);
    EXPECT_TRUE(std::filesystem::is_socket(deep / identifier / "instance.sock"));
    std::thread holder([&channel] {
        std::optional<InstanceConnection> connection = channel->accept();
        ASSERT_TRUE(connection.has_value());
        EXPECT_EQ(connection->read_line(in(10s), 100), "hola");
    });
    EXPECT_TRUE(sent("hola\n"));
    holder.join();
}
#endif

TEST(InstanceChannel, AnIdentifierMustBeOnePathComponent) {
    for (const std::string& identifier :
         {std::string(), std::string("."), std::string(".."), std::string("a/b"),
          std::string("a\\b"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(identifier);
        EXPECT_FALSE(usable_instance_identifier(identifier));
        const auto claimed = InstanceChannel::claim(identifier);
        ASSERT_FALSE(claimed.has_value());
        EXPECT_EQ(claimed.error(), InstanceChannelError::failed);
        EXPECT_FALSE(InstanceConnection::connect(identifier, in(0ms)).has_value());
    }
    EXPECT_TRUE(usable_instance_identifier("com.halvoren.launcher"));
}

}  // namespace
}  // namespace halvoren::os
