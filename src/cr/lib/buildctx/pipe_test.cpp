/*
 * Runs a Pipe between a real writer thread and a PipeReader on the test thread, once to the end of
 * the stream and once with the reader leaving early. The writer is joined before the final checks.
 */
#include <cr/lib/buildctx/pipe.hpp>

#include <thread>

#include <gtest/gtest.h>

namespace cr::lib {
namespace {

TEST(Pipe, CarriesMoreThanItsCapacityInOrderAndEndsWithTheError) {
    auto pipe = std::make_shared<Pipe>(16);
    std::string sent;
    for (int i = 0; i < 500; ++i) {
        sent += std::to_string(i) + ",";
    }
    std::thread writer([&] {
        for (std::size_t i = 0; i < sent.size(); i += 37) {
            ASSERT_TRUE(pipe->Write(std::string_view(sent).substr(i, 37)));
        }
        pipe->CloseWrite("boom");
    });
    PipeReader reader(pipe);
    std::string got;
    char buf[10];
    // The buffer is not empty, so 0 can only mean the end.
    while (std::size_t n = reader.Read(buf)) {
        got.append(buf, n);
        EXPECT_TRUE(reader.Error().empty() || got.size() == sent.size());
    }
    writer.join();
    EXPECT_EQ(got, sent);
    EXPECT_EQ(reader.Error(), "boom");
}

TEST(Pipe, ClosedReadEndReleasesABlockedWriter) {
    auto pipe = std::make_shared<Pipe>(4);
    bool result = true;
    // These 20 bytes cannot fit even after 2 are read.
    std::thread writer([&] { result = pipe->Write("more than four bytes"); });
    {
        PipeReader reader(pipe);
        char buf[2];
        EXPECT_EQ(reader.Read(buf), 2u);
    }  // the reader goes away without reading the rest
    writer.join();
    EXPECT_FALSE(result);
}

}  // namespace
}  // namespace cr::lib
