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

class ExemptionList {
public:
    ExemptionList(fw::terminal::UI& ui, fw::PluginContext& context, svc::VAClient& api);
    // Lists the account's exemptions, or with `--scope` those that apply to the
    // scope (account-wide rows first, image rows last).
    void Run(const lib::cli::Context& c);

    fw::terminal::UI& ui;
    fw::PluginContext& context;
    svc::VAClient& API;
};

class ExemptionAdd {
public:
    ExemptionAdd(fw::terminal::UI& ui, fw::PluginContext& context, svc::VAClient& api);
    // Adds an exemption for `--issue-type`/`--issue-id` in `--scope` (`*` = account).
    void Run(const lib::cli::Context& c);

    fw::terminal::UI& ui;
    fw::PluginContext& context;
    svc::VAClient& API;
};

class ExemptionRemove {
public:
    ExemptionRemove(fw::terminal::UI& ui, fw::PluginContext& context, svc::VAClient& api);
    // Deletes an exemption; no confirmation.
    void Run(const lib::cli::Context& c);

    fw::terminal::UI& ui;
    fw::PluginContext& context;
    svc::VAClient& API;
};

class ExemptionTypes {
public:
    ExemptionTypes(fw::terminal::UI& ui, fw::PluginContext& context, svc::VAClient& api);
    // Lists the kinds of issue that can be exempted.
    void Run(const lib::cli::Context& c);

    fw::terminal::UI& ui;
    fw::PluginContext& context;
    svc::VAClient& API;
};

void RunExemptionList(const lib::cli::Context& c, Env& env);
void RunExemptionAdd(const lib::cli::Context& c, Env& env);
void RunExemptionRemove(const lib::cli::Context& c, Env& env);
void RunExemptionTypes(const lib::cli::Context& c, Env& env);

}  // namespace cr::cmd
