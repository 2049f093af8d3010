#pragma once
// Account-level commands: `quota`, `quota-set`, `plan`, `plan-upgrade` and
// `iam-policies-enable`.
#include <cstdint>
#include <string>

#include <cr/commands/common/command.hpp>

namespace cr::cmd {

// The quota value that means "no limit", both received and sent.
inline constexpr std::uint64_t k_unlimited_quota = UINT64_MAX;

// A size in bytes as the quota table shows it: "5 B", "2.0 kB", "1.5 MB", "10 GB"
// (units are powers of 1024).
std::string displayMB(std::uint64_t value);

// Reads a quota typed by the user: an unsigned decimal, or "unlimited" in any
// case. Returns false for anything else and fills `error` with the parser's reason.
bool ParseQuotaValue(const std::string& text, std::uint64_t& value, std::string& error);

// Shows this month's pull traffic and storage against the account's limits.
class Quota : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;
    void Run(const lib::cli::Context& c);
};

// Sets the storage and/or traffic limit (`--storage`, `--traffic`).
class QuotaSet : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;
    void Run(const lib::cli::Context& c);
};

// Shows the account's pricing plan.
class Plan : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;
    void Run(const lib::cli::Context& c);
};

// Changes the pricing plan; Free and Standard need a confirmation.
class PlanUpgrade : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;
    void Run(const lib::cli::Context& c);
};

// Switches the account to IAM authorization after a confirmation.
class EnableIAM : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;
    void Run(const lib::cli::Context& c);
};

}  // namespace cr::cmd
