/*
 * Runs the two image commands against a fake registry client and compares exit status, printed
 * text and the calls the client received. A test first fills the replies in h.api, then calls run,
 * which parses the arguments, runs the command inside the harness and collects the three results.
 * Replies have to be set before run, because the command asks for them while it runs. Each
 * scenario has its own RegistryHarness, since calls and output pile up in it.
 */
#include <cr/commands/inspect/inspect.hpp>

#include <gtest/gtest.h>

#include <cr/commands/testing/command_harness.hpp>

namespace cr::cmd {
namespace {

using testing::parse;
using testing::RegistryHarness;

const std::vector<lib::cli::Flag> k_flags = {{"format", lib::cli::FlagKind::Value, ""}};

struct Run {
    int status;
    std::string out;
    std::vector<std::string> calls;
};

// Command::Run returns nothing, so the status can only come from h.run, which is why parsing,
// construction and the run all happen inside its lambda. Output and calls are read after that,
// once the command has ended.
template <typename Command>
Run run(RegistryHarness& h, const char* name, const std::vector<std::string>& args) {
    int status = h.run([&] { Command(h.ui, *h.context, h.api).Run(parse(name, k_flags, args)); });
    return {status, h.output(), h.api.calls};
}

svc::ImageInspection sample() {
    svc::ImageInspection i;
    i.ID = "sha256:abc";
    i.Os = "linux";
    i.Architecture = "amd64";
    i.Size = 42;
    svc::Config config;
    config.Env = std::vector<std::string>{"A=<b>&c"};
    config.Cmd = std::vector<std::string>{};  // present but empty; the other lists are absent
    // Given with z first, but a std::map is ordered by key, so the JSON lists a before z.
    config.Labels = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
    i.Config = config;
    return i;
}

TEST(ImageInspect, JsonOutputAndLatestDefault) {
    RegistryHarness h;
    h.api.inspect = sample();
    auto r = run<ImageInspect>(h, "image-inspect", {"ns/app"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.calls, std::vector<std::string>{"InspectImage ns/app:latest"});
    // An empty list and an absent one must stay distinct: Cmd prints as [], Entrypoint and OnBuild
    // as null. Empty strings, false and zero are printed too, while the unset RootFS has no line
    // at all.
    EXPECT_EQ(r.out,
              "Inspecting image 'ns/app:latest'...\n"
              "\n"
              "{\n"
              "\t\"Id\": \"sha256:abc\",\n"
              "\t\"Parent\": \"\",\n"
              "\t\"Comment\": \"\",\n"
              "\t\"Created\": \"\",\n"
              "\t\"Container\": \"\",\n"
              "\t\"ContainerConfig\": null,\n"
              "\t\"DockerVersion\": \"\",\n"
              "\t\"Author\": \"\",\n"
              "\t\"Config\": {\n"
              "\t\t\"Hostname\": \"\",\n"
              "\t\t\"Domainname\": \"\",\n"
              "\t\t\"User\": \"\",\n"
              "\t\t\"AttachStdin\": false,\n"
              "\t\t\"AttachStdout\": false,\n"
              "\t\t\"AttachStderr\": false,\n"
              "\t\t\"Tty\": false,\n"
              "\t\t\"OpenStdin\": false,\n"
              "\t\t\"StdinOnce\": false,\n"
              "\t\t\"Env\": [\n"
              "\t\t\t\"A=\\u003cb\\u003e\\u0026c\"\n"
              "\t\t],\n"
              "\t\t\"Cmd\": [],\n"
              "\t\t\"Image\": \"\",\n"
              "\t\t\"Volumes\": null,\n"
              "\t\t\"WorkingDir\": \"\",\n"
              "\t\t\"Entrypoint\": null,\n"
              "\t\t\"OnBuild\": null,\n"
              "\t\t\"Labels\": {\n"
              "\t\t\t\"a\": \"2\",\n"
              "\t\t\t\"z\": \"1\"\n"
              "\t\t}\n"
              "\t},\n"
              "\t\"Architecture\": \"amd64\",\n"
              "\t\"Os\": \"linux\",\n"
              "\t\"Size\": 42,\n"
              "\t\"VirtualSize\": 0\n"
              "}\n"
              "\n"
              "OK\n");
}

// A tag or a digest is sent unchanged; a registry port is no tag.
TEST(ImageInspect, NamesWithATagOrDigestAreSentUnchanged) {
    RegistryHarness h;
    // A SHA-256 digest has 64 hex digits, so a shorter filler would not be a well-formed name.
    const std::string digest = "ns/app@sha256:" + std::string(64, 'a');
    run<ImageInspect>(h, "image-inspect",
                      {"--format", "{{.Os}}", digest, "host:5000/ns/app", "ns/app:1", "host:5000/ns/app:2"});
    // In host:5000/ns/app the only colon stands before the last slash and belongs to the port, so
    // :latest is added. In host:5000/ns/app:2 a second colon follows the last slash and marks a
    // tag.
    EXPECT_EQ(h.api.calls,
              (std::vector<std::string>{"InspectImage " + digest, "InspectImage host:5000/ns/app:latest",
                                        "InspectImage ns/app:1", "InspectImage host:5000/ns/app:2"}));
}

TEST(ImageInspect, InvalidNameAndServerErrorAreCountedAndSkipped) {
    RegistryHarness h;
    h.api.inspect = sample();
    // The key is the completed name with :latest, as the client receives it, not the ns/gone typed
    // by the user. This entry takes precedence over the general reply in h.api.inspect.
    h.api.inspect_by_name["ns/gone:latest"] = testing::Failing({"The image was not found."});
    auto r = run<ImageInspect>(h, "image-inspect", {"--format", "{{.Os}}/{{.Architecture}}", "ns/a", "Bad/Name",
                                                    "ns/gone", "ns/b"});
    EXPECT_EQ(r.status, 1);
    // One result per argument, in order: the two failures in the middle do not stop ns/b from
    // being printed. With --format the "Inspecting" and "OK" lines are left out.
    EXPECT_EQ(r.out,
              "linux/amd64\n"
              "FAILED\nThe supplied image name was invalid.\nCorrect the image name, and try again.\n"
              "FAILED\nThe image was not found.\n"
              "linux/amd64\n"
              "\n");
}

// A bad template would fail for every image alike, so the command stops there instead of counting
// the failure and going on: ns/b is never requested.
TEST(ImageInspect, TemplateErrorsEndTheCommandAtOnce) {
    {
        RegistryHarness h;
        auto r = run<ImageInspect>(h, "image-inspect", {"--format", "{{.Os", "ns/a", "ns/b"});
        EXPECT_EQ(r.status, 1);
        // The first image is still requested, so the parse error surfaces only after a reply has
        // arrived.
        EXPECT_EQ(r.calls, std::vector<std::string>{"InspectImage ns/a:latest"});
        EXPECT_TRUE(r.out.starts_with("FAILED\nUnable to parse '{{.Os' as a valid --format string. Parsing failed "
                                      "with the following error: 'template: ImageInspectTemplate:1: unclosed action'"))
            << r.out;
    }
    {
        RegistryHarness h;
        // The sample has a Config, so it is the unknown field Nope that fails and not an absent
        // record.
        h.api.inspect = sample();
        auto r = run<ImageInspect>(h, "image-inspect", {"--format", "{{.Config.Nope}}", "ns/a", "ns/b"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.calls, std::vector<std::string>{"InspectImage ns/a:latest"});
        EXPECT_TRUE(r.out.starts_with("FAILED\nUnable to format an element with the --format string '{{.Config.Nope}}'"))
            << r.out;
    }
    {
        // A nested record that is absent.
        RegistryHarness h;
        auto r = run<ImageInspect>(h, "image-inspect", {"--format", "{{.RootFS}}|{{.Config}}", "ns/a"});
        EXPECT_EQ(r.status, 0);
        // An absent record prints as <nil> and is no error, hence status 0.
        EXPECT_EQ(r.out, "<nil>|<nil>\n");
    }
}

TEST(ImageRemove, PartialFailureAndUsage) {
    {
        RegistryHarness h;
        // Only ns/a has a reply; the fake client answers "not found" for ns/b, which has none.
        h.api.remove_image["ns/a"] = svc::ImageRemoveResponse{"reg.example/ns/a:latest"};
        auto r = run<ImageRemove>(h, "image-rm", {"ns/a", "ns/b", "ns/C"});
        EXPECT_EQ(r.status, 1);
        // Names are sent as typed, without the :latest that image-inspect adds. ns/C is refused
        // for its capital letter before any call is made.
        EXPECT_EQ(r.calls, (std::vector<std::string>{"RemoveImage ns/a", "RemoveImage ns/b"}));
        // The success line shows the name from the server's reply, reg.example/ns/a:latest, not
        // the argument ns/a.
        EXPECT_EQ(r.out,
                  "Deleting image 'ns/a'...\n\n"
                  "Successfully deleted image 'reg.example/ns/a:latest'\n\n"
                  "OK\n"
                  "Deleting image 'ns/b'...\n\n"
                  "FAILED\nThe image was not found.\n"
                  "FAILED\nThe supplied image name was invalid.\nCorrect the image name, and try again.\n"
                  "\n");
    }
    {
        RegistryHarness h;
        // With no image named there is nothing to loop over, and the command must report wrong
        // usage rather than succeed.
        auto r = run<ImageRemove>(h, "image-rm", {});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "FAILED\nIncorrect Usage\n\nHELP OF image-rm\n\n");
    }
}

}  // namespace
}  // namespace cr::cmd
