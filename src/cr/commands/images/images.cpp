/*
 * Fetches the account's images and prints them as a table, bare lines or template output. Run
 * checks arguments and login, requests the list, has buildImageList flatten the records into rows,
 * sorts them and hands them to one of three writers. The writers pass names and digests through
 * SafeLine or SafeTemplateData before printing. handleIncludes stores the registry scope that
 * handlePublicMessage reads later, so it has to be called first.
 */
#include <cr/commands/images/images.hpp>

#include <algorithm>

#include <cr/commands/common/colors.hpp>
#include <cr/commands/common/helpers.hpp>
#include <cr/commands/common/image_name.hpp>
#include <cr/commands/common/template_data.hpp>
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/terminal/progress.hpp>
#include <cr/framework/terminal/table.hpp>
#include <cr/framework/terminal/ui.hpp>
#include <cr/framework/trace/logger.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/abort/abort.hpp>
#include <cr/lib/cli/context.hpp>
#include <cr/lib/gotemplate/template.hpp>
#include <cr/lib/text/buffered_line_writer.hpp>
#include <cr/lib/text/strings.hpp>
#include <cr/lib/text/terminal_safe.hpp>
#include <cr/service/regions/regions.hpp>
#include <cr/service/registry/registry_client.hpp>

namespace cr::cmd {
namespace {

using i18n::T;

// One status function returns this word and the other compares against it to pick the warning
// colour, so it has to stay untranslated.
constexpr std::string_view k_scanning = "Scanning...";

// Second element of `repository` split at '/', when it splits into at least three.
std::string namespaceOf(std::string_view repository) {
    auto first = repository.find('/');
    if (first == std::string_view::npos) {
        return {};
    }
    auto second = repository.find('/', first + 1);
    if (second == std::string_view::npos) {
        return {};
    }
    // For "host/ns/app" the slashes are at 4 and 7, so this takes 2 characters from position 5:
    // "ns".
    return std::string(repository.substr(first + 1, second - first - 1));
}

std::string joinCommand(std::string_view cli, std::initializer_list<std::string_view> words) {
    std::string text(cli);
    for (auto word : words) {
        text += ' ';
        text += word;
    }
    return CommandColor(text);
}

}  // namespace

RegistryScopeProbe DefaultStageOrGlobalProbe() {
    return [](fw::PluginContext& context) { return svc::IsStage(context) || svc::IsGlobal(context); };
}

void SortImagesSlice(ImagesSlice& rows) {
    // std::sort is not stable: rows equal in both keys, such as one name under two digests, come
    // out in no defined order.
    std::sort(rows.begin(), rows.end(), [](const ImageListItem& a, const ImageListItem& b) {
        if (int c = a.Repository.compare(b.Repository); c != 0) {
            return c < 0;
        }
        return a.Tag < b.Tag;
    });
}

std::string outputRawSecurityStatus(std::string_view vulnerable, std::int64_t issue_count) {
    // The match is exact, so the caller trims first; "TRUE" or an empty value falls through to the
    // scanning word. A "true" with count 0 or -4 still gives "1 Issue".
    if (vulnerable == "true") {
        return issue_count > 1 ? std::to_string(issue_count) + " Issues" : "1 Issue";
    }
    if (vulnerable == "false") {
        return "No Issues";
    }
    if (vulnerable == "Unsupported OS") {
        if (issue_count > 1) {
            return std::to_string(issue_count) + " Issues";
        }
        // A negative count is invalid: it cannot show that there is no issue.
        return issue_count == 0 ? "No Issues" : "1 Issue";
    }
    return std::string(k_scanning);
}

std::string outputTranslatedColouredSecurityStatus(const SecurityStatus& status) {
    if (status.Status == k_scanning) {
        return WarningColor(T("CRC0512I"));
    }
    // Fail closed: an image whose status names issues is never shown without
    // one, whatever its count says; a negative count is invalid and leaves the
    // status word to decide.
    std::int64_t issues = status.IssueCount;
    // Traced: "1 Issue" with 0 becomes 1, "No Issues" with -1 becomes 0, and "No Issues" with 2
    // skips the block and is shown as 2 issues.
    if (issues < 1 && (status.Status != "No Issues" || issues < 0)) {
        issues = status.Status == "No Issues" ? 0 : 1;
    }
    const std::string count = std::to_string(issues);
    if (issues > 1) {
        return FailureColor(T("CRC0511I", {{"IssueCount", count}}));
    }
    if (issues == 1) {
        return FailureColor(T("CRC0514I", {{"IssueCount", count}}));
    }
    return SuccessColor(T("CRC0510I"));
}

BuildImageListResult buildImageList(const std::vector<svc::ListedImage>& images, bool no_trunc) {
    BuildImageListResult result;
    for (const auto& image : images) {
        // Built once per image and copied into each of its rows; a record without digests yields
        // no row.
        SecurityStatus status{outputRawSecurityStatus(lib::TrimASCIISpace(image.Vulnerable), image.IssueCount),
                              image.IssueCount, image.ExemptIssueCount};
        for (const auto& [digest, names] : image.DigestTags) {
            const std::string row_digest = no_trunc ? digest : truncid(digest);
            for (const auto& name : names) {
                std::string_view trimmed = lib::TrimASCIISpace(name);
                const auto split = SplitRepositoryTag(trimmed);
                // The split is at the last ':' after the last '/': "host:5000/app:latest" gives
                // "host:5000/app" and "latest", while "host:5000/app" has no tag and ends up here.
                // One such name fails the whole list, and the rows made so far are dropped, so an
                // error never comes with a partial list.
                if (!split) {
                    fw::Logger().Println("Too many colons in the image repo:tag string");
                    result.error = T("CRC0028E");
                    result.rows.clear();
                    return result;
                }
                ImageListItem row;
                row.Repository = std::string(split->first);
                row.Tag = std::string(split->second);
                row.Digest = row_digest;
                row.Created = image.Created;
                row.Size = image.Size;
                row.Namespace = namespaceOf(row.Repository);
                row.SecurityStatus = status;
                result.rows.push_back(std::move(row));
            }
        }
    }
    return result;
}

ImageList::ImageList(fw::terminal::UI& ui, fw::PluginContext& context, svc::RegistryClient& api, Clock clock,
                     RegistryScopeProbe stage_or_global)
    : ServiceCommand(ui, context, api), m_clock(std::move(clock)), m_stage_or_global(std::move(stage_or_global)) {}

// Decides which provider images the request asks for. Outside a staging or global registry the
// flag is dropped and both values stay false. The probe runs once per command object, and its
// answer is kept for the message.
ImageList::Includes ImageList::handleIncludes(bool include_ostrel) {
    if (!m_stage_or_global_cached) {
        m_stage_or_global_cached = m_stage_or_global(context);
    }
    if (*m_stage_or_global_cached) {
        return {include_ostrel, false};
    }
    return {};
}

// Works from the cached scope; an unset one counts as regional. With no images both scopes give
// advice; with images, only a regional registry asked for --include-ostrel does.
void ImageList::handlePublicMessage(bool include_ostrel, std::size_t image_count) {
    const std::string cli = context.CLIName();
    const std::string list_command = joinCommand(cli, {"cr", "image-list", "--include-ostrel"});
    const std::string region_command = joinCommand(cli, {"cr", "region-set", "global"});
    if (m_stage_or_global_cached.value_or(false)) {
        if (image_count == 0) {
            ui.Say(T("CRC0059I", {{"Command", list_command}}) + "\n");
        }
        return;
    }
    if (image_count == 0) {
        ui.Say(T("CRC0152I", {{"Global", EntityNameColor("global")},
                              {"GlobalCommand", region_command},
                              {"Command", list_command}}) +
               "\n");
    } else if (include_ostrel) {
        ui.Say(T("CRC0151I", {{"Global", EntityNameColor("global")}, {"Command", region_command}}) + "\n");
    }
}

void ImageList::Run(const lib::cli::Context& c) {
    if (c.NArg() != 0) {
        FailWithUsage(c, ui);
    }
    if (!IsLoggedIn(context, ui)) {
        return;
    }
    const std::string format = c.String("format");
    const bool quiet = GetBool("quiet", c, ui);
    const bool no_trunc = GetBool("no-trunc", c, ui);
    const bool include_ostrel = GetBool("include-ostrel", c, ui);
    const Includes includes = handleIncludes(include_ostrel);

    std::string namespace_name;
    std::string repository;
    const std::string restrict = c.String("restrict");
    // Split at the first '/': "ns/a/b" asks for namespace "ns" and repository "a/b"; "ns" alone
    // leaves the repository empty.
    if (auto slash = restrict.find('/'); slash != std::string::npos) {
        namespace_name = restrict.substr(0, slash);
        repository = restrict.substr(slash + 1);
        while (!namespace_name.empty() && namespace_name.back() == '/') {
            namespace_name.pop_back();
        }
    } else {
        namespace_name = restrict;
    }

    // Checked before the heading and the request, so this clash costs no server call.
    if (quiet && !format.empty()) {
        FailWithError(T("CRC0063E", {{"Parameter1", EntityNameColor("quiet")}, {"Parameter2", EntityNameColor("format")}}),
                      ui);
    }
    const bool table_form = !quiet && format.empty();
    if (table_form) {
        ui.Say(T("CRC0062I") + "\n");
    }

    // A spinner on a terminal while the list is on its way (not for the bare --quiet list).
    std::vector<svc::ListedImage> images = ValueOrAbort(
        ui, fw::terminal::WithSpinner(
                fw::terminal::StatusLineFd(ui, !quiet && fw::Logger().IsNull()), T("CRC0062I"), [&] {
                    return API.ListImages(context, includes.listOstrel, includes.listThirdParty, namespace_name,
                                          repository);
                }));
    // The count is of server records, not rows: one image without tags is enough to suppress the
    // "no images" advice, though the table stays empty.
    if (table_form) {
        handlePublicMessage(include_ostrel, images.size());
    }

    BuildImageListResult built = buildImageList(images, no_trunc);
    // The rows hold their own copies and the advice has its count, so the records can be freed
    // before printing.
    images.clear();
    images.shrink_to_fit();
    if (built.error) {
        FailWithError(*built.error, ui);
    }
    SortImagesSlice(built.rows);

    if (!format.empty()) {
        writeFormattedOutput(built.rows, format);
    } else if (quiet) {
        writeQuietOutput(built.rows);
    } else {
        writeNormalOutput(built.rows);
    }
}

void ImageList::writeFormattedOutput(const ImagesSlice& rows, const std::string& format) {
    lib::tmpl::Template tmpl("ImageListTemplate");
    if (auto parsed = tmpl.Parse(format); !parsed) {
        FailWithError(TemplateParseErrorText(format, parsed.error().message()), ui);
    }
    lib::BufferedLineWriter writer(ui.Writer(), "\n");
    std::string out;
    for (const auto& row : rows) {
        out.clear();
        // Rendered into `out` first: when a field fails halfway, nothing of that row has reached
        // the writer, while earlier rows are already flushed.
        if (auto done = tmpl.Execute(out, SafeTemplateData(lib::json::ToValue(row))); !done) {
            FailWithError(TemplateExecErrorText(format, done.error().message()), ui);
        }
        writer.Write(out);
        // Flushing per row ends its line: output without a final newline gets one, output that has
        // one gets no second, and empty output prints nothing.
        writer.Flush();
    }
}

void ImageList::writeQuietOutput(const ImagesSlice& rows) {
    std::string line;
    for (const auto& row : rows) {
        // The digest is not printed in this form, so --no-trunc has no effect on it.
        line.assign(lib::SafeLine(row.Repository));
        line += ':';
        line += lib::SafeLine(row.Tag);
        ui.Say(line);
    }
}

void ImageList::writeNormalOutput(const ImagesSlice& rows) {
    auto table = ui.Table({T("CRC0071I"), T("CRC0073I"), T("CRC0074I"), T("CRC0072I"), T("CRC0076I"), T("CRC0077I"),
                           T("CRC0513I")});
    // Read once, so that all ages are measured from the same moment.
    const auto now = m_clock();
    for (const auto& row : rows) {
        // The cells follow the order of the headings above; change both together.
        table.Add({lib::SafeLine(row.Repository), lib::SafeLine(row.Tag), lib::SafeLine(row.Digest),
                   lib::SafeLine(row.Namespace), RelativeAge(row.Created, now),
                   DecimalSize(row.Size), outputTranslatedColouredSecurityStatus(row.SecurityStatus)});
    }
    table.Print();
    ui.Say("");
    ui.Ok();
}

}  // namespace cr::cmd
