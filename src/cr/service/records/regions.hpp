#pragma once
// One region of the regions document.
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

// The regions document: a JSON array of regions.
using RegistryQRXRegionsList = std::vector<RegistryQRXRegionDesc>;

}  // namespace cr::svc
