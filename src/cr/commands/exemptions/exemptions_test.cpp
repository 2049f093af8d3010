/*
 * Runs each exemption command against a fake scanning client and checks exit status, printed
 * output and the ordered list of service calls. A test fills in the fake's canned answers, calls
 * `run`, then reads the outcome and `h.api.calls`. Each command run gets a harness of its own, so
 * its calls and output hold nothing from another run. Exact output matters because blank lines,
 * column padding and the place where a failure cuts the text show how far a command got.
 */
#include <cr/commands/exemptions/exemptions.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cr/commands/testing/command_harness.hpp>
#include <cr/lib/imageref/repositoryreference.hpp>
#include <cr/service/regions/deployment_values.hpp>

namespace cr::cmd {
namespace {

using testing::ScanningHarness;

const std::vector<lib::cli::Flag> k_issue_flags = {
    {"scope", lib::cli::FlagKind::Value, ""},
    {"issue-type", lib::cli::FlagKind::Value, ""},
    {"issue-id", lib::cli::FlagKind::Value, ""},
};

// Five strings in a row are easy to swap: the order is type, id, namespace, repository, tag. The
// account and scope-type texts are fixed fillers; the code under test reads neither.
svc::Exemption exemption(std::string type, std::string id, std::string ns, std::string repo, std::string tag) {
    return {std::move(type), std::move(id), "account-guid", {"scope-type", std::move(ns), std::move(repo), std::move(tag)}};
}

// Each display name differs from its identifier, so a table shows whether the lookup took place.
std::vector<svc::TypeInfo> types() {
    return {{"cve", "CVE", ""}, {"sn", "Security Notice", ""}, {"configuration", "Configuration Issue", ""}};
}

struct Outcome {
    int status;
    std::string output;
};

// Flags are parsed outside `h.run`, so only the command itself runs inside it, where a command
// that ends early still yields a status. The output is read after that.
template <typename Command>
Outcome run(ScanningHarness& h, const std::string& name, const std::vector<std::string>& args,
        const std::vector<lib::cli::Flag>& flags = k_issue_flags) {
    lib::cli::Context c = testing::parse(name, flags, args);
    int status = h.run([&] { Command(h.ui, *h.context, h.api).Run(c); });
    return {status, h.output()};
}

TEST(ExemptionHelpers, ScopeLevelAndResource) {
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(exemptionScopeLevelResource(exemption("", "", "ns", "app", "1.0")), Pair("Image", "ns/app:1.0"));
    // Repository names without a namespace are covered too, since a missing part must not leave a
    // stray "/".
    EXPECT_EQ(exemptionScopeLevelResource(exemption("", "", "", "ostrel-node", "18")), Pair("Image", "ostrel-node:18"));
    EXPECT_EQ(exemptionScopeLevelResource(exemption("", "", "ns", "app", "")), Pair("Repository", "ns/app"));
    EXPECT_EQ(exemptionScopeLevelResource(exemption("", "", "", "ostrel-node", "")), Pair("Repository", "ostrel-node"));
    EXPECT_EQ(exemptionScopeLevelResource(exemption("", "", "ns", "", "")), Pair("Namespace", "ns"));
    EXPECT_EQ(exemptionScopeLevelResource(exemption("", "", "", "", "")), Pair("Entire registry", "*"));

    EXPECT_EQ(getIssueTypeDisplayName(types(), "sn"), "Security Notice");
    EXPECT_EQ(getIssueTypeDisplayName(types(), "SN"), "SN");
    EXPECT_EQ(getIssueTypeDisplayName({}, "cve"), "cve");
}

TEST(ExemptionList, WithoutScope) {
    ScanningHarness h;
    h.api.types = types();
    // One record for each of three levels, and a type missing from `types()` that must be shown by
    // its identifier.
    h.api.account_list = std::vector<svc::Exemption>{exemption("cve", "CVE-2019-1", "", "", ""),
                                                     exemption("sn", "DSA-1", "ns", "app", "1.0"),
                                                     exemption("unknown", "X-1", "ns", "", "")};
    Outcome r = run<ExemptionList>(h, "exemption-list", {});
    EXPECT_EQ(r.status, 0);
    // Each column is as wide as its longest cell plus three spaces: "CVE-2019-1" has 10
    // characters, so "ISSUE ID" is padded to 13. The last column gets just the three spaces,
    // without padding to a common width.
    EXPECT_EQ(r.output,
              "Listing exemptions...\n"
              "\n"
              "ISSUE ID     ISSUE TYPE        SCOPE TYPE        SCOPE   \n"
              "CVE-2019-1   CVE               Entire registry   *   \n"
              "DSA-1        Security Notice   Image             ns/app:1.0   \n"
              "X-1          unknown           Namespace         ns   \n"
              "\n"
              "OK\n");
    EXPECT_EQ(h.api.calls, (std::vector<std::string>{"GetExemptionTypes", "GetExemptionList"}));
}

// The fake's lists are left unset here and count as empty. With a scope the message names it as
// typed, host and digest included.
TEST(ExemptionList, NoExemptions) {
    ScanningHarness h;
    Outcome r = run<ExemptionList>(h, "exemption-list", {});
    EXPECT_EQ(r.output,
              "Listing exemptions...\n\n"
              "You have no exemptions in your account. To find out how to add a new exemption run "
              "'ostrelcloud cr exemption-add -h'.\n\n"
              "OK\n");

    ScanningHarness scoped;
    r = run<ExemptionList>(scoped, "exemption-list", {"--scope", "reg.example.com/ns/app@sha256:abc"});
    EXPECT_EQ(r.output,
              "Listing exemptions...\n\n"
              "You have no exemptions in your account for the scope 'reg.example.com/ns/app@sha256:abc'. To find out "
              "how to add a new exemption run 'ostrelcloud cr exemption-add -h'.\n\n"
              "OK\n");
    // Neither the registry host nor the digest is sent.
    EXPECT_EQ(scoped.api.calls,
              (std::vector<std::string>{"GetExemptionTypes", "GetExemptionListWithScope ns/app",
                                        "GetExemptionListWithScope ns", "GetExemptionListWithScope "}));
}

TEST(ExemptionList, ScopeOfAnImageGroupsRowsByRequest) {
    ScanningHarness h;
    h.api.types = types();
    h.api.scoped_lists["ns/app:1.0"] = std::vector<svc::Exemption>{exemption("cve", "CVE-T", "ns", "app", "1.0")};
    // "CVE-R2" has no scope fields at all, so its row keeps the repository level but shows `*`.
    h.api.scoped_lists["ns/app"] = std::vector<svc::Exemption>{exemption("cve", "CVE-R", "ns", "app", ""),
                                                               exemption("cve", "CVE-R2", "", "", "")};
    h.api.scoped_lists["ns"] = std::vector<svc::Exemption>{exemption("sn", "DSA-N", "ns", "", ""),
                                                           exemption("sn", "DSA-N2", "", "", "")};
    // The level comes from the request, not from the record.
    h.api.scoped_lists[""] = std::vector<svc::Exemption>{exemption("configuration", "C-A", "ns", "", "")};
    // The "C-A" record names namespace "ns", yet it came from the account request and must be
    // listed as "Entire registry" with `*`.
    Outcome r = run<ExemptionList>(h, "exemption-list", {"--scope", "ns/app:1.0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(h.api.calls, (std::vector<std::string>{"GetExemptionTypes", "GetExemptionListWithScope ns/app:1.0",
                                                     "GetExemptionListWithScope ns/app", "GetExemptionListWithScope ns",
                                                     "GetExemptionListWithScope "}));
    EXPECT_EQ(r.output,
              "Listing exemptions...\n"
              "\n"
              "ISSUE ID   ISSUE TYPE            SCOPE TYPE        SCOPE   \n"
              "C-A        Configuration Issue   Entire registry   *   \n"
              "DSA-N      Security Notice       Namespace         ns   \n"
              "DSA-N2     Security Notice       Namespace         *   \n"
              "CVE-R      CVE                   Repository        ns/app   \n"
              "CVE-R2     CVE                   Repository        *   \n"
              "CVE-T      CVE                   Image             ns/app:1.0   \n"
              "\n"
              "OK\n");
}

// Only the first of several path parts is the namespace: "ns/app/sub:t" asks for "ns" but not for
// "ns/app". "ostrel-node:18" has no namespace, so no namespace request is made.
TEST(ExemptionList, ScopeRequests) {
    struct Case {
        std::string scope;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"ns", {"ns", ""}},
        {"ns/app", {"ns/app", "ns", ""}},
        {"ns/app/sub:t", {"ns/app/sub:t", "ns/app/sub", "ns", ""}},
        {"ostrel-node:18", {"ostrel-node:18", "ostrel-node", ""}},
    };
    for (const Case& c : cases) {
        ScanningHarness h;
        run<ExemptionList>(h, "exemption-list", {"--scope", c.scope});
        std::vector<std::string> want{"GetExemptionTypes"};
        for (const std::string& scope : c.requests) {
            want.push_back("GetExemptionListWithScope " + scope);
        }
        EXPECT_EQ(h.api.calls, want) << c.scope;
    }
}

// Shared by the list, add and remove tests; what differs between them is the text printed before
// it.
const std::string k_scope_error =
    "FAILED\n"
    "Could not parse scope argument. To set a namespace, repository, or tag as the scope, enter the value in one of "
    "the following formats: namespace, namespace/repository, namespace/repository:tag\n\n\n";

// `*` is refused here although add and remove accept it. "ns:1.0" is refused while
// "ostrel-node:18" is accepted in ScopeRequests, so a tag after a single name is not wrong in
// itself.
TEST(ExemptionList, InvalidScopes) {
    for (const std::string scope : {"*", "ns:1.0", "ns//app", "Not A Scope"}) {
        ScanningHarness h;
        Outcome r = run<ExemptionList>(h, "exemption-list", {"--scope", scope});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "Listing exemptions...\n\n" + k_scope_error) << scope;
        // The types were already requested when the scope is parsed; no exemption list was.
        EXPECT_EQ(h.api.calls, std::vector<std::string>{"GetExemptionTypes"});
    }
}

TEST(ExemptionList, ServiceErrors) {
    ScanningHarness h;
    // With the types request failing, not even the heading is printed.
    h.api.types = testing::Failing({"Types failed."});
    Outcome r = run<ExemptionList>(h, "exemption-list", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "FAILED\nTypes failed.\n\n");

    ScanningHarness mid;
    // "ns/app" is answered, then "ns" fails: the account request is not sent and no partial table
    // appears, as rows are printed only after all the lists have arrived.
    mid.api.scoped_lists["ns"] = testing::Failing({"Listing failed.", "Try again."});
    r = run<ExemptionList>(mid, "exemption-list", {"--scope", "ns/app"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Listing exemptions...\n\nFAILED\nListing failed.\nTry again.\n\n");
    EXPECT_EQ(mid.api.calls.back(), "GetExemptionListWithScope ns");
}

// The account call takes no scope, so the recorded call holds only type and id.
TEST(ExemptionAdd, AccountScope) {
    ScanningHarness h;
    h.api.types = types();
    h.api.added = exemption("cve", "CVE-2019-1", "", "", "");
    Outcome r = run<ExemptionAdd>(h, "exemption-add", {"--scope", "*", "--issue-type", "cve", "--issue-id", "CVE-2019-1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(h.api.calls, (std::vector<std::string>{"GetExemptionTypes", "AddAccountExemption cve CVE-2019-1"}));
    EXPECT_EQ(r.output,
              "Adding an exemption for security issue 'CVE-2019-1' for scope '*'...\n"
              "\n"
              "Successfully added an exemption for security issue 'CVE-2019-1' for scope '*'. Details are shown in the "
              "following table.\n"
              "\n"
              "ISSUE ID     ISSUE TYPE   SCOPE TYPE        SCOPE   \n"
              "CVE-2019-1   CVE          Entire registry   *   \n"
              "\n"
              "OK\n");
}

// The host goes to the service as typed, while the table shows the scope of the returned record.
// No types are set, so "sn" stands in the type column unchanged.
TEST(ExemptionAdd, RepositoryScopeShowsTheReturnedResource) {
    ScanningHarness h;
    h.api.added = exemption("sn", "DSA-1", "ns", "app", "");
    Outcome r = run<ExemptionAdd>(h, "exemption-add",
                              {"--issue-id", "DSA-1", "--issue-type", "sn", "--scope", "reg.example.com/ns/app"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(h.api.calls,
              (std::vector<std::string>{"GetExemptionTypes", "AddExemption reg.example.com/ns/app sn DSA-1"}));
    EXPECT_NE(r.output.find("ISSUE ID   ISSUE TYPE   SCOPE TYPE   SCOPE   \n"
                            "DSA-1      sn           Repository   ns/app   \n\nOK\n"),
              std::string::npos)
        << r.output;
}

// The returned record has an empty scope, so the level in the row can come only from the argument.
TEST(ExemptionAdd, LevelComesFromTheArgument) {
    struct Case {
        std::string scope;
        std::string level;
    };
    // "ns/app@sha256:ab" counts as a repository because the digest is ignored, and "ostrel-go" is
    // taken as a repository without a namespace, unlike "ns".
    for (const Case& c : {Case{"ns", "Namespace"}, Case{"ns/app:1", "Image"}, Case{"ns/app@sha256:ab", "Repository"},
                          Case{"ostrel-go", "Repository"}}) {
        ScanningHarness h;
        h.api.added = exemption("cve", "C", "", "", "");
        Outcome r = run<ExemptionAdd>(h, "exemption-add", {"--scope", c.scope, "--issue-type", "cve", "--issue-id", "C"});
        EXPECT_NE(r.output.find("C          cve          " + c.level), std::string::npos) << c.scope << "\n" << r.output;
    }
}

TEST(ExemptionAdd, ChecksBeforeAnyRequest) {
    {
        ScanningHarness h;
        // The scope is parsed before the announcement, so the output starts straight with the
        // error, unlike ExemptionRemove.
        Outcome r = run<ExemptionAdd>(h, "exemption-add", {"--scope", "ns:1.0", "--issue-type", "cve", "--issue-id", "C"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, k_scope_error);
        EXPECT_TRUE(h.api.calls.empty());
    }
    // In turn: no scope, no issue type, and an issue id that is present but empty, which counts as
    // missing.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--issue-type", "cve", "--issue-id", "C"},
             {"--scope", "ns", "--issue-id", "C"},
             {"--scope", "ns", "--issue-type", "cve", "--issue-id", ""}}) {
        ScanningHarness h;
        Outcome r = run<ExemptionAdd>(h, "exemption-add", args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "FAILED\nIncorrect Usage\n\nHELP OF exemption-add\n\n");
        EXPECT_TRUE(h.api.calls.empty());
    }
}

// The types request succeeds and the announcement is printed, so the failure comes from the add
// itself.
TEST(ExemptionAdd, ServiceError) {
    ScanningHarness h;
    h.api.added = testing::Failing({"Exemption exists."});
    Outcome r = run<ExemptionAdd>(h, "exemption-add", {"--scope", "ns", "--issue-type", "cve", "--issue-id", "C"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Adding an exemption for security issue 'C' for scope 'ns'...\n\nFAILED\nExemption exists.\n\n");
}

// Removal needs no display names, so the types are not requested and the removal is the only call.
TEST(ExemptionRemove, Scopes) {
    ScanningHarness h;
    Outcome r = run<ExemptionRemove>(h, "exemption-rm", {"--scope", "*", "--issue-type", "cve", "--issue-id", "C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output,
              "Deleting the exemption for security issue 'C' for scope '*'...\n\n"
              "Successfully deleted the exemption for security issue 'C' for scope '*'\n\n"
              "OK\n");
    EXPECT_EQ(h.api.calls, std::vector<std::string>{"RemoveAccountExemption cve C"});

    ScanningHarness repo;
    run<ExemptionRemove>(repo, "exemption-rm", {"--scope", "ns/app:1", "--issue-type", "cve", "--issue-id", "C"});
    EXPECT_EQ(repo.api.calls, std::vector<std::string>{"RemoveExemption ns/app:1 cve C"});
}

TEST(ExemptionRemove, InvalidScopeFailsAfterTheFirstLine) {
    ScanningHarness h;
    Outcome r = run<ExemptionRemove>(h, "exemption-rm", {"--scope", "ns:1.0", "--issue-type", "cve", "--issue-id", "C"});
    EXPECT_EQ(r.status, 1);
    // The announcement comes first, then the scope error; the empty call list below shows that no
    // removal was requested.
    EXPECT_EQ(r.output, "Deleting the exemption for security issue 'C' for scope 'ns:1.0'...\n\n" + k_scope_error);
    EXPECT_TRUE(h.api.calls.empty());
}

TEST(ExemptionRemove, ServiceError) {
    ScanningHarness h;
    h.api.removed = testing::Failing({"No such exemption."});
    Outcome r = run<ExemptionRemove>(h, "exemption-rm", {"--scope", "ns", "--issue-type", "cve", "--issue-id", "C"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Deleting the exemption for security issue 'C' for scope 'ns'...\n\nFAILED\nNo such exemption.\n\n");
}

TEST(ExemptionTypes, ListsTypesAndRejectsArguments) {
    ScanningHarness h;
    h.api.types = types();
    // This command is given no flags, so the flag list is empty in place of the default issue
    // flags.
    Outcome r = run<ExemptionTypes>(h, "exemption-types", {}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output,
              "Listing exemption types...\n"
              "\n"
              "ISSUE TYPE      DESCRIPTION   \n"
              "cve             CVE   \n"
              "sn              Security Notice   \n"
              "configuration   Configuration Issue   \n"
              "\n"
              "OK\n");

    ScanningHarness extra;
    // One stray argument is enough; the empty call list shows that the check precedes the types
    // request.
    r = run<ExemptionTypes>(extra, "exemption-types", {"x"}, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "FAILED\nIncorrect Usage\n\nHELP OF exemption-types\n\n");
    EXPECT_TRUE(extra.api.calls.empty());
}

TEST(ExemptionCommands, NotLoggedIn) {
    // Passing false starts the harness logged out; the login check must end the command before the
    // types request.
    ScanningHarness h(false);
    Outcome r = run<ExemptionList>(h, "exemption-list", {});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(r.output.rfind("FAILED\nYou are not logged in to Ostrel Cloud.\n", 0), 0u) << r.output;
    EXPECT_TRUE(h.api.calls.empty());
}

}  // namespace
}  // namespace cr::cmd
