/*
 * Tests the regions cache, the region lookup and the endpoint getters against temporary settings.
 * Tests that watch downloads build a RegionsServer first, which points the download URL at a
 * loopback server and counts the requests it gets. Each case then starts from a TempContext with
 * chosen host values and settings, calls one of the service functions, and reads the outcome from
 * the returned value, the stored settings or the hit count. The clock, the URL and the plain-http
 * switch live outside the context, so whoever changes them must put them back before the next
 * test.
 */
#include <cr/service/regions/regions.hpp>

#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/rest/plain_http_testing.hpp>
#include <cr/lib/jsonenc/record.hpp>
#include <cr/service/regions/deployment_values.hpp>
#include <cr/service/testing/temp_context.hpp>

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace cr::svc {
namespace {

using testing::TempContext;

// 50 hours before the clock set in FailedDownloadKeepsTheCachedList, so the cache counts as stale
// there.
const nlohmann::json k_cached_at = "2026-12-14T10:00:00Z";

// The setting holds the list as one JSON string, not as a nested array, so the expected value is
// the marshalled text.
nlohmann::json builtin_text() { return lib::json::Marshal(BuiltinRegionList()); }

// The handler captures `this`, so the object must stay where it was built until the destructor has
// joined the thread.
class RegionsServer {
public:
    RegionsServer() {
        // One request per connection, so no idle keep-alive connection delays stop() and join().
        m_server.set_keep_alive_max_count(1);
        // Runs on a server thread and reads `status` and `body` at request time, so a test can
        // change them between downloads. The fields have no lock: touch them only while no request
        // is in progress.
        m_server.Get("/static/qrxregions/", [this](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.status = status;
            res.set_content(body, "application/json");
        });
        // Binding before the thread starts makes the port known here, in time for the URL below.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Waits for the accept loop, so that even a very short test calls stop() on a running
        // server.
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        SetRegionsURLForTesting("http://127.0.0.1:" + std::to_string(m_port) + "/static/qrxregions/");
        fw::AllowPlainHttpLoopbackForTesting(true);
    }
    ~RegionsServer() {
        fw::AllowPlainHttpLoopbackForTesting(false);
        SetRegionsURLForTesting("");
        // The constructor sets no clock, but tests install lambdas that refer to their own locals;
        // these must not outlive the test.
        SetRegionsClockForTesting(nullptr);
        m_server.stop();
        // Must follow stop(), which ends the listening loop; destroying a thread that is still
        // joinable would terminate the process.
        m_thread.join();
    }
    int hits = 0;
    int status = 200;
    // `extra` is no field of the record, so it shows whether the document is stored as received or
    // written anew from the decoded records.
    std::string body =
        R"([{"name":"zz-new","registryUrls":["zz.ocr.example"],"aliases":["zz"],"primaryDomain":"ocr.example","extra":1}])";

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

TEST(Regions, CacheAgeThreshold) {
    RegionsServer server;
    // `age` is the clock's distance in seconds from 10:00 UTC on 14 December. The limit is
    // exclusive: 86400 is still fresh, 86401 is not. The stamp with +01:00 names the same instant
    // as 10:00Z, so it is fresh at 86400 too, while an unreadable stamp refreshes even at age 0.
    struct Case {
        const char* stamp;
        int age;
        bool refresh;
    } cases[] = {
        {"2026-12-14T10:00:00Z", 86400, false},
        {"2026-12-14T10:00:00Z", 86401, true},
        {"2026-12-14T11:00:00+01:00", 86400, false},
        {"2026-12-14T10:00:00Z", -50, false},  // a timestamp in the future counts as fresh
        {"yesterday", 0, true},
    };
    for (const auto& c : cases) {
        // The empty cached list differs from both the served and the built-in one, so an untouched
        // cache can be recognised.
        TempContext t({}, {{"latest-regions-checked", c.stamp}, {"registry-config-qrx-regions-list", "[]"}});
        std::tm tm{};
        tm.tm_year = 2026 - 1900;
        // Months count from 0, so 11 is December.
        tm.tm_mon = 11;
        tm.tm_mday = 14;
        tm.tm_hour = 10;
        // timegm reads the fields as UTC; mktime would shift the base by the machine's time zone.
        auto base = std::chrono::system_clock::from_time_t(::timegm(&tm));
        SetRegionsClockForTesting([&] { return base + std::chrono::seconds(c.age); });
        // The server is shared by all rows, so only the difference in hits belongs to this one.
        int before = server.hits;
        RefreshRegions(*t.context);
        EXPECT_EQ(server.hits - before, c.refresh ? 1 : 0) << c.stamp << " " << c.age;
        auto stored = t.context->PluginConfig().Get("registry-config-qrx-regions-list");
        if (c.refresh) {
            EXPECT_EQ(*stored, R"([{"name":"zz-new","registryUrls":["zz.ocr.example"],"aliases":["zz"],"primaryDomain":"ocr.example"}])");
        } else {
            EXPECT_EQ(*stored, "[]");
        }
    }
}

TEST(Regions, FailedDownloadStoresBuiltinList) {
    RegionsServer server;
    // Two ways to fail: an error status here, and below a 200 whose body is no list, either not
    // JSON at all or a valid `null`.
    for (int status : {500, 404}) {
        server.status = status;
        TempContext t;
        EnsureRegions(*t.context);
        EXPECT_EQ(t.context->PluginConfig().Get("registry-config-qrx-regions-list"), builtin_text());
        // The check time is stored after a failed download as well.
        EXPECT_TRUE(t.context->PluginConfig().Get("latest-regions-checked").has_value());
    }
    server.status = 200;
    for (const char* body : {"<html>", "null"}) {
        server.body = body;
        TempContext t;
        EnsureRegions(*t.context);
        EXPECT_EQ(t.context->PluginConfig().Get("registry-config-qrx-regions-list"), builtin_text()) << body;
    }
}

// A failed download of a stale cache keeps the good list cached before (not
// the built-in one) and counts as today's check; an unusable cache is replaced.
TEST(Regions, FailedDownloadKeepsTheCachedList) {
    RegionsServer server;
    server.status = 503;
    // The host appears in neither the served document nor the test's other data, so finding it
    // afterwards means this very list survived.
    const std::string good = R"([{"name":"us-south","registryUrls":["cached.example"],"aliases":[]}])";
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 16;
    tm.tm_hour = 12;
    const auto today = std::chrono::system_clock::from_time_t(::timegm(&tm));
    SetRegionsClockForTesting([&] { return today; });
    for (const auto& [cached, kept] : {std::pair{good, true}, std::pair{std::string("{broken"), false}}) {
        TempContext t({}, {{"latest-regions-checked", k_cached_at}, {"registry-config-qrx-regions-list", cached}});
        const int before = server.hits;
        RefreshRegions(*t.context);
        EXPECT_EQ(server.hits - before, 1);
        EXPECT_EQ(t.context->PluginConfig().Get("registry-config-qrx-regions-list"),
                  kept ? nlohmann::json(good) : builtin_text());
        // Only the date is compared, which leaves the time and zone notation open.
        const std::string stamp = t.context->PluginConfig().Get("latest-regions-checked")->get<std::string>();
        EXPECT_EQ(stamp.substr(0, 10), "2026-12-16") << stamp;
        // Checked today: the next run does not try again.
        RefreshRegions(*t.context);
        EXPECT_EQ(server.hits - before, 1);
    }
}

// The document names the hosts that get the IAM token, so it is fetched only
// over https: without the test switch the plain-http stand-in is never asked.
TEST(Regions, PlainHttpDocumentIsNotFetched) {
    RegionsServer server;
    // Undoes what the constructor allowed. The server still runs and the URL still points to it,
    // so zero hits mean a refusal and not an unreachable host.
    fw::AllowPlainHttpLoopbackForTesting(false);
    TempContext t;
    EnsureRegions(*t.context);
    EXPECT_EQ(server.hits, 0);
    EXPECT_EQ(t.context->PluginConfig().Get("registry-config-qrx-regions-list"), builtin_text());
}

TEST(Regions, CurrentRegionAndLookup) {
    nlohmann::json cache = {{"registry-config-qrx-regions-list", builtin_text()},
                            {"latest-regions-checked", k_cached_at}};
    {
        TempContext t({{"Region", "eu-de"}}, cache);
        // The result is the name of the matching record, not the spelling the context gave.
        EXPECT_EQ(GetCurrentRegion(*t.context), "eu-central");
        EXPECT_EQ(GetRegistryDNS(*t.context), "registry.eu-de.ostrelcloud.example");
        ::setenv("registry-config-region", "ap-north", 1);
        // The environment variable wins over the region of the context.
        EXPECT_EQ(GetCurrentRegion(*t.context), "ap-north");
        EXPECT_EQ(GetCorvellAPIBaseURL(*t.context), "https://jp.ocr.example/api/v1");
        EXPECT_EQ(GetVAAPIBaseURL(*t.context), "https://jp.ocr.example/va/api/v3");
    }
    {
        TempContext t({{"Region", "mars"}}, cache);
        // An unknown region from the context is replaced by us-south, unlike an unknown override,
        // which is kept as shown below.
        EXPECT_EQ(GetCurrentRegion(*t.context), "us-south");
        auto lookup = LookupRegion(*t.context, "mars");
        ASSERT_FALSE(lookup);
        EXPECT_EQ(lookup.error().fallback.Name, "us-south");
        EXPECT_EQ(lookup.error().message, "Invalid region, falling back to default");
        EXPECT_EQ(GetCorvellAPIBaseURL(*t.context), "https://registry.us-south.ostrelcloud.example/api/v1");
        // The form depends on the host: here `registry.` becomes `va.`, while jp.ocr.example above
        // keeps its host and gets `/va` before `/api`.
        EXPECT_EQ(GetVAAPIBaseURL(*t.context), "https://va.us-south.ostrelcloud.example/api/v3");
    }
    {
        // An override that names no region is kept, the endpoint uses us-south.
        auto settings = cache;
        settings["registry-config-region"] = "nowhere";
        TempContext t({}, settings);
        EXPECT_EQ(GetCurrentRegion(*t.context), "nowhere");
        EXPECT_EQ(GetCorvellEndpoint(*t.context), "https://registry.us-south.ostrelcloud.example/api");
    }
    {
        auto settings = cache;
        settings["registry-config-region"] = "international";
        TempContext t({}, settings);
        EXPECT_TRUE(UserSetInternational(*t.context));
        EXPECT_TRUE(IsGlobal(*t.context));
        EXPECT_EQ(GetRegistryDNS(*t.context), "registry.ostrelcloud.example");
    }
    {
        TempContext t;  // nothing cached, no server reachable at the seam: lookups still work
        SetRegionsURLForTesting("http://127.0.0.1:1/static/qrxregions/");
        auto lookup = LookupRegion(*t.context, "us-south");
        // Even us-south fails without a cached list, and the message differs from the one for a
        // name missing in a readable list.
        ASSERT_FALSE(lookup);
        EXPECT_EQ(lookup.error().message, "Unable to process list of regions. Using default");
        EXPECT_EQ(GetCurrentRegion(*t.context), "us-south");
        EXPECT_EQ(t.context->PluginConfig().Get("registry-config-qrx-regions-list"), builtin_text());
        // No RegionsServer exists in this test, so the URL is restored by hand.
        SetRegionsURLForTesting("");
    }
}

TEST(Regions, RightURLAndSorting) {
    RegistryQRXRegionDesc r{"x", {"a.ostrelcloud.example", "b.ocr.example"}, {}, "ocr.example", false};
    // The second host wins because it ends with the primary domain; list order decides only when
    // none matches.
    EXPECT_EQ(GetRightURLFromRegion(r), "b.ocr.example");
    r.Domain = "nowhere.example";
    EXPECT_EQ(GetRightURLFromRegion(r), "a.ostrelcloud.example");
    r.Domain = "";
    EXPECT_EQ(GetRightURLFromRegion(r), "a.ostrelcloud.example");
    r.URLS.clear();
    EXPECT_EQ(GetRightURLFromRegion(r), "registry.us-south.ostrelcloud.example");

    // Sorted, this is a/y, b/c, b/z: the equal names are ordered by their first host.
    RegistryQRXRegionsList list = {{"b", {"z"}, {}, "", false}, {"a", {"y"}, {}, "", false}, {"b", {"c"}, {}, "", false}};
    SortRegions(list);
    EXPECT_EQ(list[0].Name, "a");
    EXPECT_EQ(list[1].URLS[0], "c");
    EXPECT_EQ(list[2].URLS[0], "z");
}

TEST(Regions, StagingAndSettings) {
    TempContext t({{"APIEndpoint", "https://cloud.test.ostrelcloud.example"}},
                  {{"registry-config-vx-api", "https://cloud.test.ostrelcloud.example"}, {"registry-api-version", 2}});
    EXPECT_TRUE(IsStage(*t.context));
    EXPECT_FALSE(VxTargetChanged(*t.context));
    EXPECT_EQ(GetRegistryDNS(*t.context), "registry.stage1.ostrelcloud.example");
    // The version was stored as the number 2 and is printed plainly; it replaces both defaults, v1
    // here and v3 in the next line.
    EXPECT_EQ(GetCorvellAPIBaseURL(*t.context), "https://registry.stage1.ostrelcloud.example/api/2");
    EXPECT_EQ(GetVAAPIBaseURL(*t.context), "https://va.stage1.ostrelcloud.example/api/2");

    // Writing sets the environment copy, which wins over the stored value.
    EXPECT_TRUE(SetConfig("registry-endpoint", "https://registry.dev.ostrelcloud.example/api", t.context->PluginConfig()));
    EXPECT_STREQ(std::getenv("registry-endpoint"), "https://registry.dev.ostrelcloud.example/api");
    ::setenv("registry-endpoint", "https://pre.ocr.example/api", 1);
    EXPECT_EQ(GetCorvellEndpoint(*t.context), "https://pre.ocr.example/api");
    EXPECT_EQ(GetVAAPIBaseURL(*t.context), "https://pre.ocr.example/va/api/2");
    EXPECT_EQ(GetRegistryDNS(*t.context), "pre.ocr.example");
    // The direct setenv changed only the environment, so the settings still hold the value
    // SetConfig saved.
    EXPECT_NE(t.settings_text().find("registry.dev.ostrelcloud.example"), std::string::npos);
    ::setenv("registry-endpoint", "", 1);  // empty counts as unset
    EXPECT_EQ(GetCorvellEndpoint(*t.context), "https://registry.dev.ostrelcloud.example/api");
}

}  // namespace
}  // namespace cr::svc
