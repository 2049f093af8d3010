#pragma once
// Wire records of the scanning service: reports and exemptions.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cr::svc {

struct PackageFixes {
    std::string Description;       // "description"
    std::string CorrectiveAction;  // "corrective_action"
    std::string FixVersion;        // "fix_version"
    std::string InstalledVersion;  // "installed_version"
    std::string PackageName;       // "package_name"
};

struct SecurityNoticeV3 {
    std::string NoticeID;  // "notice_id"
    std::string Notice;    // "notice"
    bool NoticeExempt = false;  // "notice_exempt"
    std::string Summary;   // "summary"
    std::vector<PackageFixes> VulnerablePackages;  // "vulnerable_packages"
};

// "exempt", "partial" or "active".
using ExemptStatus = std::string;

struct CVEV3 {
    std::string CVEID;    // "cve_id"
    std::string Summary;  // "summary"
    bool CVEExempt = false;  // "cve_exempt"
    svc::ExemptStatus ExemptStatus;  // "exempt_status"
    std::int64_t SecurityNoticeCount = 0;        // "security_notice_count"
    std::int64_t ExemptSecurityNoticeCount = 0;  // "exempt_security_notice_count"
    std::int64_t TotalSecurityNoticeCount = 0;   // "total_security_notice_count"
    std::vector<SecurityNoticeV3> SecurityNotices;  // "security_notices"
};

struct ConfigurationIssueV2 {
    std::string ID;  // "type"
    bool Exempt = false;  // "exempt"
    std::string Description;       // "description"
    std::string CorrectiveAction;  // "corrective_action"
    std::map<std::string, std::string> Meta;  // "meta"
};

struct ReportV3 {
    std::string ID;             // "id"
    std::int64_t ScanTime = 0;  // "scan_time"
    std::string Status;         // "status"
    std::vector<CVEV3> Vulnerabilities;                   // "vulnerabilities"
    std::vector<ConfigurationIssueV2> ConfigurationIssues;  // "configuration_issues"
};

struct ExemptionScope {
    std::string ScopeType;   // "scope_type"
    std::string Namespace;   // "namespace"
    std::string Repository;  // "repository"
    std::string Tag;         // "tag"
};

struct Exemption {
    std::string IssueType;  // "issue_type"
    std::string IssueID;    // "issue_id"
    std::string AccountID;  // "account_id"
    ExemptionScope Scope;   // "scope"
};

struct TypeInfo {
    std::string Identifier;       // "identifier"
    std::string DisplayName;      // "display_name"
    std::string ValidationRegex;  // "validation_regex"
};

}  // namespace cr::svc
