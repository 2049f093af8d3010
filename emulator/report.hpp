// The vulnerability report of an image as the scanning service returns it, with the
// account's exemptions applied; the registry's image list shows its counts.
#pragma once

#include <string>

#include "state.hpp"

namespace cr::emu {

struct Counts {
    int active_vulns = 0;
    int exempt_vulns = 0;
    int active_config = 0;
    int exempt_config = 0;
};

// The report of `im` seen through the exemptions of `acc` (may be null) for `tag` (empty:
// any tag of the image); counts go to `c`. With `counts_only`, notices are counted but
// not written out.
Json render_report(const Account* acc, const Image& im, const std::string& tag, Counts& c,
                   bool counts_only = false);

}  // namespace cr::emu
