/*
 * Prepares a command-line home folder that points at the sandbox. It resolves the account in the
 * service, has tokens issued for it, and builds three JSON documents in memory: the main settings,
 * the .cf settings and the plug-in settings. Nothing touches the disk until all three are ready.
 * They are then created one after another under .velmora, and the first failure stops the rest and
 * is reported through error.
 */
#include "home.hpp"

#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "private_files.hpp"

namespace cr::emu {
namespace {

// Creates `folder`/`name` (the folders as needed): never replaces anything, never
// follows a link.
bool write_file(const std::filesystem::path& folder, const char* name, const std::string& text,
                std::string& error) {
    // The file is created relative to this descriptor, which is closed whether or not the creation
    // succeeds.
    int dir = open_folder(folder.string(), true, error);
    if (dir < 0) return false;
    bool exists = false;
    bool ok = create_private_file(dir, name, text, (folder / name).string(), error, &exists);
    ::close(dir);
    // Extends the message already in error, so it has to follow the create call.
    if (exists) error += "; choose an empty folder";
    return ok;
}

}  // namespace

bool write_home(Service& service, const std::string& dir, const std::string& account,
                const std::string& base_url, std::string& error) {
    namespace fs = std::filesystem;
    fs::path root = fs::path(dir) / ".velmora";
    std::string id;
    std::string name;
    if (!service.find_account(account, id, name)) {
        error = "the fixture has no account '" + account + "'";
        return false;
    }
    Json tokens;
    // Needs the id found above, since account is whatever text the caller gave. It fails when no
    // user has the account.
    if (!service.issue_tokens(id, 3600, tokens)) {
        error = "no user of the fixture has the account '" + id + "'";
        return false;
    }
    Json host;
    // The API and IAM endpoints are the same address, so one server answers both.
    host["APIEndpoint"] = base_url;
    host["ConsoleEndpoint"] = "";
    host["Region"] = "us-south";
    host["RegionID"] = "sandbox:us-south";
    host["RegionType"] = "public";
    host["IAMEndpoint"] = base_url;
    // The access token is stored with its "Bearer " prefix, the refresh token without one.
    host["IAMToken"] = "Bearer " + tokens["access_token"].get<std::string>();
    host["IAMRefreshToken"] = tokens["refresh_token"];
    host["Account"] = {{"GUID", id}, {"Name", name}, {"Owner", ""}};
    host["ResourceGroup"] = {{"GUID", ""}, {"Name", ""}, {"State", ""}, {"Default", false}, {"QuotaID", ""}};
    host["PluginRepos"] = nullptr;
    host["SSLDisabled"] = false;
    host["Locale"] = "";
    host["Trace"] = "";
    host["ColorEnabled"] = "";
    host["HTTPTimeout"] = 0;
    host["CLIInfoEndpoint"] = "";
    host["CheckCLIVersionDisabled"] = true;
    host["UsageStatsDisabled"] = true;
    host["SDKVersion"] = "1.2.0";
    Json cf = {{"ConfigVersion", 3},
               {"Target", ""},
               {"AccessToken", ""},
               {"OrganizationFields", {{"GUID", ""}, {"Name", ""}}},
               {"SpaceFields", {{"GUID", ""}, {"Name", ""}, {"AllowSSH", false}}}};
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[40];
    // The trailing Z states UTC, which holds because the time was split with gmtime_r and not as
    // local time.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // Plug-in settings are written with sorted keys.
    nlohmann::json settings = nlohmann::json::object();
    settings["latest-regions-checked"] = stamp;
    settings["registry-config-qrx-regions-list"] = service.regions_document();
    settings["registry-config-vx-api"] = base_url;
    // && stops at the first failure. Files created before it stay in place, so a second attempt in
    // the same folder is refused at the first file.
    return write_file(root, "config.json", host.dump(2) + "\n", error) &&
           write_file(root / ".cf", "config.json", cf.dump(2) + "\n", error) &&
           write_file(root / "plugins" / "container-registry", "config.json", settings.dump(2) + "\n", error);
}

}  // namespace cr::emu
