/*
 * Shows or removes the images named on the command line, one after another. Both commands validate
 * a name, call the registry and print the result; a name that fails is reported and counted, and
 * the loop goes on to the next. The count is acted on only after the last name, so one bad name
 * does not keep the others from being handled.
 */
#include <cr/commands/inspect/inspect.hpp>

#include <optional>

#include <cr/commands/common/colors.hpp>
#include <cr/commands/common/format.hpp>
#include <cr/commands/common/helpers.hpp>
#include <cr/commands/common/image_name.hpp>
#include <cr/commands/common/template_data.hpp>
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/terminal/ui.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/abort/abort.hpp>
#include <cr/lib/cli/context.hpp>
#include <cr/lib/gotemplate/template.hpp>
#include <cr/lib/jsonenc/record.hpp>
#include <cr/lib/text/terminal_safe.hpp>
#include <cr/service/registry/registry_client.hpp>

namespace cr::cmd {
namespace {

using i18n::T;

}  // namespace

void ImageInspect::Run(const lib::cli::Context& c) {
    if (c.NArg() == 0) {
        FailWithUsage(c, ui);
    }
    IsLoggedIn(context, ui);
    const std::string format = c.String("format");

    // The template is parsed once, when the first image has been fetched.
    std::optional<lib::tmpl::Template> tmpl;
    int failures = 0;
    // A copy, because a tag may be appended below.
    for (std::string name : c.Args()) {
        if (auto invalid = ValidateImageName(name)) {
            WriteCorvellErrors(ui, {*invalid});
            ++failures;
            continue;
        }
        // "ns/app" becomes "ns/app:latest"; the heading and the request both use the completed
        // name.
        if (!HasTagOrDigest(name)) {
            name += ":latest";
        }
        if (format.empty()) {
            ui.Say(T("CRC0058I", {{"Image", EntityNameColor(name)}}) + "\n");
        }
        auto inspected = API.InspectImage(context, name);
        if (!inspected) {
            WriteCorvellErrors(ui, inspected.error().messages());
            ++failures;
            continue;
        }
        const svc::ImageInspection& inspection = *inspected;
        if (!format.empty()) {
            if (!tmpl) {
                tmpl.emplace("ImageInspectTemplate");
                // Runs only after a successful fetch. Unlike a failed fetch, a template error ends
                // the run at once and later names are not tried.
                if (auto parsed = tmpl->Parse(format); !parsed) {
                    FailWithError(TemplateParseErrorText(format, parsed.error().message()), ui);
                }
            }
            std::string out;
            if (auto done = tmpl->Execute(out, SafeTemplateData(lib::json::ToValue(inspection))); !done) {
                FailWithError(TemplateExecErrorText(format, done.error().message()), ui);
            }
            ui.Say(out);
        } else {
            ui.Say(lib::json::MarshalIndent(inspection, "", "\t"));
        }
    }
    // Comes before the closing OK, so that is not printed when even one name failed.
    if (failures > 0) {
        abort_with();
    }
    if (!format.empty()) {
        return;
    }
    ui.Say("");
    ui.Ok();
}

// Passes each name to the registry as typed, without adding ":latest" as ImageInspect does.
void ImageRemove::Run(const lib::cli::Context& c) {
    if (c.NArg() == 0) {
        FailWithUsage(c, ui);
    }
    IsLoggedIn(context, ui);
    int failures = 0;
    for (const std::string& name : c.Args()) {
        if (auto invalid = ValidateImageName(name)) {
            WriteCorvellErrors(ui, {*invalid});
            ++failures;
            continue;
        }
        ui.Say(T("CRC0084I", {{"Image", EntityNameColor(name)}}) + "\n");
        auto removed = API.RemoveImage(context, name);
        if (!removed) {
            WriteCorvellErrors(ui, removed.error().messages());
            ++failures;
            continue;
        }
        // The name comes from the server's reply, hence SafeLine.
        ui.Say(T("CRC0085I", {{"Image", EntityNameColor(lib::SafeLine(removed->Untagged))}}) + "\n");
        ui.Ok();
    }
    // Images removed before or after a failed name stay removed; nothing is rolled back.
    if (failures > 0) {
        abort_with();
    }
}

}  // namespace cr::cmd
