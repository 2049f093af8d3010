/*
 * Builds the image reference grammar from small expressions and uses it to split a text into
 * registry, path, tag and digest. Parse runs the one anchored expression, copies its four captures
 * and then divides the path into namespace and repository, with the list of public names deciding
 * the case of a path without a slash. IsValid is a separate check on the fields that Parse does
 * not call.
 */
#include <cr/lib/imageref/repositoryreference.hpp>

#include <algorithm>

#include <re2/re2.h>

namespace cr::lib::repositoryreference {
namespace {

using namespace regextools;

Grammar build_grammar() {
    // The alternation carries its own (?:...) because joining adds none.
    Expr domain_component = Match("(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])");
    // Repeated demands at least one dot, so "localhost" cannot be a registry and is read as the
    // start of the path.
    Expr domain = Expression({domain_component, Repeated({Literal("."), domain_component}),
                              Optional({Literal(":"), Match("[0-9]+")})});
    Expr alpha_numeric = Match("[A-Za-z0-9]+");
    // Joined by concatenation, so this alternation is not grouped on its own
    // inside the name component: the last branch takes the alphanumeric run.
    Expr separator = Match("[._]|__|[-]*");
    // Dots and underscores may repeat or trail (re..po, repo_), but hyphens need an alphanumeric
    // after them: a--b matches, a- does not.
    Expr name_component = Expression({alpha_numeric, Optional({Repeated({separator, alpha_numeric})})});
    Expr repository = Expression({name_component, Optional({Repeated({Literal("/"), name_component})})});
    Expr tag = Match("[\\w][\\w.-]{0,127}");
    Expr algorithm = Match("[A-Za-z][A-Za-z0-9]+(?:[-_+.][A-Za-z][A-Za-z0-9]*)*");
    Expr hex = Match("[A-Fa-f0-9]+");
    Expr digest = Expression({algorithm, Literal(":"), hex});
    // Parse reads the captures by position, so their order here must stay registry, path, tag,
    // digest. The registry is tried first: a.b/c gives registry a.b and path c.
    Expr reference = Anchored({Optional({Capture({domain}), Literal("/")}), Capture({repository}),
                               Optional({Literal(":"), Capture({tag})}),
                               Optional({Literal("@"), Capture({digest})})});
    return Grammar{domain_component, domain, alpha_numeric, separator, name_component, repository,
                   tag,              algorithm, hex,         digest,    reference};
}

}  // namespace

const Grammar& grammar() {
    static const Grammar k_grammar = build_grammar();
    return k_grammar;
}

RepositoryReference& RepositoryReference::Parse(std::string_view text) {
    const RE2& re = grammar().referenceRegexp.compiled();
    constexpr int k_groups = 5;  // the whole match and four captures
    // Keeps the fixed indexes below in step with the grammar if a capture is ever added or
    // dropped.
    if (re.NumberOfCapturingGroups() + 1 != k_groups) {
        return *this;
    }
    re2::StringPiece groups[k_groups];
    // UNANCHORED is enough because the expression itself carries ^ and $.
    if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, groups,
                  k_groups)) {
        return *this;
    }
    auto str = [](const re2::StringPiece& piece) { return std::string(piece.data(), piece.size()); };
    Registry = str(groups[1]);
    Tag = str(groups[3]);
    Digest = str(groups[4]);

    std::string path = str(groups[2]);
    // Only the first slash splits: ns/repo/sub gives namespace ns and repository repo/sub.
    if (auto slash = path.find('/'); slash != std::string::npos) {
        Namespace = path.substr(0, slash);
        Repository = path.substr(slash + 1);
    } else if (isOstrelPublicRepository(path)) {
        Repository = path;
    } else {
        Namespace = path;
    }
    return *this;
}

bool RepositoryReference::IsValid() const {
    // Registry is not consulted, so a registry alone is invalid.
    if (Namespace.empty()) {
        return !Repository.empty();
    }
    if (!Repository.empty()) {
        return true;
    }
    return Tag.empty() && Digest.empty();
}

RepositoryReference New(std::string_view text) {
    RepositoryReference ref;
    ref.Parse(text);
    return ref;
}

bool isOstrelPublicRepository(std::string_view name) {
    return std::find(OstrelPublicRepositories.begin(), OstrelPublicRepositories.end(), name) !=
           OstrelPublicRepositories.end();
}

}  // namespace cr::lib::repositoryreference
