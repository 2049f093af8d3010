#include <cr/commands/tokens/tokens.hpp>

#include <cr/commands/common/colors.hpp>
#include <cr/commands/common/helpers.hpp>
#include <cr/commands/common/template_data.hpp>
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/terminal/table.hpp>
#include <cr/framework/terminal/ui.hpp>
#include <cr/framework/trace/logger.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/abort/abort.hpp>
#include <cr/lib/cli/context.hpp>
#include <cr/lib/gotemplate/template.hpp>
#include <cr/lib/text/buffered_line_writer.hpp>
#include <cr/lib/text/terminal_safe.hpp>
#include <cr/service/records/registry.hpp>
#include <cr/service/regions/regions.hpp>
#include <cr/service/registry/registry_client.hpp>

namespace cr::cmd {
namespace {

using i18n::T;
using lib::SafeLine;

constexpr std::size_t k_max_description_bytes = 200;

// Unpadded base64url; line breaks are skipped. The error names the offset of
// the first byte that cannot be decoded.
std::optional<std::string> decodeRawURLBase64(std::string_view in, std::string& out) {
    auto value_of = [](char ch) -> int {
        if (ch >= 'A' && ch <= 'Z') return ch - 'A';
        if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
        if (ch >= '0' && ch <= '9') return ch - '0' + 52;
        if (ch == '-') return 62;
        if (ch == '_') return 63;
        return -1;
    };
    std::uint32_t acc = 0;
    int bits = 0;
    int quantum = 0;  // characters of the current group of four
    std::size_t last = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char ch = in[i];
        if (ch == '\r' || ch == '\n') {
            continue;
        }
        const int v = value_of(ch);
        if (v < 0) {
            return "illegal base64 data at input byte " + std::to_string(i);
        }
        last = i;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        quantum = (quantum + 1) % 4;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    if (quantum == 1) {
        return "illegal base64 data at input byte " + std::to_string(last);
    }
    return std::nullopt;
}

// The two-row table of a token with empty headers.
void printToken(fw::terminal::UI& ui, const std::string& id, const std::string& token) {
    auto table = ui.Table({"", ""});
    table.Add({T("CRC0223I"), SafeLine(id)});
    table.Add({T("CRC0210I"), SafeLine(token)});
    table.Print();
    ui.Say("");
    ui.Ok();
}

}  // namespace

DerivedTokenID deriveTokID(std::string_view token) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = token.find('.', start);
        parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (parts.size() != 3) {
        return {{}, "JWT did not have 3 sections"};
    }
    std::string claims_json;
    if (auto err = decodeRawURLBase64(parts[1], claims_json)) {
        return {{}, "Could not decode the JWT claims, error: " + *err};
    }
    svc::TokenClaims claims;
    if (auto decoded = lib::json::Unmarshal(claims_json, claims); !decoded) {
        return {{}, "Could not unmarshal the JWT claims. error: " + decoded.error().message()};
    }
    return {claims.ID, {}};
}

Tokens::Tokens(fw::terminal::UI& ui, fw::PluginContext& context, svc::RegistryClient& api, Clock clock)
    : ServiceCommand(ui, context, api), m_clock(std::move(clock)) {}

void Tokens::Run(const lib::cli::Context& c) {
    if (c.NArg() != 0) {
        FailWithUsage(c, ui);
    }
    IsLoggedIn(context, ui);
    const std::string format = c.String("format");
    if (format.empty()) {
        ui.Say(T("CRC0209I", {{"AccountName", EntityNameColor(SafeLine(svc::GetAccountName(context)))}}) + "\n");
    }
    const svc::ListTokensResp list = ValueOrAbort(ui, API.ListTokens(context));

    if (!format.empty()) {
        lib::tmpl::Template tmpl("TokenListTemplate", lib::tmpl::Escaping::Html);
        if (auto parsed = tmpl.Parse(format); !parsed) {
            FailWithError(TemplateParseErrorText(format, parsed.error().message()), ui);
        }
        lib::BufferedLineWriter writer(ui.Writer(), "\n");
        std::string out;
        for (const auto& doc : list.Tokens) {
            const TokenListType row{doc.ID, doc.Expiry, doc.ReadOnly, doc.SecondaryOwner};
            out.clear();
            if (auto done = tmpl.Execute(out, SafeTemplateData(lib::json::ToValue(row))); !done) {
                FailWithError(TemplateExecErrorText(format, done.error().message()), ui);
            }
            writer.Write(out);
            writer.Flush();
        }
        return;
    }

    auto table = ui.Table({T("CRC0218I"), T("CRC0211I"), T("CRC0212I"), T("CRC0213I")});
    const auto now = m_clock();
    for (const auto& doc : list.Tokens) {
        table.Add({SafeLine(doc.ID), doc.ReadOnly ? T("CRC0731I") : T("CRC0732I"),
                   doc.Expiry > 0 ? RelativeAge(doc.Expiry, now) : "0", SafeLine(doc.SecondaryOwner)});
    }
    table.Print();
    ui.Say("");
    ui.Ok();
}

void TokenAdd::Run(const lib::cli::Context& c) {
    if (c.NArg() != 0) {
        FailWithUsage(c, ui);
    }
    IsLoggedIn(context, ui);
    const std::string description = c.String("description");
    if (description.size() > k_max_description_bytes) {
        ui.Say(T("CRT0010E"));
        abort_with();
    }
    const bool non_expiring = GetBool("non-expiring", c, ui);
    const bool readwrite = GetBool("readwrite", c, ui);
    const bool quiet = GetBool("quiet", c, ui);
    if (!quiet) {
        ui.Say(T("CRC0214I"));
    }
    const svc::TokenAddResponse added = ValueOrAbort(ui, API.AddToken(context, non_expiring, readwrite, description));
    if (quiet) {
        ui.Say(SafeLine(added.Token));
        return;
    }
    const DerivedTokenID derived = deriveTokID(added.Token);
    if (!derived.error.empty()) {
        fw::Logger().Println("Error deriving the token ID from the full token string. " + derived.error);
        FailWithError(T("CRC0219E"), ui);
    }
    printToken(ui, derived.id, added.Token);
}

void TokenGet::Run(const lib::cli::Context& c) {
    if (c.NArg() != 1) {
        FailWithUsage(c, ui);
    }
    IsLoggedIn(context, ui);
    const std::string& id = c.Args()[0];
    const bool quiet = GetBool("quiet", c, ui);
    if (!quiet) {
        ui.Say(T("CRC0222I", {{"TokenID", EntityNameColor(SafeLine(id))}}));
    }
    const svc::TokenAddResponse found = ValueOrAbort(ui, API.RetrieveToken(context, id));
    if (quiet) {
        ui.Say(SafeLine(found.Token));
        return;
    }
    printToken(ui, id, found.Token);
}

void TokenRm::Run(const lib::cli::Context& c) {
    if (c.NArg() == 0) {
        FailWithUsage(c, ui);
    }
    IsLoggedIn(context, ui);
    int failures = 0;
    for (const std::string& id : c.Args()) {
        ui.Say(T("CRC0216I", {{"Token", EntityNameColor(SafeLine(id))}}) + "\n");
        if (auto revoked = API.RevokeToken(context, id); !revoked) {
            WriteCorvellErrors(ui, revoked.error().messages());
            ++failures;
            continue;
        }
        ui.Say(T("CRC0217I") + "\n");
    }
    if (failures > 0) {
        abort_with();
    }
    ui.Ok();
}

}  // namespace cr::cmd
