#pragma once
// Exemptions of security issues: `exemption-list` (alias `exemptions`),
// `exemption-add`, `exemption-rm` and `exemption-types`.
#include <string>
#include <utility>
#include <vector>

#include <cr/commands/common/command.hpp>

namespace cr::svc {
class VAClient;
struct Exemption;
struct TypeInfo;
}  // namespace cr::svc

namespace cr::cmd {

// The display word of an exemption's scope level ("Image", "Repository",
// "Namespace" or "Entire registry") and its resource text (`*` for the account).
std::pair<std::string, std::string> exemptionScopeLevelResource(const svc::Exemption& exemption);

// The display name of `issue_type` in `types` (first exact identifier match),
// else `issue_type` itself.
std::string getIssueTypeDisplayName(const std::vector<svc::TypeInfo>& types, const std::string& issue_type);

class ExemptionList : public ServiceCommand<svc::VAClient> {
public:
    using ServiceCommand::ServiceCommand;
    // Lists the account's exemptions, or with `--scope` those that apply to the
    // scope (account-wide rows first, image rows last).
    void Run(const lib::cli::Context& c);
};

class ExemptionAdd : public ServiceCommand<svc::VAClient> {
public:
    using ServiceCommand::ServiceCommand;
    // Adds an exemption for `--issue-type`/`--issue-id` in `--scope` (`*` = account).
    void Run(const lib::cli::Context& c);
};

class ExemptionRemove : public ServiceCommand<svc::VAClient> {
public:
    using ServiceCommand::ServiceCommand;
    // Deletes an exemption; no confirmation.
    void Run(const lib::cli::Context& c);
};

class ExemptionTypes : public ServiceCommand<svc::VAClient> {
public:
    using ServiceCommand::ServiceCommand;
    // Lists the kinds of issue that can be exempted.
    void Run(const lib::cli::Context& c);
};

}  // namespace cr::cmd
