/*
 * Checks the namespace commands and the name rule behind them, using a fake registry client in
 * place of the server. Scenarios load h.api with replies or failures, run one command through run
 * or runRm, and compare status, output and recorded calls. The harness arguments set the starting
 * point: whether the user is logged in, and the text waiting on standard input for the prompt. An
 * empty call list shows that a command stopped before it contacted the server.
 */
#include <cr/commands/namespaces/namespaces.hpp>

#include <gtest/gtest.h>

#include <cr/commands/testing/command_harness.hpp>

namespace cr::cmd {
namespace {

using testing::parse;
using testing::RegistryHarness;

struct Run {
    int status;
    std::string out;
    std::vector<std::string> calls;
};

// Extra carries constructor arguments beyond the usual three; NamespaceRm uses it for its registry
// lookup, the other commands pass none.
template <typename Command, typename... Extra>
Run run(RegistryHarness& h, const char* name, const std::vector<std::string>& args, Extra... extra) {
    int status = h.run([&] { Command(h.ui, *h.context, h.api, extra...).Run(parse(name, {}, args)); });
    return {status, h.output(), h.api.calls};
}

// A fixed host replaces the region lookup, so the messages that name the registry can be compared
// word for word.
Run runRm(RegistryHarness& h, const std::vector<std::string>& args) {
    return run<NamespaceRm>(h, "namespace-rm", args, RegistryDNSLookup([](fw::PluginContext&) {
                                return std::string("de.reg.example");
                            }));
}

TEST(NamespaceName, Rule) {
    // The first and last names sit on the length limits: "abcd" has 4 characters, the alphabet
    // plus 0123 has 30.
    for (const char* good : {"abcd", "ab-_9", "a_b1", "0000", "abcdefghijklmnopqrstuvwxyz0123"}) {
        EXPECT_TRUE(IsValidNamespace(good)) << good;
    }
    // Just past the limits are "abc" with 3 characters and the alphabet plus 01234 with 31. The
    // others break the rule on capitals, on the first or last character, or on characters allowed
    // at all.
    for (const char* bad : {"abc", "Abcd", "-abc", "abc_", "a_b-", "abcdefghijklmnopqrstuvwxyz01234", "ab cd",
                            "abcd\n", ""}) {
        EXPECT_FALSE(IsValidNamespace(bad)) << bad;
    }
}

TEST(NamespaceAdd, CreatedOwnedAndFailures) {
    {
        RegistryHarness h;
        h.api.add_namespace = svc::AddedNamespace{"team1", true};
        auto r = run<NamespaceAdd>(h, "namespace-add", {"team1"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.calls, std::vector<std::string>{"AddNamespace team1"});
        EXPECT_EQ(r.out, "Adding namespace 'team1'...\n\nSuccessfully added namespace 'team1'\n\nOK\n");
    }
    {
        RegistryHarness h;
        // The false stands for "not created": the account owned the namespace before, which gives
        // a warning and status 0.
        h.api.add_namespace = svc::AddedNamespace{"team1", false};
        auto r = run<NamespaceAdd>(h, "namespace-add", {"team1"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out,
                  "Adding namespace 'team1'...\n\nThe requested namespace is already owned by your account.\n\nOK\n");
    }
    {
        RegistryHarness h;
        h.api.add_namespace = testing::Failing({"The requested namespace is already in use in registry 'x'."});
        auto r = run<NamespaceAdd>(h, "namespace-add", {"team1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  "Adding namespace 'team1'...\n\nFAILED\nThe requested namespace is already in use in registry "
                  "'x'.\n\n");
    }
    {
        RegistryHarness h;
        auto r = run<NamespaceAdd>(h, "namespace-add", {"abc"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.calls.empty());
        // 45 characters cover exactly the FAILED line (7) and the first sentence with its line
        // break (38); the rest of the message is not compared.
        EXPECT_EQ(r.out.substr(0, 45), "FAILED\nThe requested namespace is not valid.\n");
    }
    {
        RegistryHarness h;
        // Both names are too short as well, but the usage error wins because arguments are counted
        // first.
        auto r = run<NamespaceAdd>(h, "namespace-add", {"a", "b"});
        EXPECT_EQ(r.out, "FAILED\nIncorrect Usage\n\nHELP OF namespace-add\n\n");
        EXPECT_EQ(r.status, 1);
    }
    {
        // The user is not logged in here. The name is valid, so only the login check can stop the
        // command.
        RegistryHarness h(false);
        auto r = run<NamespaceAdd>(h, "namespace-add", {"team1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  "FAILED\nYou are not logged in to Ostrel Cloud.\nLog in by running the 'vx login' command.\n\n\n");
    }
}

TEST(NamespaceRm, PromptAnswers) {
    const std::string question =
        "\nAre you sure you want to delete namespace 'team1'? Deleting the namespace will also delete all images and "
        "trust information in the namespace. [y/N]> ";
    struct Case {
        const char* input;
        bool deletes;
    } cases[] = {{"y\n", true}, {"yes\n", true}, {"n\n", false}, {"\n", false}};
    // An empty line counts as no, in line with the capital N in [y/N]. Declining still gives
    // status 0, so only the calls and the output tell the two outcomes apart.
    for (const auto& c : cases) {
        RegistryHarness h(true, c.input);
        h.api.namespaces = std::vector<std::string>{"other", "team1"};
        auto r = runRm(h, {"team1"});
        EXPECT_EQ(r.status, 0) << c.input;
        if (c.deletes) {
            EXPECT_EQ(r.calls, (std::vector<std::string>{"ListNamespaces", "RemoveNamespace team1"}));
            // The typed answer is part of the captured output, which is why c.input stands between
            // the question and the next message.
            EXPECT_EQ(r.out, question + c.input + "Deleting namespace 'team1'...\n\nSuccessfully deleted namespace 'team1'\n\nOK\n");
        } else {
            EXPECT_EQ(r.calls, (std::vector<std::string>{"ListNamespaces"})) << c.input;
            EXPECT_EQ(r.out, question + c.input + "Operation canceled.\n") << c.input;
        }
    }
}

TEST(NamespaceRm, Failures) {
    {
        // Not in the account's list: names the registry host, never prompts.
        RegistryHarness h(true, "y\n");
        // Near misses: one differs only in case, the other only has "team1" as its beginning. A
        // loose comparison would go on to the prompt, where "y" is already waiting.
        h.api.namespaces = std::vector<std::string>{"Team1", "team10"};
        auto r = runRm(h, {"team1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.calls, std::vector<std::string>{"ListNamespaces"});
        EXPECT_EQ(r.out,
                  "FAILED\nYou don't have a namespace that is named 'team1' in registry 'de.reg.example'.\nChoose a "
                  "different namespace.\n\n\n");
    }
    {
        RegistryHarness h(true, "y\n");
        // The trailing underscore breaks the name rule, so not even the list is requested.
        auto r = runRm(h, {"abc_"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.calls.empty());
    }
    {
        // Input ends before an answer: the read error is the abort text.
        RegistryHarness h(true, "");
        h.api.namespaces = std::vector<std::string>{"team1"};
        auto r = runRm(h, {"team1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.calls, std::vector<std::string>{"ListNamespaces"});
        // No FAILED heading comes before this text, unlike the server errors below, because the
        // read error is passed on as a plain abort message.
        EXPECT_TRUE(r.out.ends_with("[y/N]> Could not read from input: EOF\n")) << r.out;
    }
    {
        RegistryHarness h(true, "y\n");
        h.api.namespaces = std::vector<std::string>{"team1"};
        h.api.remove_namespace = testing::Failing({"server says no"});
        auto r = runRm(h, {"team1"});
        EXPECT_EQ(r.status, 1);
        // The user had confirmed, so the progress line is already out when the server refuses; no
        // success line may follow.
        EXPECT_TRUE(r.out.ends_with("Deleting namespace 'team1'...\n\nFAILED\nserver says no\n\n")) << r.out;
    }
    {
        RegistryHarness h(true, "y\n");
        h.api.namespaces = testing::Failing({"list failed"});
        auto r = runRm(h, {"team1"});
        EXPECT_EQ(r.status, 1);
        // The whole output is compared to show that no question is asked when the list cannot be
        // read.
        EXPECT_EQ(r.out, "FAILED\nlist failed\n\n");
    }
}

TEST(NamespaceList, TableEmptyAndUsage) {
    {
        RegistryHarness h;
        // Deliberately not in alphabetical order: the table must keep the order of the server.
        h.api.namespaces = std::vector<std::string>{"zeta", "alpha-team"};
        auto r = run<NamespaceList>(h, "namespace-list", {});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Listing namespaces...\n\nNamespace   \nzeta   \nalpha-team   \n\nOK\n");
    }
    {
        RegistryHarness h;
        // h.api.namespaces is left as it is, which gives an empty list; that is a normal result
        // with status 0 and a hint instead of a table.
        auto r = run<NamespaceList>(h, "namespace-list", {});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.starts_with("Listing namespaces...\n\nNo namespaces exist for this account"));
        EXPECT_TRUE(r.out.ends_with("Container Registry.\n\nOK\n")) << r.out;
    }
    {
        RegistryHarness h;
        // The command takes no arguments, so even one is wrong usage, found before any request is
        // sent.
        auto r = run<NamespaceList>(h, "namespace-list", {"x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "FAILED\nIncorrect Usage\n\nHELP OF namespace-list\n\n");
        EXPECT_TRUE(r.calls.empty());
    }
}

}  // namespace
}  // namespace cr::cmd
