#include <cr/commands/region/region.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <cr/commands/testing/command_harness.hpp>
#include <cr/framework/host/plugin_config.hpp>
#include <cr/service/regions/deployment_values.hpp>
#include <cr/service/regions/regions.hpp>

namespace cr::cmd {
namespace {

using testing::RegistryHarness;
using testing::parse;
using testing::FakeRegistryClient;

// Region lists come from the built-in document: the download address refuses at once.
class RegionCommands : public ::testing::Test {
protected:
    void SetUp() override { svc::SetRegionsURLForTesting("http://127.0.0.1:9/"); }
    // Settings written during a run also go to the environment; start each test clean.
    void TearDown() override {
        svc::SetRegionsURLForTesting("");
        for (auto key : {svc::RegistryConfigRegion, svc::ConfigRegistryEndpoint, svc::RegistryConfigQRXRegionsList,
                         svc::LatestRegionsCheckedFlag, svc::RegistryConfigStoredVxEndpoint}) {
            ::unsetenv(std::string(key).c_str());
        }
    }
};

// A host session whose API endpoint is a staging one.
class StagingHarness : public RegistryHarness {
public:
    StagingHarness() : RegistryHarness(true, {}, testing::k_staging_endpoint) {}
};

TEST_F(RegionCommands, RegionNamesTheTargetAndGlobal) {
    RegistryHarness h;
    FakeRegistryClient api;
    EXPECT_EQ(h.run([&] { Region(h.ui, *h.context, api).Run(parse("region", {}, {})); }), 0);
    EXPECT_EQ(h.output(),
              "You are targeting region 'us-south', the registry is 'registry.us-south.ostrelcloud.example'.\n\nOK\n");

    RegistryHarness global;
    ASSERT_TRUE(svc::SetRegionOverride(*global.context, "international"));
    EXPECT_EQ(global.run([&] { Region(global.ui, *global.context, api).Run(parse("region", {}, {})); }), 0);
    EXPECT_NE(global.output().find("targeting region 'global'"), std::string::npos) << global.output();
}

TEST_F(RegionCommands, RegionSetByNameStoresTheOverride) {
    RegistryHarness h;
    FakeRegistryClient api;
    EXPECT_EQ(h.run([&] { RegionSet(h.ui, *h.context, api).Run(parse("region-set", {}, {"UK-South"})); }), 0);
    EXPECT_EQ(h.output(),
              "The region is set to 'uk-south', the registry is 'registry.eu-gb.ostrelcloud.example'.\n\nOK\n");
    EXPECT_EQ(svc::GetRegionOverride(*h.context), "uk-south");

    RegistryHarness global;
    EXPECT_EQ(global.run([&] { RegionSet(global.ui, *global.context, api).Run(parse("region-set", {}, {"global"})); }), 0);
    EXPECT_NE(global.output().find("set to 'global'"), std::string::npos);
    EXPECT_EQ(svc::GetRegionOverride(*global.context), "international");

    RegistryHarness unknown;
    EXPECT_EQ(unknown.run([&] { RegionSet(unknown.ui, *unknown.context, api).Run(parse("region-set", {}, {"Mars"})); }), 1);
    EXPECT_NE(unknown.output().find("FAILED\nInvalid region 'mars' specified."), std::string::npos);
}

TEST_F(RegionCommands, RegionSetChooserListsSortedVisibleRegions) {
    RegistryHarness h(true, "9\n2\n");
    FakeRegistryClient api;
    EXPECT_EQ(h.run([&] { RegionSet(h.ui, *h.context, api).Run(parse("region-set", {}, {})); }), 0);
    const std::string out = h.output();
    const std::string list =
        "1. ap-south ('registry.au-syd.ostrelcloud.example')\n"
        "2. eu-central ('registry.eu-de.ostrelcloud.example')\n"
        "3. global ('registry.ostrelcloud.example')\n"
        "4. uk-south ('registry.eu-gb.ostrelcloud.example')\n"
        "5. us-south ('registry.us-south.ostrelcloud.example')\n";
    EXPECT_NE(out.find(list), std::string::npos) << out;
    EXPECT_EQ(out.find("ap-north"), std::string::npos);
    EXPECT_NE(out.find("The region is set to 'eu-central'"), std::string::npos) << out;
    EXPECT_EQ(svc::GetRegionOverride(*h.context), "eu-central");

    RegistryHarness nothing(true, "\n");
    EXPECT_EQ(nothing.run([&] { RegionSet(nothing.ui, *nothing.context, api).Run(parse("region-set", {}, {})); }), 1);
    EXPECT_NE(nothing.output().find("Invalid region '' specified."), std::string::npos) << nothing.output();
}

TEST_F(RegionCommands, StagingPinsTheRegionAndAllowsEndpointOverrides) {
    StagingHarness h;
    FakeRegistryClient api;
    EXPECT_EQ(h.run([&] { Region(h.ui, *h.context, api).Run(parse("region", {}, {})); }), 0);
    EXPECT_NE(h.output().find("targeting region 'us-south'"), std::string::npos);

    StagingHarness set;
    EXPECT_EQ(set.run([&] { RegionSet(set.ui, *set.context, api).Run(parse("region-set", {}, {"uk-south"})); }), 0);
    EXPECT_EQ(set.output(), "Setting a region is not supported in the Ostrel Staging environment.\n\nOK\n");

    StagingHarness dev;
    EXPECT_EQ(dev.run([&] { API(dev.ui, *dev.context, api).Run(parse("api", {}, {"dev"})); }), 0);
    EXPECT_EQ(dev.output(),
              "Setting the Registry API endpoint to 'https://registry.dev.ostrelcloud.example/api'...\n\nOK\n");
    EXPECT_EQ(dev.context->PluginConfig().GetWithDefault("registry-endpoint", ""),
              "https://registry.dev.ostrelcloud.example/api");
}

// Loads the plug-in settings, then puts a folder where their file is, so that
// every later save fails (also for root). Returns the file's path.
std::filesystem::path BlockSettingsSaves(RegistryHarness& h) {
    (void)h.context->PluginConfig().Get("registry-config-region");
    const std::filesystem::path file = h.dir() / "plugins" / "container-registry" / "config.json";
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    std::ofstream(file / "kept") << "x";
    return file;
}

// The folder is as it was and no half-written file is left beside it (the
// lock file of saves stays).
void ExpectSettingsUntouched(const std::filesystem::path& file) {
    EXPECT_TRUE(std::filesystem::is_directory(file));
    EXPECT_TRUE(std::filesystem::exists(file / "kept"));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        if (entry.path().filename() != ".config.json.lock") {
            names.push_back(entry.path().filename().string());
        }
    }
    EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST_F(RegionCommands, SettingsTheUserAsksForFailWhenNotSaved) {
    FakeRegistryClient api;
    // A cache that cannot be saved costs nothing but a later download.
    RegistryHarness show;
    const auto show_file = BlockSettingsSaves(show);
    EXPECT_EQ(show.run([&] { Region(show.ui, *show.context, api).Run(parse("region", {}, {})); }), 0);
    EXPECT_NE(show.output().find("targeting region 'us-south'"), std::string::npos) << show.output();
    ExpectSettingsUntouched(show_file);

    RegistryHarness set;
    const auto file = BlockSettingsSaves(set);
    EXPECT_EQ(set.run([&] { RegionSet(set.ui, *set.context, api).Run(parse("region-set", {}, {"uk-south"})); }), 1);
    EXPECT_EQ(set.output(), "FAILED\nUnable to save plugin config: read " + file.string() +
                                ": is a directory\n\n\n");
    ExpectSettingsUntouched(file);

    StagingHarness dev;
    const auto dev_file = BlockSettingsSaves(dev);
    EXPECT_EQ(dev.run([&] { API(dev.ui, *dev.context, api).Run(parse("api", {}, {"dev"})); }), 1);
    EXPECT_EQ(dev.output(), "Setting the Registry API endpoint to 'https://registry.dev.ostrelcloud.example/api'...\n"
                            "FAILED\nUnable to save plugin config: read " +
                                dev_file.string() + ": is a directory\n\n\n");
    ExpectSettingsUntouched(dev_file);
}

// An endpoint's password is never shown.
TEST_F(RegionCommands, EndpointPasswordNeverShown) {
    StagingHarness set;
    FakeRegistryClient api;
    const std::string endpoint = "https://bob:secret@elsewhere.example/api";
    EXPECT_EQ(set.run([&] { API(set.ui, *set.context, api).Run(parse("api", {}, {endpoint})); }), 0);
    EXPECT_EQ(set.output(), "Setting the Registry API endpoint to 'https://bob:xxxxx@elsewhere.example/api'...\n\nOK\n");
    EXPECT_EQ(set.context->PluginConfig().GetWithDefault("registry-endpoint", ""), endpoint);

    StagingHarness show;
    ASSERT_TRUE(show.context->PluginConfig().Set("registry-endpoint", endpoint));
    EXPECT_EQ(show.run([&] { API(show.ui, *show.context, api).Run(parse("api", {}, {})); }), 0);
    EXPECT_NE(show.output().find("https://bob:xxxxx@elsewhere.example/api"), std::string::npos) << show.output();
    EXPECT_EQ(show.output().find("secret"), std::string::npos) << show.output();
}

TEST(DevelopmentEndpointFor, FirstMatchingRowWins) {
    const std::pair<const char*, const char*> cases[] = {
        {"dev", "https://registry.dev.ostrelcloud.example/api"},
        {"devqrx", "https://dev.ocr.example/api"},
        {"https://x.prestage.ostrelcloud.example/api", "https://registry.prestage.ostrelcloud.example/api"},
        {"stgqrx", "https://stg.ocr.example/api"},
        {"stage", "https://registry.stage1.ostrelcloud.example/api"},
        {"DEV", "DEV"},
        {"https://elsewhere.example/api", "https://elsewhere.example/api"},
    };
    for (const auto& [argument, endpoint] : cases) {
        EXPECT_EQ(DevelopmentEndpointFor(argument), endpoint) << argument;
    }
}

TEST_F(RegionCommands, ApiOutsideStagingOnlyShows) {
    RegistryHarness h;
    FakeRegistryClient api;
    EXPECT_EQ(h.run([&] { API(h.ui, *h.context, api).Run(parse("api", {}, {})); }), 0);
    EXPECT_NE(h.output().find("Registry API endpoint   https://registry.us-south.ostrelcloud.example/api"),
              std::string::npos)
        << h.output();

    RegistryHarness refused;
    EXPECT_EQ(refused.run([&] { API(refused.ui, *refused.context, api).Run(parse("api", {}, {"dev"})); }), 1);
    EXPECT_NE(refused.output().find("cannot be overridden"), std::string::npos);
    EXPECT_EQ(refused.context->PluginConfig().GetWithDefault("registry-endpoint", ""), "");
}

TEST_F(RegionCommands, InfoShowsFiveRowsOrSevenWithTokens) {
    const std::vector<lib::cli::Flag> flags = {{"verbose", lib::cli::FlagKind::Switch, ""}};
    RegistryHarness h(false);
    FakeRegistryClient api;
    EXPECT_EQ(h.run([&] { Info(h.ui, *h.context, api).Run(parse("info", flags, {})); }), 0);
    EXPECT_NE(h.output().find("Ostrel Cloud account details"), std::string::npos);
    EXPECT_NE(h.output().find("Acme (acc-guid)"), std::string::npos);
    EXPECT_EQ(h.output().find("bearer token"), std::string::npos);

    RegistryHarness verbose;
    EXPECT_EQ(verbose.run([&] { Info(verbose.ui, *verbose.context, api).Run(parse("info", flags, {"--verbose"})); }), 0);
    EXPECT_NE(verbose.output().find("Current IAM bearer token"), std::string::npos);
    EXPECT_NE(verbose.output().find("Bearer token"), std::string::npos);
}

}  // namespace
}  // namespace cr::cmd
