#pragma once
// A scanning client for command tests: answers from queues set up by the test
// and records every call as one line ("GetImageReport ns/app:latest").
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <cr/commands/testing/failing.hpp>
#include <cr/service/scanning/va_client.hpp>

namespace cr::cmd::testing {

class FakeVAClient : public svc::VAClient {
public:
    // Answers by argument text; an image or scope without an answer gets an
    // empty result.
    std::map<std::string, Expected<svc::ReportV3>> reports;
    std::map<std::string, Expected<std::vector<svc::Exemption>>> scoped_lists;
    Expected<std::vector<svc::Exemption>> account_list;
    Expected<std::vector<svc::TypeInfo>> types;
    Expected<svc::Exemption> added;
    Expected<void> removed;  // answer of both removals

    std::vector<std::string> calls;

    Expected<svc::Exemption> AddAccountExemption(fw::PluginContext&, const std::string& issueType,
                                                    const std::string& issueID) override {
        calls.push_back("AddAccountExemption " + issueType + " " + issueID);
        return added;
    }
    Expected<svc::Exemption> AddExemption(fw::PluginContext&, const std::string& resource,
                                             const std::string& issueType, const std::string& issueID) override {
        calls.push_back("AddExemption " + resource + " " + issueType + " " + issueID);
        return added;
    }
    Expected<std::vector<svc::Exemption>> GetExemptionList(fw::PluginContext&) override {
        calls.push_back("GetExemptionList");
        return account_list;
    }
    Expected<std::vector<svc::Exemption>> GetExemptionListWithScope(fw::PluginContext&,
                                                                      const std::string& scope) override {
        calls.push_back("GetExemptionListWithScope " + scope);
        auto found = scoped_lists.find(scope);
        return found == scoped_lists.end() ? Expected<std::vector<svc::Exemption>>{} : found->second;
    }
    Expected<std::vector<svc::TypeInfo>> GetExemptionTypes(fw::PluginContext&) override {
        calls.push_back("GetExemptionTypes");
        return types;
    }
    Expected<svc::ReportV3> GetImageReport(fw::PluginContext&, const std::string& tag) override {
        calls.push_back("GetImageReport " + tag);
        auto found = reports.find(tag);
        return found == reports.end() ? Expected<svc::ReportV3>{} : found->second;
    }
    Expected<void> RemoveAccountExemption(fw::PluginContext&, const std::string& issueType,
                                          const std::string& issueID) override {
        calls.push_back("RemoveAccountExemption " + issueType + " " + issueID);
        return removed;
    }
    Expected<void> RemoveExemption(fw::PluginContext&, const std::string& resource, const std::string& issueType,
                                   const std::string& issueID) override {
        calls.push_back("RemoveExemption " + resource + " " + issueType + " " + issueID);
        return removed;
    }
};

}  // namespace cr::cmd::testing
