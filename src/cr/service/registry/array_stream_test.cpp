/*
 * Feeds JSON text to ArrayStream in pieces of chosen sizes and checks the records, the error and
 * the overflow flag. feed() plays the part of the transfer: it writes until the body ends or a
 * piece is refused, then collects the outcome. Running one body with several piece sizes shows
 * that the result does not depend on where the chunks are cut.
 */
#include <cr/service/registry/array_stream.hpp>

#include <cr/service/records/registry.hpp>

#include <gtest/gtest.h>

namespace cr::svc {
namespace {

// `images` also holds what was stored before a failure, and `error` is empty on success.
struct Outcome {
    std::vector<RemoteAPIImage> images;
    bool written = true;
    std::optional<std::string> error;
    bool overflowed = false;
};

// Feeds `body` in pieces of `piece` bytes.
Outcome feed(std::string_view body, std::size_t piece, std::uint64_t limit = fw::k_answer_size_limit) {
    Outcome o;
    ArrayStream<RemoteAPIImage> stream(o.images, nullptr, limit);
    for (std::size_t i = 0; i < body.size() && o.written; i += piece) {
        o.written = stream.Write(body.substr(i, piece));
    }
    // Finish() is asked only after a complete body; a refused Write has already left its text in
    // error().
    o.error = o.written ? ErrorText(stream.Finish()) : std::optional<std::string>(stream.error());
    o.overflowed = stream.Overflowed();
    return o;
}

TEST(ArrayStream, DecodesEveryElementWhateverTheChunks) {
    // The label holds brackets and an escaped quote, which must not count as structure inside a
    // string. The second Id ends in an escaped backslash, so the quote after it does close the
    // string.
    const std::string body =
        R"( [ {"Id":"a","DigestTags":{"sha256:1":["h/n/r:1","h/n/r:2"]},"Labels":{"k":"}]\"{["},"Size":5},)"
        "\n"
        R"({"Id":"b\\","RepoTags":[],"Vulnerable":"true","IssueCount":3} ] trailing)";
    // Covers every cut, including one between a backslash and the character it escapes, so the
    // scanner's state must survive from one Write to the next.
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
    // `count` applies to failures too. In `[1, {}]` the misfit is still stored and its error waits
    // for Finish(), giving 2; `tru` is not JSON and stops the stream before anything is stored,
    // giving 0.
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

// The cap is on one element (or on a body kept whole), never on the list.
TEST(ArrayStream, CapsOneElementNotTheList) {
    // Elements of 16 to 18 bytes each, over 3600 in total, pass a limit of 64.
    std::string list = "[";
    for (int i = 0; i < 200; ++i) {
        list += std::string(i == 0 ? "" : ",") + R"({"Id":"image-)" + std::to_string(i) + "\"}";
    }
    list += "]";
    const std::string big(100, 'x');
    struct Case {
        std::string body;
        std::size_t count;
        const char* error;  // null: decoded
    };
    const Case cases[] = {
        {list, 200, nullptr},
        {R"([{"Id":"a"},{"Id":")" + big + R"("},{"Id":"b"}])", 1, "an element of the list is larger than 64 bytes"},
        {"[" + std::string(100, '1') + "]", 0, "an element of the list is larger than 64 bytes"},
        {R"({"Id":")" + big + R"("})", 0, "the answer is larger than 64 bytes"},
    };
    for (const auto& c : cases) {
        // Small pieces hit the limit while an element is being gathered, a single piece only once
        // its end is found; both must report the same text.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.body.size()}) {
            Outcome o = feed(c.body, piece, 64);
            SCOPED_TRACE(c.body.substr(0, 40) + " in pieces of " + std::to_string(piece));
            EXPECT_EQ(o.images.size(), c.count);
            EXPECT_EQ(o.overflowed, c.error != nullptr);
            EXPECT_EQ(o.error.value_or(""), c.error == nullptr ? "" : c.error);
        }
    }
}

}  // namespace
}  // namespace cr::svc
