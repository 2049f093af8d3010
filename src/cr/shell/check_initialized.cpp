#include <cr/framework/host/plugin_context.hpp>
#include <cr/service/regions/regions.hpp>
#include <cr/shell/plugin.hpp>

namespace cr::shell {

void CheckInitialized(fw::PluginContext& context) {
    // The staging endpoints are set by hand; nothing to reconcile there.
    if (svc::IsStage(context) || !svc::VxTargetChanged(context)) {
        return;
    }
    // The stored region belonged to the previous endpoint, unless the user chose
    // the global registry, which serves every endpoint. Failures are ignored:
    // the next run tries again.
    if (!svc::UserSetInternational(context)) {
        (void)context.PluginConfig().Erase(svc::RegistryConfigRegion);
    }
    (void)svc::SetConfig(svc::RegistryConfigStoredVxEndpoint, context.APIEndpoint(), context.PluginConfig());
}

}  // namespace cr::shell
