/*
 * Covers the reference grammar at three levels: the exact text of the joined expressions, the
 * fields that parsing yields for a table of inputs, and the validity rule applied to hand-built
 * references. Parsing and validity are tested apart because they are independent: "ns:tag" parses
 * into a namespace and a tag, yet that combination is invalid.
 */
#include <cr/lib/imageref/repositoryreference.hpp>

#include <string>

#include <gtest/gtest.h>

namespace cr::lib::repositoryreference {
namespace {

// Any change to a grammar piece shows up here as a text difference, even if the inputs in the
// tables below still parse alike. In the name component, [-]* and the alphanumeric run share the
// last branch, since the separator joins without a group of its own.
TEST(RepositoryReferenceGrammar, SourceTextsAreJoinedWithoutRegrouping) {
    const Grammar& g = grammar();
    EXPECT_EQ(g.domainRegexp.source(),
              "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])(?:\\.(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*"
              "[a-zA-Z0-9]))+(?::[0-9]+)?");
    EXPECT_EQ(g.nameComponentRegexp.source(), "[A-Za-z0-9]+(?:(?:[._]|__|[-]*[A-Za-z0-9]+)+)?");
    EXPECT_EQ(g.digestRegexp.source(),
              "[A-Za-z][A-Za-z0-9]+(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[A-Fa-f0-9]+");
    EXPECT_EQ(g.referenceRegexp.source(),
              "^(?:((?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])(?:\\.(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*"
              "[a-zA-Z0-9]))+(?::[0-9]+)?)/)?([A-Za-z0-9]+(?:(?:[._]|__|[-]*[A-Za-z0-9]+)+)?(?:(?:/[A-Za-z0-9]+"
              "(?:(?:[._]|__|[-]*[A-Za-z0-9]+)+)?)+)?)(?::([\\w][\\w.-]{0,127}))?(?:@([A-Za-z][A-Za-z0-9]+(?:[-_+."
              "][A-Za-z][A-Za-z0-9]*)*:[A-Fa-f0-9]+))?$");
}

// One input and the fields expected from it; {} stands for a reference with all fields empty.
struct Case {
    std::string input;
    RepositoryReference want;  // Registry, Namespace, Repository, Tag, Digest
};

TEST(RepositoryReference, ParseSplitsTheParts) {
    // The longest tag the grammar takes: one leading character plus 127 more. The same tag with
    // one more x is among the inputs that must not match.
    const std::string tag128 = "t" + std::string(127, 'x');
    // Some failures are less plain than others. "localhost:5000/ns/repo" has no dot, so it is no
    // registry, and the text after the colon cannot be a tag because it holds slashes. The
    // trailing newline fails because $ matches only at the very end of the text here.
    const Case cases[] = {
        {"ns", {"", "ns", "", "", ""}},
        {"ns/repo", {"", "ns", "repo", "", ""}},
        {"ns/repo/sub:tag", {"", "ns", "repo/sub", "tag", ""}},
        {"reg.example.com/ns/repo:1.0", {"reg.example.com", "ns", "repo", "1.0", ""}},
        {"reg.example.com:5000/ns/repo", {"reg.example.com:5000", "ns", "repo", "", ""}},
        {"reg.io/ns", {"reg.io", "ns", "", "", ""}},
        {"a.b/c", {"a.b", "c", "", "", ""}},
        {"localhost/ns/repo", {"", "localhost", "ns/repo", "", ""}},
        {"ns/repo@sha256:abc", {"", "ns", "repo", "", "sha256:abc"}},
        {"ns/repo:t@sha256:abc", {"", "ns", "repo", "t", "sha256:abc"}},
        {"ns:tag", {"", "ns", "", "tag", ""}},
        {"NS/Repo", {"", "NS", "Repo", "", ""}},
        {"ns/re..po", {"", "ns", "re..po", "", ""}},
        {"ns/repo_", {"", "ns", "repo_", "", ""}},
        {"ns/a___b", {"", "ns", "a___b", "", ""}},
        {"ns/a--b", {"", "ns", "a--b", "", ""}},
        {"ns/repo:" + tag128, {"", "ns", "repo", tag128, ""}},
        // the provider's public repositories live without a namespace
        {"ostrel-node", {"", "", "ostrel-node", "", ""}},
        {"ostrel-node:18", {"", "", "ostrel-node", "18", ""}},
        {"reg.example.com/ostrel-go", {"reg.example.com", "", "ostrel-go", "", ""}},
        {"Ostrel-node", {"", "Ostrel-node", "", "", ""}},
        // no match: every field stays empty
        {"*", {}},
        {"", {}},
        {"localhost:5000/ns/repo", {}},
        {"ns//repo", {}},
        {"ns/repo:", {}},
        {"ns/-repo", {}},
        {"ns/repo:" + tag128 + "x", {}},
        {"ns/repo@sha256:", {}},
        {"ns/repo\n", {}},
        {"ns/r\xc3\xa9po", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(New(c.input), c.want) << c.input << " -> " << New(c.input).Registry << "|"
                                        << New(c.input).Namespace << "|" << New(c.input).Repository << "|"
                                        << New(c.input).Tag << "|" << New(c.input).Digest;
    }
}

// The fields start out filled, since a fresh object could not tell "left alone" from "cleared".
// The spaces in the text fit no part of the grammar, and comparing addresses shows that the object
// itself is returned.
TEST(RepositoryReference, ParseOfANonReferenceKeepsTheFields) {
    RepositoryReference ref{"r.io", "ns", "repo", "t", "d"};
    EXPECT_EQ(&ref.Parse("not a reference"), &ref);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(ref, (RepositoryReference{"r.io", "ns", "repo", "t", "d"}));
}

TEST(RepositoryReference, IsValid) {
    struct ValidCase {
        RepositoryReference ref;
        bool valid;
    };
    // Validity looks only at which fields are empty: "repo" without a namespace passes although it
    // is not one of the public names, and a registry changes nothing either way.
    const ValidCase cases[] = {
        {{"", "ns", "", "", ""}, true},
        {{"", "ns", "repo", "", ""}, true},
        {{"", "ns", "repo", "t", "sha256:a"}, true},
        {{"", "", "ostrel-node", "t", ""}, true},
        {{"", "", "repo", "", "sha256:a"}, true},
        {{"r.io", "ns", "", "", ""}, true},
        {{"", "ns", "", "t", ""}, false},
        {{"", "ns", "", "", "sha256:a"}, false},
        {{"r.io", "", "", "", ""}, false},
        {{}, false},
    };
    for (const ValidCase& c : cases) {
        EXPECT_EQ(c.ref.IsValid(), c.valid) << c.ref.Namespace << "|" << c.ref.Repository << "|" << c.ref.Tag;
    }
}

// A wrong case, a mere prefix and an empty name must each miss, as the lookup compares whole
// strings.
TEST(RepositoryReference, PublicRepositoryMembershipIsExact) {
    EXPECT_TRUE(isOstrelPublicRepository("ostrel-postgres"));
    EXPECT_FALSE(isOstrelPublicRepository("OSTREL-POSTGRES"));
    EXPECT_FALSE(isOstrelPublicRepository("ostrel-"));
    EXPECT_FALSE(isOstrelPublicRepository(""));
}

}  // namespace
}  // namespace cr::lib::repositoryreference
