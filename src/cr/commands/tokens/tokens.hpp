#pragma once
// Registry token commands: `token-list` (alias `tokens`), `token-add`,
// `token-get` and `token-rm`.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <cr/commands/common/command.hpp>
#include <cr/commands/common/format.hpp>
#include <cr/lib/jsonenc/record.hpp>

namespace cr::cmd {

// One token as a --format template of `token-list` sees it.
struct TokenListType {
    std::string ID;
    std::int64_t Expiry = 0;  // seconds since the epoch; 0 = does not expire
    bool ReadOnly = false;
    std::string Description;
};

inline auto cr_describe(const TokenListType*) {
    using namespace cr::lib::json;
    using R = TokenListType;
    return record<R>("commands.TokenListType", field("ID", &R::ID), field("Expiry", &R::Expiry),
                     field("ReadOnly", &R::ReadOnly), field("Description", &R::Description));
}

struct DerivedTokenID {
    std::string id;
    std::string error;  // untranslated, for the trace log; empty on success
};

// The `jti` claim of a registry token (a JSON Web Token): the payload is
// decoded as unpadded base64url and read as a JSON object. A payload without
// `jti` gives an empty identifier. The signature is not checked.
DerivedTokenID deriveTokID(std::string_view token);

class Tokens : public ServiceCommand<svc::RegistryClient> {
public:
    Tokens(fw::terminal::UI& ui, fw::PluginContext& context, svc::RegistryClient& api, Clock clock = SystemClock());
    // Lists the account's tokens as a table, or through an HTML-escaping --format template.
    void Run(const lib::cli::Context& c);

private:
    Clock m_clock;
};

class TokenAdd : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;
    void Run(const lib::cli::Context& c);
};

class TokenGet : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;
    void Run(const lib::cli::Context& c);
};

class TokenRm : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;
    // Revokes each named token, without confirmation.
    void Run(const lib::cli::Context& c);
};

}  // namespace cr::cmd
