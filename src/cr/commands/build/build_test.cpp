/*
 * Runs ProcessTag over a table of tags with a stub registry look-up, checking the resulting text
 * and how often the look-up is made.
 */
#include <cr/commands/build/build.hpp>

#include <gtest/gtest.h>

namespace cr::cmd {
namespace {

TEST(ProcessTag, Table) {
    const struct {
        const char* tag;
        const char* want;
    } cases[] = {
        {"", ""},
        {"ns/app:1", "us.ocr.example/ns/app:1"},
        {"/ns/app", "us.ocr.example/ns/app"},
        {"app", "us.ocr.example/app"},
        {"my.host.example/ns/app:1", "my.host.example/ns/app:1"},
        {"localhost:5000/ns/app", "us.ocr.example/localhost:5000/ns/app"},
        {"ns/app.v2", "us.ocr.example/ns/app.v2"},
    };
    for (const auto& c : cases) {
        int calls = 0;
        EXPECT_EQ(ProcessTag(c.tag, [&] { ++calls; return std::string("us.ocr.example"); }), c.want) << c.tag;
        // A bound, not an exact count: a tag returned unchanged may leave it at 0.
        EXPECT_LE(calls, 1);
    }
}

}  // namespace
}  // namespace cr::cmd
