#pragma once
// Operations of the scanning service. Same conventions as RegistryClient:
// context first, the result or the translated errors.
// `scope`/`resource` is a namespace, namespace/repository or
// namespace/repository:tag text; references with an empty, "." or ".." path
// segment are refused before sending, issue types and identifiers are
// percent-encoded as one path segment each.
#include <cr/service/records/errors.hpp>
#include <cr/service/records/va.hpp>
#include <cr/service/registry/registry_client.hpp>

#include <string>
#include <vector>

namespace cr::svc {

class VAClient {
public:
    virtual ~VAClient() = default;

    virtual Expected<Exemption> AddAccountExemption(fw::PluginContext& context, const std::string& issueType,
                                                  const std::string& issueID) = 0;
    virtual Expected<Exemption> AddExemption(fw::PluginContext& context, const std::string& resource,
                                           const std::string& issueType, const std::string& issueID) = 0;
    virtual Expected<std::vector<Exemption>> GetExemptionList(fw::PluginContext& context) = 0;
    virtual Expected<std::vector<Exemption>> GetExemptionListWithScope(fw::PluginContext& context,
                                                                    const std::string& scope) = 0;
    virtual Expected<std::vector<TypeInfo>> GetExemptionTypes(fw::PluginContext& context) = 0;
    virtual Expected<ReportV3> GetImageReport(fw::PluginContext& context, const std::string& tag) = 0;
    virtual Expected<void> RemoveAccountExemption(fw::PluginContext& context, const std::string& issueType,
                                             const std::string& issueID) = 0;
    virtual Expected<void> RemoveExemption(fw::PluginContext& context, const std::string& resource,
                                      const std::string& issueType, const std::string& issueID) = 0;
};

}  // namespace cr::svc
