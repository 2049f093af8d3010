/*
 * Checks the Expected result type from both sides: values and errors are read through the bool
 * test, dereference, value_or, value and error. The cases run from a plain int to several
 * messages, void, a custom error struct, a move-only value and equal value and error types. ASSERT
 * guards stand before a dereference or a call to error(), so a result in the wrong state ends the
 * test there.
 */
#include <cr/lib/expected/expected.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace cr {
namespace {

Expected<int> half(int n) {
    // Compared with 0 and not with 1, because the remainder of a negative odd number is -1:
    // half(-3) fails too.
    if (n % 2 != 0) {
        return Fail("odd: " + std::to_string(n));
    }
    return n / 2;
}

TEST(Expected, HoldsTheValueOrTheError) {
    Expected<int> good = half(8);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 4);
    EXPECT_EQ(good.value_or(0), 4);

    Expected<int> bad = half(3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "odd: 3");
    EXPECT_EQ(bad.value_or(-1), -1);
    EXPECT_THROW((void)bad.value(), BadExpectedAccess);
}

TEST(Expected, ErrorKeepsEveryMessageInOrder) {
    Expected<std::string> failed = Fail(std::vector<std::string>{"first\n", "second\n"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "first\n");
    EXPECT_EQ(failed.error().messages(), (std::vector<std::string>{"first\n", "second\n"}));
}

TEST(Expected, VoidIsSuccessUnlessGivenAnError) {
    Expected<void> done;
    EXPECT_TRUE(done);
    EXPECT_NO_THROW(done.value());
    Expected<void> failed = Fail("no");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "no");
    EXPECT_THROW(failed.value(), BadExpectedAccess);
}

struct Coded {
    int code;
    std::string text;
};

TEST(Expected, CarriesAnOwnErrorTypeAndMoveOnlyValues) {
    Expected<std::unique_ptr<int>, Coded> owned = std::make_unique<int>(7);
    ASSERT_TRUE(owned);
    // A unique_ptr cannot be copied, so the result is cast to an rvalue for value() to give the
    // pointer up.
    std::unique_ptr<int> taken = std::move(owned).value();
    EXPECT_EQ(*taken, 7);

    Expected<std::unique_ptr<int>, Coded> refused = Unexpected(Coded{404, "missing"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 404);
    EXPECT_EQ(refused.error().text, "missing");
}

TEST(Expected, SameValueAndErrorTypeStayApart) {
    // With one type on both sides a bare string becomes the value; only the Unexpected wrapper
    // below marks an error.
    Expected<std::string, std::string> value = std::string("v");
    Expected<std::string, std::string> error = Unexpected(std::string("e"));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "v");
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error(), "e");
}

}  // namespace
}  // namespace cr
