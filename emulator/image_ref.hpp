// Image references as the services accept them in paths and parameters.
#pragma once

#include <string>

namespace cr::emu {

struct ImageRef {
    std::string ns;
    std::string repo;
    std::string tag;
    std::string digest;
};

// Parses [host/]namespace/repository[:tag][@digest] (or a public repository alone).
// Without a tag or digest, the tag is "latest".
bool parse_ref(const std::string& text, ImageRef& out);

}  // namespace cr::emu
