#pragma once
// The command test harness over a fake registry client.
#include <cr/commands/common/command_harness.hpp>
#include <cr/commands/images/fake_registry_client.hpp>

namespace cr::cmd::testing {

using RegistryHarness = BasicCommandHarness<FakeRegistryClient>;

}  // namespace cr::cmd::testing
