// ListImages of a large image list from cr-sandbox (request, decode into
// records), against curl fetching the same answer to /dev/null.
#include <cr/framework/host/plugin_context.hpp>
#include <cr/service/core/corvell_client.hpp>

#include <support/sandbox.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

long peak_rss_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 50000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;

    cr::test::SandboxOptions options;
    options.generate_images = count;
    cr::test::Sandbox sandbox(options);
    auto home = std::filesystem::temp_directory_path() / ("cr_svc_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    for (const auto& [name, value] : sandbox.write_home(home.string())) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    cr::fw::PluginContext context((home / ".velmora").string(), "container-registry",
                                  [](const std::string& e) { std::cerr << e << "\n"; });
    auto api = cr::svc::NewCorvellAPIClient(context);
    std::string url = api->baseurl() + "/images?vulnerabilities=true";

    // curl: the same request, answer to /dev/null.
    std::string command = "curl -s -o /dev/null -w '%{size_download} %{time_total}' --cacert " +
                          shell_quote(sandbox.ca_file()) + " -H " +
                          shell_quote("Authorization: " + context.IAMToken()) + " -H " +
                          shell_quote("Account: " + context.CurrentAccount().GUID) + " " + shell_quote(url);
    double curl_best = 1e9;
    double answer_bytes = 0;
    for (int i = 0; i < runs; ++i) {
        FILE* pipe = ::popen(command.c_str(), "r");
        double size = 0;
        double secs = 0;
        if (pipe == nullptr || std::fscanf(pipe, "%lf %lf", &size, &secs) != 2) {
            std::cerr << "curl failed\n";
            return 1;
        }
        ::pclose(pipe);
        answer_bytes = size;
        curl_best = std::min(curl_best, secs);
    }

    long rss_before = peak_rss_kb();
    double best = 1e9;
    std::size_t listed = 0;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto result = api->ListImages(context, false, false, "", "");
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result) {
            std::cerr << "ListImages failed: " << result.error().message() << "\n";
            return 1;
        }
        listed = result->size();
        best = std::min(best, secs);
    }
    long rss_after = peak_rss_kb();

    double answer_mb = answer_bytes / 1e6;
    double growth_mb = (rss_after - rss_before) / 1024.0;
    std::printf("images listed:        %zu\n", listed);
    std::printf("answer size:          %.1f MB\n", answer_mb);
    std::printf("curl (best of %d):     %.3f s\n", runs, curl_best);
    std::printf("ListImages (best):    %.3f s  (%.2fx curl; target <= 3x)\n", best, best / curl_best);
    std::printf("peak memory growth:   %.1f MB  (%.2fx answer; target <= 3x)\n", growth_mb,
                answer_mb > 0 ? growth_mb / answer_mb : 0.0);
    std::filesystem::remove_all(home);
    return 0;
}
