/*
 * Checks the JSON form of a bare and a full failure, and how HALVOREN_TRY carries values and
 * errors through nested calls.
 */
#include "core/command_error.hpp"

#include <gtest/gtest.h>

#include "support/json.hpp"

namespace halvoren {
namespace {

TEST(CommandError, RejectionValueHasThreeSortedMembersWithNullsForAbsentOnes) {
    EXPECT_EQ(json::write_compact(command_error_to_json(command_error("Falló."))),
              R"({"captcha":null,"message":"Falló.","status":null})");

    CommandError full = command_error("Resuelve el captcha.");
    // command_error leaves both optionals empty, so they are set by hand.
    full.status = 403;
    full.captcha = nlohmann::json::parse(R"({"id": "c1", "image": "data"})");
    EXPECT_EQ(
        json::write_compact(command_error_to_json(full)),
        R"({"captcha":{"id":"c1","image":"data"},"message":"Resuelve el captcha.","status":403})");
}

Result<int> half(int n) {
    if (n % 2 != 0) {
        return std::unexpected(command_error("impar"));
    }
    return n / 2;
}

// 8 gives 4, then 2; 6 gives 3, which is odd, so the second HALVOREN_TRY returns "impar" from
// here.
Result<int> quarter(int n) {
    const int h = HALVOREN_TRY(half(n));
    return HALVOREN_TRY(half(h));
}

TEST(CommandError, TryPassesValuesOnAndReturnsTheFirstError) {
    EXPECT_EQ(quarter(8), 2);
    EXPECT_EQ(quarter(6).error().message, "impar");
}

}  // namespace
}  // namespace halvoren
