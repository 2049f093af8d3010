#pragma once
// Operations of the registry API. Every operation takes the plug-in context
// first and returns its result or the translated errors (`Error::messages`,
// each ready to print). Operations never print and never end the process.
//
// The remote build is not in this interface: it lives with the build client
// (service/build), which drives `CorvellAPIClient` directly.
#include <cr/service/records/errors.hpp>
#include <cr/lib/expected/expected.hpp>
#include <cr/service/records/registry.hpp>

#include <string>
#include <vector>

namespace cr::fw {
class PluginContext;
}

namespace cr::svc {

struct AddedNamespace {
    std::string namespace_name;  // the created (or already owned) namespace
    bool created = false;        // true when the server answered 201
};

class RegistryClient {
public:
    virtual ~RegistryClient() = default;

    // Creates `namespace_name`. An invalid name gives CRN0007E without sending.
    virtual Expected<AddedNamespace> AddNamespace(fw::PluginContext& context, const std::string& namespace_name) = 0;
    // Creates a registry token; `secondary` is its description.
    virtual Expected<TokenAddResponse> AddToken(fw::PluginContext& context, bool permanent, bool write,
                                              const std::string& secondary) = 0;
    virtual Expected<void> EnableIAMAuthz(fw::PluginContext& context) = 0;
    // Message of the day; empty whatever went wrong.
    virtual std::string GetMessage(fw::PluginContext& context) = 0;
    virtual Expected<PlanResponse> GetPlan(fw::PluginContext& context) = 0;
    virtual Expected<QuotaAPIResponse> GetQuotas(fw::PluginContext& context) = 0;
    // `tag` is an image reference; a reference with an empty, "." or ".."
    // path segment is refused before sending.
    virtual Expected<ImageInspection> InspectImage(fw::PluginContext& context, const std::string& tag) = 0;
    virtual Expected<std::vector<ListedImage>> ListImages(fw::PluginContext& context, bool listOstrel,
                                                          bool listThirdParty, const std::string& namespace_name,
                                                          const std::string& repository) = 0;
    virtual Expected<std::vector<std::string>> ListNamespaces(fw::PluginContext& context) = 0;
    virtual Expected<ListTokensResp> ListTokens(fw::PluginContext& context) = 0;
    virtual Expected<ImageRemoveResponse> RemoveImage(fw::PluginContext& context, const std::string& image) = 0;
    virtual Expected<void> RemoveNamespace(fw::PluginContext& context, const std::string& namespace_name) = 0;
    virtual Expected<TokenAddResponse> RetrieveToken(fw::PluginContext& context, const std::string& tokenID) = 0;
    virtual Expected<void> RevokeToken(fw::PluginContext& context, const std::string& token) = 0;
    virtual Expected<void> SetPlan(fw::PluginContext& context, const PlanResponse& plan) = 0;
    virtual Expected<void> SetQuotas(fw::PluginContext& context, const QuotaResponse& quotas) = 0;
};

}  // namespace cr::svc
