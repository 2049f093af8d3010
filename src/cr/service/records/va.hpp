/*
 * Pairs plain data structs with cr_describe overloads that bind each member to its JSON key, so
 * that parsing and writing share one table per type. The pointer parameter of an overload has no
 * name and is never read; its type alone selects the record. A report nests downwards from
 * ReportV3 through CVEV3 and SecurityNoticeV3 to PackageFixes, while an Exemption carries one
 * ExemptionScope by value. A new member needs an entry in its overload as well, or the record
 * description will not know it.
 */
#pragma once
// Wire records of the scanning service: reports and exemptions.
#include <cr/lib/jsonenc/record.hpp>

#include <cstdint>
#include <optional>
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

// Declared after PackageFixes and before CVEV3 because each list member names the element type
// below it in the report.
struct SecurityNoticeV3 {
    std::string NoticeID;  // "notice_id"
    std::string Notice;    // "notice"
    bool NoticeExempt = false;  // "notice_exempt"
    std::string Summary;   // "summary"
    std::optional<std::vector<PackageFixes>> VulnerablePackages;  // "vulnerable_packages"
};

// "exempt", "partial" or "active".
using ExemptStatus = std::string;

struct CVEV3 {
    std::string CVEID;    // "cve_id"
    std::string Summary;  // "summary"
    bool CVEExempt = false;  // "cve_exempt"
    // The svc:: prefix is needed because the member has the same name as the alias. Without it,
    // ExemptStatus would change meaning inside the struct, which compilers may reject.
    svc::ExemptStatus ExemptStatus;  // "exempt_status"
    // The three counts are stored numbers, not computed from SecurityNotices, so code that edits
    // the list has to update them itself.
    std::int64_t SecurityNoticeCount = 0;        // "security_notice_count"
    std::int64_t ExemptSecurityNoticeCount = 0;  // "exempt_security_notice_count"
    std::int64_t TotalSecurityNoticeCount = 0;   // "total_security_notice_count"
    std::optional<std::vector<SecurityNoticeV3>> SecurityNotices;  // "security_notices"
};

struct ConfigurationIssueV2 {
    // The JSON key is "type", not "id", so this ID names the kind of issue on the wire.
    std::string ID;  // "type"
    bool Exempt = false;  // "exempt"
    std::string Description;       // "description"
    std::string CorrectiveAction;  // "corrective_action"
    // Being a std::map, it iterates in key order and holds one value per key.
    std::optional<std::map<std::string, std::string>> Meta;  // "meta"
};

struct ReportV3 {
    std::string ID;             // "id"
    // Not optional, so an unset time cannot be told apart from a time of 0.
    std::int64_t ScanTime = 0;  // "scan_time"
    std::string Status;         // "status"
    std::optional<std::vector<CVEV3>> Vulnerabilities;                   // "vulnerabilities"
    std::optional<std::vector<ConfigurationIssueV2>> ConfigurationIssues;  // "configuration_issues"
};

// None of the parts is optional; an empty string is the only way to hold a part that was not
// given.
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
    // Held by value, so an exemption has a scope object even when all its strings are empty.
    ExemptionScope Scope;   // "scope"
};

struct TypeInfo {
    std::string Identifier;       // "identifier"
    std::string DisplayName;      // "display_name"
    std::string ValidationRegex;  // "validation_regex"
};

// ---- JSON and template declarations ----------------------------------------
// Lists and maps that an answer may leave out are optional, so that they are
// written back as null (absent) rather than [] (present but empty).

#define CR_F(C, name, ...) field(#name, &C::name, ##__VA_ARGS__)

// CR_F(R, FixVersion, "fix_version") expands to field("FixVersion", &R::FixVersion,
// "fix_version"). The using directive lets the unqualified field and record be found, and R keeps
// the entries short.
inline auto cr_describe(const PackageFixes*) {
    using namespace cr::lib::json;
    using R = PackageFixes;
    // The quoted type name is independent text: renaming the C++ struct does not change it.
    return record<R>("types.PackageFixes", CR_F(R, Description, "description"),
                     CR_F(R, CorrectiveAction, "corrective_action"), CR_F(R, FixVersion, "fix_version"),
                     CR_F(R, InstalledVersion, "installed_version"), CR_F(R, PackageName, "package_name"));
}
inline auto cr_describe(const SecurityNoticeV3*) {
    using namespace cr::lib::json;
    using R = SecurityNoticeV3;
    return record<R>("types.SecurityNoticeV3", CR_F(R, NoticeID, "notice_id"), CR_F(R, Notice, "notice"),
                     CR_F(R, NoticeExempt, "notice_exempt"), CR_F(R, Summary, "summary"),
                     CR_F(R, VulnerablePackages, "vulnerable_packages"));
}
inline auto cr_describe(const CVEV3*) {
    using namespace cr::lib::json;
    using R = CVEV3;
    // R::ExemptStatus is looked up inside the struct, so it names the member and not the string
    // alias of the same name.
    return record<R>("types.CVEV3", CR_F(R, CVEID, "cve_id"), CR_F(R, Summary, "summary"),
                     CR_F(R, CVEExempt, "cve_exempt"), CR_F(R, ExemptStatus, "exempt_status"),
                     CR_F(R, SecurityNoticeCount, "security_notice_count"),
                     CR_F(R, ExemptSecurityNoticeCount, "exempt_security_notice_count"),
                     CR_F(R, TotalSecurityNoticeCount, "total_security_notice_count"),
                     CR_F(R, SecurityNotices, "security_notices"));
}
inline auto cr_describe(const ConfigurationIssueV2*) {
    using namespace cr::lib::json;
    using R = ConfigurationIssueV2;
    // ID is the one member here whose key differs from its own name; changing "type" would break
    // the wire format.
    return record<R>("types.ConfigurationIssueV2", CR_F(R, ID, "type"), CR_F(R, Exempt, "exempt"),
                     CR_F(R, Description, "description"), CR_F(R, CorrectiveAction, "corrective_action"),
                     CR_F(R, Meta, "meta"));
}
inline auto cr_describe(const ReportV3*) {
    using namespace cr::lib::json;
    using R = ReportV3;
    return record<R>("types.ReportV3", CR_F(R, ID, "id"), CR_F(R, ScanTime, "scan_time"), CR_F(R, Status, "status"),
                     CR_F(R, Vulnerabilities, "vulnerabilities"),
                     CR_F(R, ConfigurationIssues, "configuration_issues"));
}
inline auto cr_describe(const ExemptionScope*) {
    using namespace cr::lib::json;
    using R = ExemptionScope;
    return record<R>("types.ExemptionScope", CR_F(R, ScopeType, "scope_type"), CR_F(R, Namespace, "namespace"),
                     CR_F(R, Repository, "repository"), CR_F(R, Tag, "tag"));
}
inline auto cr_describe(const Exemption*) {
    using namespace cr::lib::json;
    using R = Exemption;
    // Scope is itself a record, described by the ExemptionScope overload above, so its four
    // strings sit in a nested object.
    return record<R>("types.Exemption", CR_F(R, IssueType, "issue_type"), CR_F(R, IssueID, "issue_id"),
                     CR_F(R, AccountID, "account_id"), CR_F(R, Scope, "scope"));
}
inline auto cr_describe(const TypeInfo*) {
    using namespace cr::lib::json;
    using R = TypeInfo;
    return record<R>("types.TypeInfo", CR_F(R, Identifier, "identifier"), CR_F(R, DisplayName, "display_name"),
                     CR_F(R, ValidationRegex, "validation_regex"));
}

#undef CR_F

}  // namespace cr::svc
