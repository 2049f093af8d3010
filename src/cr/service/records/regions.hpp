#pragma once
// One region of the regions document.
#include <cr/lib/jsonenc/record.hpp>

#include <string>
#include <vector>

namespace cr::svc {

struct RegistryQRXRegionDesc {
    std::string Name;                // "name"
    std::vector<std::string> URLS;   // "registryUrls"
    std::vector<std::string> Aliases;  // "aliases"
    std::string Domain;              // "primaryDomain"
    bool Hidden = false;             // "hidden", left out when false
};

inline auto cr_describe(const RegistryQRXRegionDesc*) {
    using namespace cr::lib::json;
    return record<RegistryQRXRegionDesc>(
        "types.RegistryQRXRegionDesc", field("Name", &RegistryQRXRegionDesc::Name, "name"),
        field("URLS", &RegistryQRXRegionDesc::URLS, "registryUrls"),
        field("Aliases", &RegistryQRXRegionDesc::Aliases, "aliases"),
        field("Domain", &RegistryQRXRegionDesc::Domain, "primaryDomain"),
        field("Hidden", &RegistryQRXRegionDesc::Hidden, "hidden", omitempty));
}

// The regions document: a JSON array of regions.
using RegistryQRXRegionsList = std::vector<RegistryQRXRegionDesc>;

}  // namespace cr::svc
