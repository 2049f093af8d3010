#pragma once
// Test double of the registry client: canned answers per operation and a log
// of the calls made ("ListImages ns=... repo=...", "RemoveImage a", ...).
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <cr/commands/testing/failing.hpp>
#include <cr/service/registry/registry_client.hpp>

namespace cr::cmd::testing {

class FakeRegistryClient : public svc::RegistryClient {
public:
    std::vector<std::string> calls;

    std::string message;  // the message of the day
    Expected<svc::AddedNamespace> add_namespace;
    Expected<svc::TokenAddResponse> add_token;
    Expected<svc::ImageInspection> inspect;  // default answer
    std::map<std::string, Expected<svc::ImageInspection>> inspect_by_name;
    Expected<std::vector<svc::ListedImage>> images;
    Expected<std::vector<std::string>> namespaces;
    Expected<svc::ListTokensResp> tokens;
    std::map<std::string, Expected<svc::ImageRemoveResponse>> remove_image;  // missing = not found
    Expected<void> remove_namespace;
    Expected<svc::TokenAddResponse> retrieve_token;
    std::map<std::string, Expected<void>> revoke;  // missing = success

    Expected<svc::AddedNamespace> AddNamespace(fw::PluginContext&, const std::string& name) override {
        calls.push_back("AddNamespace " + name);
        return add_namespace;
    }
    Expected<svc::TokenAddResponse> AddToken(fw::PluginContext&, bool permanent, bool write,
                                                const std::string& secondary) override {
        calls.push_back("AddToken permanent=" + std::to_string(permanent) + " write=" + std::to_string(write) +
                        " secondary=" + secondary);
        return add_token;
    }
    Expected<void> EnableIAMAuthz(fw::PluginContext&) override { return {}; }
    std::string GetMessage(fw::PluginContext&) override { return message; }
    Expected<svc::PlanResponse> GetPlan(fw::PluginContext&) override { return {}; }
    Expected<svc::QuotaAPIResponse> GetQuotas(fw::PluginContext&) override { return {}; }
    Expected<svc::ImageInspection> InspectImage(fw::PluginContext&, const std::string& tag) override {
        calls.push_back("InspectImage " + tag);
        if (auto it = inspect_by_name.find(tag); it != inspect_by_name.end()) {
            return it->second;
        }
        return inspect;
    }
    Expected<std::vector<svc::ListedImage>> ListImages(fw::PluginContext&, bool listOstrel, bool listThirdParty,
                                                            const std::string& ns,
                                                            const std::string& repository) override {
        calls.push_back("ListImages ostrel=" + std::to_string(listOstrel) + " thirdparty=" +
                        std::to_string(listThirdParty) + " ns=" + ns + " repo=" + repository);
        return images;
    }
    Expected<std::vector<std::string>> ListNamespaces(fw::PluginContext&) override {
        calls.push_back("ListNamespaces");
        return namespaces;
    }
    Expected<svc::ListTokensResp> ListTokens(fw::PluginContext&) override {
        calls.push_back("ListTokens");
        return tokens;
    }
    Expected<svc::ImageRemoveResponse> RemoveImage(fw::PluginContext&, const std::string& image) override {
        calls.push_back("RemoveImage " + image);
        if (auto it = remove_image.find(image); it != remove_image.end()) {
            return it->second;
        }
        return Fail("The image was not found.");
    }
    Expected<void> RemoveNamespace(fw::PluginContext&, const std::string& name) override {
        calls.push_back("RemoveNamespace " + name);
        return remove_namespace;
    }
    Expected<svc::TokenAddResponse> RetrieveToken(fw::PluginContext&, const std::string& id) override {
        calls.push_back("RetrieveToken " + id);
        return retrieve_token;
    }
    Expected<void> RevokeToken(fw::PluginContext&, const std::string& token) override {
        calls.push_back("RevokeToken " + token);
        if (auto it = revoke.find(token); it != revoke.end()) {
            return it->second;
        }
        return {};
    }
    Expected<void> SetPlan(fw::PluginContext&, const svc::PlanResponse&) override { return {}; }
    Expected<void> SetQuotas(fw::PluginContext&, const svc::QuotaResponse&) override { return {}; }
};

}  // namespace cr::cmd::testing
