#include <cr/framework/host/plugin_context.hpp>
#include <cr/shell/plugin.hpp>

namespace cr::shell {

void CheckInitialized(fw::PluginContext& /*context*/) {
    // Wired to the region settings once they are part of the build.
}

}  // namespace cr::shell
