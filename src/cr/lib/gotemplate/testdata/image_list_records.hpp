/*
 * Each row struct is paired with a cr_describe overload that builds a json record from member
 * pointers, giving every member a string name. The pointer parameter is unnamed and unread: its
 * type alone picks the overload, so no row instance is needed.
 */
#pragma once
// Image-list rows as the template tests and the template benchmark use them
// (testdata/gen/commands/types.go declares the same ones).
#include <cr/lib/jsonenc/record.hpp>

#include <cstdint>
#include <string>

namespace fixture {

struct SecurityStatus {
    std::string Status;
    int IssueCount = 0;
    int ExemptionCount = 0;
};
inline auto cr_describe(const SecurityStatus*) {
    using namespace cr::lib::json;
    return record<SecurityStatus>("commands.SecurityStatus", field("Status", &SecurityStatus::Status),
                                  field("IssueCount", &SecurityStatus::IssueCount),
                                  field("ExemptionCount", &SecurityStatus::ExemptionCount));
}

struct ImageListItem {
    std::string Repository, Tag, Digest;
    std::int64_t Created = 0, Size = 0;
    std::string Namespace;
    SecurityStatus Security;
};
inline auto cr_describe(const ImageListItem*) {
    using namespace cr::lib::json;
    using T = ImageListItem;
    // The published name is separate from the member name: Security goes out as "SecurityStatus".
    // Renaming a member leaves these strings as they are.
    return record<T>("commands.ImageListItem", field("Repository", &T::Repository), field("Tag", &T::Tag),
                     field("Digest", &T::Digest), field("Created", &T::Created), field("Size", &T::Size),
                     field("Namespace", &T::Namespace), field("SecurityStatus", &T::Security));
}

}  // namespace fixture
