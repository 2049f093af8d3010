#pragma once
// A scanning client for command tests: answers from queues set up by the test
// and records every call as one line ("GetImageReport ns/app:latest").
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <cr/service/scanning/va_client.hpp>

namespace cr::cmd::testing {

class FakeVAClient : public svc::VAClient {
public:
    // Answers by argument text; an image or scope without an answer gets an
    // empty result.
    std::map<std::string, svc::Result<svc::ReportV3>> reports;
    std::map<std::string, svc::Result<std::vector<svc::Exemption>>> scoped_lists;
    svc::Result<std::vector<svc::Exemption>> account_list;
    svc::Result<std::vector<svc::TypeInfo>> types;
    svc::Result<svc::Exemption> added;
    svc::ErrorList remove_errors;

    std::vector<std::string> calls;

    svc::Result<svc::Exemption> AddAccountExemption(fw::PluginContext&, const std::string& issueType,
                                                    const std::string& issueID) override {
        calls.push_back("AddAccountExemption " + issueType + " " + issueID);
        return added;
    }
    svc::Result<svc::Exemption> AddExemption(fw::PluginContext&, const std::string& resource,
                                             const std::string& issueType, const std::string& issueID) override {
        calls.push_back("AddExemption " + resource + " " + issueType + " " + issueID);
        return added;
    }
    svc::Result<std::vector<svc::Exemption>> GetExemptionList(fw::PluginContext&) override {
        calls.push_back("GetExemptionList");
        return account_list;
    }
    svc::Result<std::vector<svc::Exemption>> GetExemptionListWithScope(fw::PluginContext&,
                                                                      const std::string& scope) override {
        calls.push_back("GetExemptionListWithScope " + scope);
        auto found = scoped_lists.find(scope);
        return found == scoped_lists.end() ? svc::Result<std::vector<svc::Exemption>>{} : found->second;
    }
    svc::Result<std::vector<svc::TypeInfo>> GetExemptionTypes(fw::PluginContext&) override {
        calls.push_back("GetExemptionTypes");
        return types;
    }
    svc::Result<svc::ReportV3> GetImageReport(fw::PluginContext&, const std::string& tag) override {
        calls.push_back("GetImageReport " + tag);
        auto found = reports.find(tag);
        return found == reports.end() ? svc::Result<svc::ReportV3>{} : found->second;
    }
    svc::ErrorList RemoveAccountExemption(fw::PluginContext&, const std::string& issueType,
                                          const std::string& issueID) override {
        calls.push_back("RemoveAccountExemption " + issueType + " " + issueID);
        return remove_errors;
    }
    svc::ErrorList RemoveExemption(fw::PluginContext&, const std::string& resource, const std::string& issueType,
                                   const std::string& issueID) override {
        calls.push_back("RemoveExemption " + resource + " " + issueType + " " + issueID);
        return remove_errors;
    }
};

}  // namespace cr::cmd::testing
