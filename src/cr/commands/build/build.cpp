#include <cr/commands/build/build.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>

#include <cr/commands/common/helpers.hpp>
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/terminal/progress.hpp>
#include <cr/framework/terminal/ui.hpp>
#include <cr/framework/trace/logger.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/buildctx/frontend.hpp>
#include <cr/lib/buildctx/ignore.hpp>
#include <cr/lib/text/terminal_safe.hpp>
#include <cr/service/build/build_client.hpp>
#include <cr/service/regions/regions.hpp>

namespace cr::cmd {

std::string ProcessTag(std::string_view tag, const std::function<std::string()>& registry_dns) {
    if (tag.empty()) {
        return std::string(tag);
    }
    const std::string_view first = tag.substr(0, tag.find('/'));
    if (first.find('.') != std::string_view::npos) {
        return std::string(tag);
    }
    if (tag.front() == '/') {
        tag.remove_prefix(1);
    }
    return registry_dns() + "/" + std::string(tag);
}

namespace {

// The context path made absolute against the working folder and cleaned.
bool AbsolutePath(const std::string& path, std::string& out, std::string& error) {
    if (!path.empty() && path.front() == '/') {
        out = lib::CleanSlashPath(path);
        return true;
    }
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) {
        error = std::string("getwd: ") + std::strerror(errno);
        return false;
    }
    out = lib::CleanSlashPath(std::string(buf) + "/" + path);
    return true;
}

std::string FirstNonEmpty(const lib::cli::Context& c, std::string_view name, std::string_view alias) {
    std::string v = c.String(name);
    return v.empty() ? c.String(alias) : v;
}

}  // namespace

void ImageBuild::Run(const lib::cli::Context& c) {
    if (c.NArg() < 1) {
        FailWithUsage(c, ui);
    }
    IsLoggedIn(context, ui);

    lib::BuildSettings settings;
    std::string error;
    if (!AbsolutePath(c.Args().front(), settings.context, error)) {
        fw::Logger().Println("Error parsing build context path: " + error);
        FailWithError(i18n::T("CRC0410E"), ui);
    }

    settings.no_cache = GetBool("no-cache", c, ui);
    settings.pull = GetBool("pull", c, ui);
    settings.quiet = GetBool("quiet", c, ui);
    const std::string tag = FirstNonEmpty(c, "tag", "t");
    settings.file = FirstNonEmpty(c, "file", "f");
    settings.build_args = c.StringSlice("build-arg");

    settings.tag = ProcessTag(tag, [&] { return svc::GetRegistryDNS(context); });
    if (auto invalid = ValidateImageName(settings.tag)) {
        fw::Logger().Println("Invalid image name: " + *invalid);
        FailWithError(i18n::T("CRI0101E"), ui);
    }

    auto client = svc::NewBuildClient(context, API);
    std::ostream& out = ui.Writer();
    lib::BuildStreams io{out, ui.ErrorWriter(), false, 80};
    if (&out == &std::cout && isatty(STDOUT_FILENO) == 1) {
        io.out_is_terminal = true;
        winsize ws{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
            io.width = ws.ws_col;
        }
    }
    // While a large context is read and checked, before anything is sent: a
    // transient count on standard error (a terminal, no trace lines, not quiet).
    fw::terminal::CountProgress checking(fw::terminal::StatusLineFd(ui, fw::Logger().IsNull() && !settings.quiet),
                                         "Reading the build context", "files and folders");
    io.checking = [&checking](std::uint64_t seen, bool done) {
        if (done) {
            checking.Finish();
        } else {
            checking.Update(seen);
        }
    };
    if (auto built = lib::RunBuild(settings, *client, io); !built) {
        // The build log above is rendered as docker renders it; the failure is our own output.
        FailWithError(lib::SafeText(built.error().message()), ui);
    }
    ui.Say("");
    ui.Ok();
}

}  // namespace cr::cmd
