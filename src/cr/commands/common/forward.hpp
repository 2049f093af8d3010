#pragma once
// The types of the layers below that command headers name without needing
// their definitions: the UI, the host context and the registry client.

namespace cr::fw {
class PluginContext;
namespace terminal {
class UI;
}
}  // namespace cr::fw

namespace cr::svc {
class RegistryClient;
}
