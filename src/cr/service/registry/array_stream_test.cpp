#include <cr/service/registry/array_stream.hpp>

#include <cr/service/records/registry.hpp>

#include <gtest/gtest.h>

namespace cr::svc {
namespace {

struct Outcome {
    std::vector<RemoteAPIImage> images;
    bool written = true;
    std::optional<std::string> error;
};

// Feeds `body` in pieces of `piece` bytes.
Outcome feed(std::string_view body, std::size_t piece) {
    Outcome o;
    ArrayStream<RemoteAPIImage> stream(o.images);
    for (std::size_t i = 0; i < body.size() && o.written; i += piece) {
        o.written = stream.Write(body.substr(i, piece));
    }
    o.error = o.written ? ErrorText(stream.Finish()) : std::optional<std::string>(stream.error());
    return o;
}

TEST(ArrayStream, DecodesEveryElementWhateverTheChunks) {
    const std::string body =
        R"( [ {"Id":"a","DigestTags":{"sha256:1":["h/n/r:1","h/n/r:2"]},"Labels":{"k":"}]\"{["},"Size":5},)"
        "\n"
        R"({"Id":"b\\","RepoTags":[],"Vulnerable":"true","IssueCount":3} ] trailing)";
    for (std::size_t piece = 1; piece <= body.size(); ++piece) {
        Outcome o = feed(body, piece);
        ASSERT_FALSE(o.error) << *o.error << " (pieces of " << piece << ")";
        ASSERT_EQ(o.images.size(), 2u);
        EXPECT_EQ(o.images[0].ID, "a");
        EXPECT_EQ(o.images[0].DigestTags.at("sha256:1"), (std::vector<std::string>{"h/n/r:1", "h/n/r:2"}));
        EXPECT_EQ(o.images[0].Labels.at("k"), "}]\"{[");
        EXPECT_EQ(o.images[0].Size, 5);
        EXPECT_EQ(o.images[1].ID, "b\\");
        EXPECT_EQ(o.images[1].IssueCount, 3);
    }
}

TEST(ArrayStream, EmptyOddAndBrokenAnswers) {
    struct Case {
        const char* body;
        std::size_t count;
        bool ok;
    };
    const Case cases[] = {
        {"[]", 0, true},
        {" [ ]\n", 0, true},
        {"null", 0, true},              // decoded whole: no list
        {"", 0, false},                 // no value at all
        {"[{\"Id\":\"a\"}", 1, false},  // cut short after an element
        {"[{\"Id\":\"a\"", 0, false},   // cut short inside one
        {"[{} {}]", 1, false},          // no comma
        {"[{},]", 1, false},            // trailing comma
        {"[1, {}]", 2, false},          // an element that is no record
        {"[{\"Size\":\"big\"}]", 1, false},
        {"{\"Id\":\"a\"}", 0, false},   // an object where a list belongs
        {"[{\"Id\":tru}]", 0, false},
    };
    for (const auto& c : cases) {
        Outcome o = feed(c.body, 3);
        EXPECT_EQ(!o.error.has_value(), c.ok) << c.body << ": " << o.error.value_or("");
        EXPECT_EQ(o.images.size(), c.count) << c.body;
    }
}

}  // namespace
}  // namespace cr::svc
