#pragma once
// Splitting an image reference ([registry/]namespace[/repository][:tag][@digest])
// into its parts.
#include <array>
#include <string>
#include <string_view>

#include <cr/lib/imageref/regextools.hpp>

namespace cr::lib::repositoryreference {

// Repositories under which the provider publishes its own public images, without
// a namespace. Only membership is tested.
inline constexpr std::array<std::string_view, 8> OstrelPublicRepositories = {
    "ostrel-base", "ostrel-node",  "ostrel-java",  "ostrel-python",
    "ostrel-go",   "ostrel-nginx", "ostrel-redis", "ostrel-postgres",
};

// An image reference split into its parts; every field is empty when absent.
struct RepositoryReference {
    std::string Registry;    // host name with an optional ":port"
    std::string Namespace;   // first path component
    std::string Repository;  // the rest of the path after the first "/" (may hold "/")
    std::string Tag;         // text after ":"
    std::string Digest;      // text after "@", algorithm included

    // Fills the fields from `text` and returns this object. Never fails: a text
    // that is not a reference leaves every field as it was.
    RepositoryReference& Parse(std::string_view text);

    // True for a namespace alone, a namespace with a repository (tag and digest
    // allowed), or a repository without namespace. A namespace with a tag or
    // digest but no repository, or neither namespace nor repository, is invalid.
    bool IsValid() const;

    bool operator==(const RepositoryReference&) const = default;
};

// A new reference parsed from `text`.
RepositoryReference New(std::string_view text);

// Exact, case-sensitive membership of `name` in `OstrelPublicRepositories`.
bool isOstrelPublicRepository(std::string_view name);

// The compiled grammar, built once on first use.
struct Grammar {
    regextools::Expr domainComponentRegexp;
    regextools::Expr domainRegexp;
    regextools::Expr alphaNumericRegexp;
    regextools::Expr separatorRegexp;
    regextools::Expr nameComponentRegexp;
    regextools::Expr repositoryRegexp;
    regextools::Expr tagRegexp;
    regextools::Expr algorithmRegexp;
    regextools::Expr hexRegexp;
    regextools::Expr digestRegexp;
    // Anchored; groups: 1 registry, 2 path, 3 tag, 4 digest.
    regextools::Expr referenceRegexp;
};
const Grammar& grammar();

}  // namespace cr::lib::repositoryreference
