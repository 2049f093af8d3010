/*
 * Runs ReadRegularFile on real files in a temporary folder that the fixture makes before each test
 * and removes afterwards. Plain files, links and a missing name are read directly. The special
 * files are built in the parent process and read in a child, after which the parent checks that
 * some of them are still in place.
 */
#include <cr/lib/files/regular_file.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace cr::lib {
namespace {

namespace fs = std::filesystem;

// A whole number of MiB, so the refusal of the big file reads "1 MiB" and not a count of bytes.
constexpr std::size_t k_cap = 1 << 20;

class ReadRegularFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "cr-files-XXXXXX").string();
        // mkdtemp replaces the X's in the buffer itself, so afterwards pattern holds the name of
        // the folder that was made.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string Path(const std::string& name) const { return (m_dir / name).string(); }
    std::string Write(const std::string& name, const std::string& text) const {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the path is handed to a reader.
        std::ofstream(Path(name), std::ios::binary) << text;
        return Path(name);
    }

    fs::path m_dir;
};

TEST_F(ReadRegularFileTest, ReadsARegularFileAndALinkToOne) {
    const std::string path = Write("config.json", "{\"a\":1}");
    fs::create_symlink(path, Path("link"));
    for (const auto& name : {path, Path("link")}) {
        auto content = ReadRegularFile(name, k_cap);
        ASSERT_TRUE(content) << name << ": " << content.error().message;
        EXPECT_EQ(*content, "{\"a\":1}");
    }
}

TEST_F(ReadRegularFileTest, MissingFileIsMarked) {
    auto content = ReadRegularFile(Path("none"), k_cap);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().message, "open " + Path("none") + ": no such file or directory");
    EXPECT_TRUE(content.error().missing);
}

// Every kind of file that is not a regular one is refused by name without being
// read and is left in place. Run in a child under an alarm, so that a reader
// that blocks on the FIFO fails the test instead of holding the suite.
TEST_F(ReadRegularFileTest, SpecialFilesAreRefusedWithoutBlocking) {
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    fs::create_symlink(Path("fifo"), Path("link-to-fifo"));
    fs::create_symlink("/dev/zero", Path("link-to-zero"));
    fs::create_directory(Path("folder"));
    fs::create_symlink(Path("folder"), Path("link-to-folder"));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = Path("sock");
    // Strictly less, to keep room for the final zero byte: copy() writes none, and the one that
    // ends the path comes from the zeroed struct.
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    sock_path.copy(address.sun_path, sock_path.size());
    // It is bind that creates the socket file at the path; the descriptor alone has no name in the
    // folder.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // One byte past the cap, 1048577 in all, is the smallest size that must be refused.
    Write("big", std::string(k_cap + 1, 'x'));

    const struct {
        std::string name;
        std::string error;
    } cases[] = {
        {"fifo", "not a regular file"},
        {"link-to-fifo", "not a regular file"},
        {"link-to-zero", "not a regular file"},
        {"sock", "not a regular file"},
        {"folder", "is a directory"},
        {"link-to-folder", "is a directory"},
        {"big", "file larger than 1 MiB"},
    };
    // The child's exit status is its number of failed cases. With seven cases it cannot wrap round
    // to 0, and a child killed by the alarm has no exit code, so it fails the match as well.
    EXPECT_EXIT(
        {
            ::alarm(20);
            int failures = 0;
            for (const auto& c : cases) {
                auto content = ReadRegularFile(Path(c.name), k_cap);
                // The order matters: error() is read only once the result is known to hold no
                // content.
                if (content || content.error().message != "read " + Path(c.name) + ": " + c.error ||
                    content.error().missing) {
                    std::fprintf(stderr, "%s: %s\n", c.name.c_str(),
                                 content ? "no error" : content.error().message.c_str());
                    ++failures;
                }
            }
            std::exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
    ::close(sock);
    EXPECT_EQ(fs::status(Path("fifo")).type(), fs::file_type::fifo);
    EXPECT_EQ(fs::status(Path("sock")).type(), fs::file_type::socket);
    EXPECT_EQ(fs::file_size(Path("big")), k_cap + 1);
}

}  // namespace
}  // namespace cr::lib
