/*
 * Keeps two JSON configuration files in memory, each as typed fields and as raw JSON, and saves
 * changes without dropping keys it does not know. The first access loads the file once under the
 * exclusive lock; later reads take the shared lock and hand out copies. A change takes the
 * in-process lock, then the file's lock, reads the file again, edits that fresh JSON along with
 * the copies in memory and replaces the file whole. The subclasses supply the tables from keys to
 * fields and the encoder for a new file, and one of them also checks and stamps a version. Load
 * and save errors go to the handler.
 */
#include <cr/framework/host/atomic_file.hpp>
#include <cr/framework/host/config_file.hpp>
#include <cr/framework/host/host_config.hpp>
#include <cr/framework/host/json_text.hpp>
#include <cr/lib/jsonenc/depth.hpp>
#include <cr/lib/text/strings.hpp>

#include <limits>

namespace cr::fw {

namespace {

using J = nlohmann::ordered_json;
using Setter = std::function<Expected<void>(const J&)>;

// One row of a decoding table. The setter refers to the field it fills, so a table must not
// outlive that object; the tables here are built and used within one decoding call.
struct Field {
    const char* name;
    Setter set;
};

// Fills `fields` from `object`: a key matches a field by exact name, else
// without regard to case; unknown keys are ignored; null leaves a field as is.
Expected<void> DecodeFields(const J& object, const std::vector<Field>& fields) {
    if (object.is_null()) {
        return {};
    }
    if (!object.is_object()) {
        return Fail("expected a JSON object");
    }
    // Keys are taken in file order and stored at once. If "Region" and "region" both occur, the
    // later one wins, and an error part-way leaves the fields before it already set.
    for (const auto& [key, value] : object.items()) {
        const Field* match = nullptr;
        for (const auto& field : fields) {
            // The exact pass covers the whole table first, so a field differing only in case
            // cannot take a key that another field matches exactly.
            if (key == field.name) {
                match = &field;
                break;
            }
        }
        if (match == nullptr) {
            for (const auto& field : fields) {
                if (lib::EqualFoldASCII(key, field.name)) {
                    match = &field;
                    break;
                }
            }
        }
        if (match == nullptr || value.is_null()) {
            continue;
        }
        // Each level of nesting adds its own key: a number as the account's GUID reads: value of
        // "Account": value of "GUID": expected a string.
        if (auto set = match->set(value); !set) {
            return Fail("value of \"" + key + "\": " + set.error().message());
        }
    }
    return {};
}

// The setter keeps a reference to `target` and writes only after the type check, so a value of the
// wrong type leaves the field as it was. Bool and Integer work the same way.
Setter Str(std::string& target) {
    return [&target](const J& value) -> Expected<void> {
        if (!value.is_string()) {
            return Fail("expected a string");
        }
        target = value.get<std::string>();
        return {};
    };
}

Setter Bool(bool& target) {
    return [&target](const J& value) -> Expected<void> {
        if (!value.is_boolean()) {
            return Fail("expected true or false");
        }
        target = value.get<bool>();
        return {};
    };
}

template <class I>
Setter Integer(I& target) {
    return [&target](const J& value) -> Expected<void> {
        // The parser stores non-negative integers as unsigned, and is_number_integer accepts those
        // too, so this test has to come first. For a 32-bit signed target 3000000000 is refused
        // here, being above 2147483647; 1.0 is a float and falls through to the last error.
        if (value.is_number_unsigned()) {
            auto v = value.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                return Fail("integer out of range");
            }
            target = static_cast<I>(v);
            return {};
        }
        if (value.is_number_integer()) {
            auto v = value.get<std::int64_t>();
            // Only signed types compare with both limits: the maximum of std::uint64_t cast to
            // std::int64_t would be -1 and refuse every non-negative value.
            if constexpr (std::is_unsigned_v<I>) {
                if (v < 0) {
                    return Fail("expected an unsigned integer");
                }
            } else {
                if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
                    v > static_cast<std::int64_t>(std::numeric_limits<I>::max())) {
                    return Fail("integer out of range");
                }
            }
            target = static_cast<I>(v);
            return {};
        }
        return Fail("expected an integer");
    };
}

// The nested table moves into the setter, and the nested object follows the same rules as the top
// level. It is merged: keys it lacks leave their fields alone.
Setter Object(std::vector<Field> fields) {
    return [fields = std::move(fields)](const J& value) { return DecodeFields(value, fields); };
}

Setter Repos(std::optional<std::vector<PluginRepo>>& target) {
    return [&target](const J& value) -> Expected<void> {
        if (!value.is_array()) {
            return Fail("expected a list");
        }
        // Built aside and put in place only once every element has decoded, so a bad element
        // leaves the old list whole. Unlike a nested object, a list replaces what was there. A
        // null element passes DecodeFields and adds a repo with nothing set.
        std::vector<PluginRepo> repos;
        for (const auto& element : value) {
            PluginRepo repo;
            auto decoded = DecodeFields(element, {{"Name", Str(repo.Name)}, {"URL", Str(repo.URL)}});
            if (!decoded) {
                return decoded;
            }
            repos.push_back(std::move(repo));
        }
        target = std::move(repos);
        return {};
    };
}

J EncodeRepos(const std::optional<std::vector<PluginRepo>>& repos) {
    // An unset list becomes null and an empty one []. Reading keeps the difference, since
    // DecodeFields skips null but stores an empty list.
    if (!repos) {
        return nullptr;
    }
    J list = J::array();
    for (const auto& repo : *repos) {
        J entry = J::object();
        entry["Name"] = repo.Name;
        entry["URL"] = repo.URL;
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace

HostConfigData DefaultHostConfig() { return HostConfigData{}; }

CFConfigData DefaultCFConfig() {
    CFConfigData data;
    // Must agree with the version that AfterDecode accepts and that BeforeSave and EncodeTyped
    // write.
    data.ConfigVersion = 3;
    data.UAAOAuthClient = "vx";
    data.PluginRepos = std::vector<PluginRepo>{{"CF-Community", "https://plugins.cloudfoundry.org"}};
    return data;
}

// ---------------------------------------------------------------------------

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) {
        return nullptr;
    }
    // An exact name wins over one that differs only in case; among several of those, the first in
    // the sorted key order of nlohmann::json is taken. The pointer leads into `object` and must
    // not be kept across changes to it.
    if (auto exact = object.find(name); exact != object.end()) {
        return &*exact;
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (lib::EqualFoldASCII(it.key(), name)) {
            return &*it;
        }
    }
    return nullptr;
}

void SetMember(nlohmann::json& object, std::string_view name, nlohmann::json value) {
    // Keeps the spelling already in the file: with "iamtoken" present, setting "IAMToken" changes
    // that entry and adds no second one.
    if (object.find(name) == object.end()) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (lib::EqualFoldASCII(it.key(), name)) {
                it.value() = std::move(value);
                return;
            }
        }
    }
    // Reached for an exact match or a new key. A null `object` has nothing to search and becomes
    // an object here.
    object[std::string(name)] = std::move(value);
}

namespace {

// A missing member and one that is not a string both read as empty, so Compare treats a token of
// the wrong type as no token.
std::string StringMember(const nlohmann::json& object, std::string_view name) {
    const nlohmann::json* member = FindMember(object, name);
    return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

JsonConfigObject::JsonConfigObject(std::string path, ConfigErrorHandler handler)
    : m_path(std::move(path)), m_handler(std::move(handler)) {}

nlohmann::json JsonConfigObject::Raw() {
    nlohmann::json copy;
    WithRead([&] { copy = m_raw; });
    return copy;
}

// Callers hold m_lock exclusively, because Load writes the data. call_once also means that a
// failed load is neither retried nor reported again; m_load_failed stays set and makes each later
// save fail. The handler runs with the lock held, so it must not call back into this object.
void JsonConfigObject::EnsureLoaded() {
    std::call_once(m_once, [this] {
        if (auto loaded = Load(); !loaded) {
            m_load_failed = true;
            if (m_handler) {
                m_handler(loaded.error().message());
            }
        }
    });
}

Expected<void> JsonConfigObject::Load() {
    auto read = ReadConfigFile(m_path);  // read errors are reported, never repaired
    if (!read) {
        return Unexpected<Error>(std::move(read).error());
    }
    std::string content = std::move(*read);
    // The usual case needs no file lock: writers replace the file whole, so what was read is
    // complete. Empty content or leftovers lead to the locked path below.
    if (!content.empty() && !HasStaleTemporaries(m_path)) {
        return Decode(content);
    }
    // Creating the file, or clearing what a process killed while saving left:
    // both under the file's lock, so that no other writer is half-way.
    auto lock = FileLock::Acquire(m_path);
    if (!lock) {
        if (!content.empty()) {
            return Decode(content);  // the leftovers can wait for the next run
        }
        return Unexpected<Error>(std::move(lock).error());
    }
    // Safe to clear only now that the lock is held, as a matching name could otherwise belong to a
    // writer about to rename it.
    RemoveStaleTemporaries(m_path);
    if (!content.empty()) {
        return Decode(content);
    }
    read = ReadConfigFile(m_path);  // another process may have created it meanwhile
    if (!read) {
        return Unexpected<Error>(std::move(read).error());
    }
    if (!read->empty()) {
        return Decode(*read);
    }
    // The file is still empty or missing under the lock, so the typed fields, not yet touched by
    // any decoding, become its content.
    std::string text = IndentedJson(EncodeTyped());
    // The raw view of a new file is what was written, so a later save keeps every key.
    m_raw = nlohmann::json::parse(text);
    // If this fails, EnsureLoaded marks the load as failed and later saves are refused, though the
    // values stay readable in memory.
    return AtomicFile(m_path).Write(text);
}

Expected<nlohmann::json> JsonConfigObject::ParseRaw(const std::string& content) const {
    // Checked on the text, before a tree is built from it. Load and save both parse through here,
    // so they refuse the same files.
    if (lib::json::NestsDeeperThan(content)) {
        return Fail("cannot decode " + m_path + ": exceeded max depth");
    }
    nlohmann::json raw;
    try {
        raw = nlohmann::json::parse(content);
    } catch (const nlohmann::json::exception& e) {
        return Fail("cannot decode " + m_path + ": " + CleanJsonError(e.what()));
    }
    // Valid JSON such as [] is refused too, because members are looked up and set by name.
    if (!raw.is_object()) {
        return Fail("cannot decode " + m_path + ": expected a JSON object");
    }
    return raw;
}

Expected<void> JsonConfigObject::Decode(const std::string& content) {
    auto raw = ParseRaw(content);
    if (!raw) {
        return Unexpected<Error>(std::move(raw).error());
    }
    // Parsed a second time because ordered_json keeps the keys in file order while nlohmann::json
    // sorts them. DecodeFields relies on that order when a key occurs in two spellings.
    J typed_source;
    try {
        typed_source = J::parse(content);
    } catch (const nlohmann::json::exception& e) {
        return Fail("cannot decode " + m_path + ": " + CleanJsonError(e.what()));
    }
    if (auto decoded = DecodeTyped(typed_source); !decoded) {
        return Fail("cannot decode " + m_path + ": " + decoded.error().message());
    }
    // Set only after the typed decoding succeeded, and before AfterDecode, which may clear it
    // again.
    m_raw = std::move(*raw);
    AfterDecode();
    return {};
}

void JsonConfigObject::WithRead(const std::function<void()>& read) {
    // This acquire pairs with the release store below: a thread that sees true also sees the
    // loaded data and skips the exclusive lock. If two threads both see false, the second waits
    // and then finds the load done.
    if (!m_loaded.load(std::memory_order_acquire)) {
        // Loading runs once, under the exclusive lock of the first access.
        std::unique_lock<std::shared_mutex> lock(m_lock);
        EnsureLoaded();
        m_loaded.store(true, std::memory_order_release);
    }
    // The exclusive lock ended with its block, since one thread must not hold a shared_mutex both
    // ways. For the same reason `read` must not call WithRead or UpdateFile. It runs after a
    // failed load as well.
    std::shared_lock<std::shared_mutex> lock(m_lock);
    read();
}

// Returns false if the file could not be read or saved, but true also when `change` declines to
// save; a caller that needs to tell these apart carries a result out of its callback. `change`
// runs with m_lock held exclusively, so it works on m_data and RawLocked() directly and must not
// call Data() or Raw().
bool JsonConfigObject::UpdateFile(const std::function<bool(nlohmann::json& current)>& change) {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    EnsureLoaded();
    m_loaded.store(true, std::memory_order_release);
    auto report = [this](const std::string& error) {
        if (m_handler) {
            m_handler(error);
        }
        return false;
    };
    if (m_load_failed) {
        // The file on disk is not ours to replace.
        return report("cannot save " + m_path + ": the file could not be read");
    }
    auto file_lock = FileLock::Acquire(m_path);
    if (!file_lock) {
        return report(file_lock.error().message());
    }
    RemoveStaleTemporaries(m_path);
    // Read again because another process may have saved since the load. If it changed "Region"
    // meanwhile and this call sets a token, the saved file holds both changes; the copy in memory
    // keeps its old region.
    auto read = ReadConfigFile(m_path);
    if (!read) {
        return report(read.error().message());
    }
    // Stays {} for a missing or empty file, so the save then holds only the keys that `change` and
    // BeforeSave put in.
    nlohmann::json current = nlohmann::json::object();
    if (!read->empty()) {
        auto parsed = ParseRaw(*read);
        if (!parsed) {
            // Whoever wrote it last, it is not ours to replace.
            return report(parsed.error().message());
        }
        current = std::move(*parsed);
    }
    // Nothing to save counts as success. The file lock is released on return, as on every path
    // from here.
    if (!change(current)) {
        return true;
    }
    // Runs after `change`, so that what it stamps is in the text written next.
    BeforeSave(current);
    if (auto written = AtomicFile(m_path).Write(IndentedJson(current)); !written) {
        return report(written.error().message());
    }
    return true;
}

// ---------------------------------------------------------------------------

HostConfig::HostConfig(std::string path, ConfigErrorHandler handler)
    : JsonConfigObject(std::move(path), std::move(handler)) {}

HostConfigData HostConfig::Data() {
    HostConfigData copy;
    WithRead([&] { copy = m_data; });
    return copy;
}

// The token goes to the typed field, the raw copy and the fresh file content. All three are set
// inside the callback, so memory is unchanged if the file cannot be locked or read. If only the
// final write fails, memory already holds the new token.
void HostConfig::SetIAMToken(const std::string& token) {
    UpdateFile([&](nlohmann::json& current) {
        m_data.IAMToken = token;
        SetMember(RawLocked(), "IAMToken", token);
        SetMember(current, "IAMToken", token);
        return true;
    });
}

// Saves on its own, apart from SetIAMToken; StoreRefreshedTokens stores both tokens in one save.
void HostConfig::SetIAMRefreshToken(const std::string& token) {
    UpdateFile([&](nlohmann::json& current) {
        m_data.IAMRefreshToken = token;
        SetMember(RawLocked(), "IAMRefreshToken", token);
        SetMember(current, "IAMRefreshToken", token);
        return true;
    });
}

// Judges by the refresh token whether the file still holds the session in memory. It reads and may
// change m_data and the raw copy, so it is called only from within an UpdateFile callback.
StoredSession HostConfig::Compare(const nlohmann::json& current) {
    const std::string stored_refresh = StringMember(current, "IAMRefreshToken");
    // Equal refresh tokens count as the same session even if the access tokens differ, and so do
    // two empty ones.
    if (stored_refresh == m_data.IAMRefreshToken) {
        return StoredSession::Current;
    }
    const std::string stored_token = StringMember(current, "IAMToken");
    const nlohmann::json* account = FindMember(current, "Account");
    const std::string stored_account = account != nullptr ? StringMember(*account, "GUID") : std::string();
    // Say memory holds refresh token R1 of account A. R2 with an access token and account A on
    // disk is a newer session, adopted below; no refresh token, no access token or account B means
    // it ended, and memory keeps R1.
    if (stored_refresh.empty() || stored_token.empty() || stored_account != m_data.Account.GUID) {
        return StoredSession::Ended;
    }
    m_data.IAMToken = stored_token;
    m_data.IAMRefreshToken = stored_refresh;
    SetMember(RawLocked(), "IAMToken", stored_token);
    SetMember(RawLocked(), "IAMRefreshToken", stored_refresh);
    return StoredSession::Newer;
}

StoredSession HostConfig::CheckSession() {
    // Stays as it is when UpdateFile fails before reaching the callback.
    StoredSession state = StoredSession::Unusable;
    const bool read = UpdateFile([&](nlohmann::json& current) {
        state = Compare(current);
        // Declines the save: the file is only read, though Compare may have taken newer tokens
        // into memory.
        return false;
    });
    return read ? state : StoredSession::Unusable;
}

StoredSession HostConfig::StoreRefreshedTokens(const std::string& token, const std::string& refresh_token) {
    StoredSession state = StoredSession::Unusable;
    // Comparison and write happen under one hold of the file lock. If two processes both refresh
    // from R1, the second finds the first one's token on disk and does not overwrite it; it gets
    // Newer, or Ended if the account or tokens do not fit.
    const bool written = UpdateFile([&](nlohmann::json& current) {
        state = Compare(current);
        if (state != StoredSession::Current) {
            return false;
        }
        m_data.IAMToken = token;
        m_data.IAMRefreshToken = refresh_token;
        // The raw copy and the file content get the same pair, in step with the typed fields.
        for (nlohmann::json* map : {&RawLocked(), &current}) {
            SetMember(*map, "IAMToken", token);
            SetMember(*map, "IAMRefreshToken", refresh_token);
        }
        return true;
    });
    // Current therefore means that the new tokens were saved. A failed write gives Unusable,
    // although memory has taken them by then.
    return written ? state : StoredSession::Unusable;
}

Expected<void> HostConfig::DecodeTyped(const nlohmann::ordered_json& object) {
    HostConfigData& d = m_data;
    // Built on each call because the setters refer to this object's fields. The key names must
    // agree with EncodeTyped, or a value written to a new file would not be read back.
    std::vector<Field> fields = {
        {"APIEndpoint", Str(d.APIEndpoint)},
        {"ConsoleEndpoint", Str(d.ConsoleEndpoint)},
        {"Region", Str(d.Region)},
        {"RegionID", Str(d.RegionID)},
        {"RegionType", Str(d.RegionType)},
        {"IAMEndpoint", Str(d.IAMEndpoint)},
        {"IAMToken", Str(d.IAMToken)},
        {"IAMRefreshToken", Str(d.IAMRefreshToken)},
        {"Account", Object({{"GUID", Str(d.Account.GUID)},
                            {"Name", Str(d.Account.Name)},
                            {"Owner", Str(d.Account.Owner)}})},
        {"ResourceGroup", Object({{"GUID", Str(d.ResourceGroup.GUID)},
                                  {"Name", Str(d.ResourceGroup.Name)},
                                  {"State", Str(d.ResourceGroup.State)},
                                  {"Default", Bool(d.ResourceGroup.Default)},
                                  {"QuotaID", Str(d.ResourceGroup.QuotaID)}})},
        {"PluginRepos", Repos(d.PluginRepos)},
        {"SSLDisabled", Bool(d.SSLDisabled)},
        {"Locale", Str(d.Locale)},
        {"Trace", Str(d.Trace)},
        {"ColorEnabled", Str(d.ColorEnabled)},
        {"HTTPTimeout", Integer(d.HTTPTimeout)},
        {"CLIInfoEndpoint", Str(d.CLIInfoEndpoint)},
        {"CheckCLIVersionDisabled", Bool(d.CheckCLIVersionDisabled)},
        {"UsageStatsDisabled", Bool(d.UsageStatsDisabled)},
        {"SDKVersion", Str(d.SDKVersion)},
    };
    return DecodeFields(object, fields);
}

// Load uses this for a new file, while UpdateFile saves the raw JSON. A key added only here
// therefore does not appear in existing files. ordered_json keeps the keys in the order they are
// set.
nlohmann::ordered_json HostConfig::EncodeTyped() const {
    const HostConfigData& d = m_data;
    J o = J::object();
    o["APIEndpoint"] = d.APIEndpoint;
    o["ConsoleEndpoint"] = d.ConsoleEndpoint;
    o["Region"] = d.Region;
    o["RegionID"] = d.RegionID;
    o["RegionType"] = d.RegionType;
    o["IAMEndpoint"] = d.IAMEndpoint;
    o["IAMToken"] = d.IAMToken;
    o["IAMRefreshToken"] = d.IAMRefreshToken;
    J account = J::object();
    account["GUID"] = d.Account.GUID;
    account["Name"] = d.Account.Name;
    account["Owner"] = d.Account.Owner;
    o["Account"] = account;
    J group = J::object();
    group["GUID"] = d.ResourceGroup.GUID;
    group["Name"] = d.ResourceGroup.Name;
    group["State"] = d.ResourceGroup.State;
    group["Default"] = d.ResourceGroup.Default;
    group["QuotaID"] = d.ResourceGroup.QuotaID;
    o["ResourceGroup"] = group;
    o["PluginRepos"] = EncodeRepos(d.PluginRepos);
    o["SSLDisabled"] = d.SSLDisabled;
    o["Locale"] = d.Locale;
    o["Trace"] = d.Trace;
    o["ColorEnabled"] = d.ColorEnabled;
    o["HTTPTimeout"] = d.HTTPTimeout;
    o["CLIInfoEndpoint"] = d.CLIInfoEndpoint;
    o["CheckCLIVersionDisabled"] = d.CheckCLIVersionDisabled;
    o["UsageStatsDisabled"] = d.UsageStatsDisabled;
    o["SDKVersion"] = d.SDKVersion;
    return o;
}

// ---------------------------------------------------------------------------

CFConfig::CFConfig(std::string path, ConfigErrorHandler handler)
    : JsonConfigObject(std::move(path), std::move(handler)) {}

CFConfigData CFConfig::Data() {
    CFConfigData copy;
    WithRead([&] { copy = m_data; });
    return copy;
}

// This and the three getters below each copy the whole data and pick one part. Two calls are two
// snapshots; take one Data() for values that belong together.
std::string CFConfig::UAAToken() { return Data().AccessToken; }
OrganizationFields CFConfig::CurrentOrganization() { return Data().OrganizationFields; }
SpaceFields CFConfig::CurrentSpace() { return Data().SpaceFields; }
std::string CFConfig::Target() { return Data().Target; }

Expected<void> CFConfig::DecodeTyped(const nlohmann::ordered_json& object) {
    CFConfigData& d = m_data;
    // The quota keys are spelled unlike their fields: "total_routes" fills RoutesLimit. Matching
    // ignores case but not underscores, so they must stay exactly as EncodeTyped writes them.
    QuotaDefinition& q = d.OrganizationFields.QuotaDefinition;
    std::vector<Field> fields = {
        {"ConfigVersion", Integer(d.ConfigVersion)},
        {"Target", Str(d.Target)},
        {"APIVersion", Str(d.APIVersion)},
        {"AuthorizationEndpoint", Str(d.AuthorizationEndpoint)},
        {"LoggregatorEndpoint", Str(d.LoggregatorEndpoint)},
        {"DopplerEndpoint", Str(d.DopplerEndpoint)},
        {"UaaEndpoint", Str(d.UaaEndpoint)},
        {"RoutingAPIEndpoint", Str(d.RoutingAPIEndpoint)},
        {"AccessToken", Str(d.AccessToken)},
        {"RefreshToken", Str(d.RefreshToken)},
        {"UAAOAuthClient", Str(d.UAAOAuthClient)},
        {"UAAOAuthClientSecret", Str(d.UAAOAuthClientSecret)},
        {"SSHOAuthClient", Str(d.SSHOAuthClient)},
        {"OrganizationFields", Object({{"GUID", Str(d.OrganizationFields.GUID)},
                                       {"Name", Str(d.OrganizationFields.Name)},
                                       {"QuotaDefinition", Object({
                                                               {"guid", Str(q.GUID)},
                                                               {"name", Str(q.Name)},
                                                               {"memory_limit", Integer(q.MemoryLimit)},
                                                               {"instance_memory_limit", Integer(q.InstanceMemoryLimit)},
                                                               {"total_routes", Integer(q.RoutesLimit)},
                                                               {"total_services", Integer(q.ServicesLimit)},
                                                               {"non_basic_services_allowed", Bool(q.NonBasicServicesAllowed)},
                                                               {"app_instance_limit", Integer(q.AppInstanceLimit)},
                                                           })}})},
        {"SpaceFields", Object({{"GUID", Str(d.SpaceFields.GUID)},
                                {"Name", Str(d.SpaceFields.Name)},
                                {"AllowSSH", Bool(d.SpaceFields.AllowSSH)}})},
        {"SSLDisabled", Bool(d.SSLDisabled)},
        {"AsyncTimeout", Integer(d.AsyncTimeout)},
        {"Trace", Str(d.Trace)},
        {"ColorEnabled", Str(d.ColorEnabled)},
        {"Locale", Str(d.Locale)},
        {"PluginRepos", Repos(d.PluginRepos)},
        {"MinCLIVersion", Str(d.MinCLIVersion)},
        {"MinRecommendedCLIVersion", Str(d.MinRecommendedCLIVersion)},
    };
    return DecodeFields(object, fields);
}

void CFConfig::AfterDecode() {
    // With version 2 in the file, for example, everything just decoded is dropped from the typed
    // fields and the raw copy alike. Only memory is cleared; nothing is written here.
    if (m_data.ConfigVersion != 3) {
        m_data = CFConfigData{};
        // Set explicitly, so discarded data reads as version 0 whatever default CFConfigData has,
        // until BeforeSave sets 3.
        m_data.ConfigVersion = 0;
        RawLocked() = nlohmann::json::object();
    }
}

// UpdateFile calls this with m_lock held. Memory, raw copy and file content get the version
// together, so the next load passes the check in AfterDecode.
void CFConfig::BeforeSave(nlohmann::json& current) {
    m_data.ConfigVersion = 3;
    RawLocked()["ConfigVersion"] = 3;
    current["ConfigVersion"] = 3;
}

nlohmann::ordered_json CFConfig::EncodeTyped() const {
    const CFConfigData& d = m_data;
    const QuotaDefinition& q = d.OrganizationFields.QuotaDefinition;
    J o = J::object();
    // A constant and not d.ConfigVersion, so a new file is accepted by AfterDecode whatever the
    // field holds.
    o["ConfigVersion"] = 3;
    o["Target"] = d.Target;
    o["APIVersion"] = d.APIVersion;
    o["AuthorizationEndpoint"] = d.AuthorizationEndpoint;
    o["LoggregatorEndpoint"] = d.LoggregatorEndpoint;
    o["DopplerEndpoint"] = d.DopplerEndpoint;
    o["UaaEndpoint"] = d.UaaEndpoint;
    o["RoutingAPIEndpoint"] = d.RoutingAPIEndpoint;
    o["AccessToken"] = d.AccessToken;
    o["RefreshToken"] = d.RefreshToken;
    o["UAAOAuthClient"] = d.UAAOAuthClient;
    o["UAAOAuthClientSecret"] = d.UAAOAuthClientSecret;
    o["SSHOAuthClient"] = d.SSHOAuthClient;
    J quota = J::object();
    // An empty quota GUID leaves the key out, while the other empty values are written. On
    // reading, a missing key leaves the field as it is.
    if (!q.GUID.empty()) {
        quota["guid"] = q.GUID;
    }
    quota["name"] = q.Name;
    quota["memory_limit"] = q.MemoryLimit;
    quota["instance_memory_limit"] = q.InstanceMemoryLimit;
    quota["total_routes"] = q.RoutesLimit;
    quota["total_services"] = q.ServicesLimit;
    quota["non_basic_services_allowed"] = q.NonBasicServicesAllowed;
    quota["app_instance_limit"] = q.AppInstanceLimit;
    J org = J::object();
    org["GUID"] = d.OrganizationFields.GUID;
    org["Name"] = d.OrganizationFields.Name;
    org["QuotaDefinition"] = quota;
    o["OrganizationFields"] = org;
    J space = J::object();
    space["GUID"] = d.SpaceFields.GUID;
    space["Name"] = d.SpaceFields.Name;
    space["AllowSSH"] = d.SpaceFields.AllowSSH;
    o["SpaceFields"] = space;
    o["SSLDisabled"] = d.SSLDisabled;
    o["AsyncTimeout"] = d.AsyncTimeout;
    o["Trace"] = d.Trace;
    o["ColorEnabled"] = d.ColorEnabled;
    o["Locale"] = d.Locale;
    o["PluginRepos"] = EncodeRepos(d.PluginRepos);
    o["MinCLIVersion"] = d.MinCLIVersion;
    o["MinRecommendedCLIVersion"] = d.MinRecommendedCLIVersion;
    return o;
}

}  // namespace cr::fw
