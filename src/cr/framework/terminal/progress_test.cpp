/*
 * Checks status lines by the exact bytes they write, to a pseudo-terminal where the width matters
 * and to a pipe elsewhere. The ByteProgress and CountProgress tests move a fake clock by hand, so
 * their redraw times are exact. The spinner runs on real time, so its test waits for output to
 * appear. Inner blocks destroy the objects, so that the final erase is written before the output
 * is compared.
 */
#include <cr/framework/terminal/progress.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <string>

namespace cr::fw::terminal {
namespace {

using namespace std::chrono_literals;

const std::string k_clear = "\r\x1b[K";

// A pipe whose read end the test drains.
class Pipe {
public:
    // The read end does not block: the write end stays open, so a blocking drain would hang once
    // the pipe is empty.
    Pipe() {
        EXPECT_EQ(::pipe2(m_fds, O_CLOEXEC), 0);
        ::fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
    }
    ~Pipe() {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    int write_end() const { return m_fds[1]; }
    // Everything written so far.
    std::string drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_fds[0], buffer, sizeof buffer)) > 0) {
            m_seen.append(buffer, static_cast<std::size_t>(n));
        }
        // Returns the output since the start and not just the new part, so repeated calls can be
        // compared with each other.
        return m_seen;
    }
    // Waits (up to ten seconds) until `needle` has been written `count` times.
    bool wait_for(const std::string& needle, std::size_t count) {
        // 1000 rounds of at most 10 ms make up the ten seconds; poll returns early when bytes
        // arrive.
        for (int i = 0; i < 1000; ++i) {
            std::size_t found = 0;
            const std::string seen = drain();
            // Counted afresh over the whole output, so a needle split between two reads is still
            // found.
            for (auto at = seen.find(needle); at != std::string::npos; at = seen.find(needle, at + 1)) {
                ++found;
            }
            if (found >= count) {
                return true;
            }
            pollfd p{m_fds[0], POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        return false;
    }

private:
    int m_fds[2] = {-1, -1};
    std::string m_seen;
};

TEST(StatusLine, DrawsOneInertLineCutToTheTerminalAndClearsIt) {
    int master = -1;
    int slave = -1;
    struct winsize size {};
    // Twelve columns leave 11 for text, as Draw keeps one free.
    size.ws_col = 12;
    size.ws_row = 5;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    {
        StatusLine line(slave);
        // The literal is split because c and d are hex digits and would be taken into the \x9b
        // escape. The visible ESC takes two cells, x is the tenth, and the eleventh holds the
        // first half of the visible BEL; the rest is cut.
        line.Draw("a\x1b]52;c;x\a\nb\xc2\x9b" "cd");  // ESC, BEL, line break, C1 CSI
        // Five characters use 10 cells and the sixth would reach 12, so the last cell stays empty.
        line.Draw("\xe5\xad\x97\xe5\xad\x97\xe5\xad\x97\xe5\xad\x97\xe5\xad\x97\xe5\xad\x97");  // six wide characters
    }  // the destructor clears
    std::string out;
    char buffer[512];
    pollfd ready{master, POLLIN, 0};
    // The slave is still open here, so the end of the output shows as 200 ms of silence.
    while (::poll(&ready, 1, 200) == 1) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(slave);
    ::close(master);
    // 11 cells are used at most: the sixth wide character does not fit.
    EXPECT_EQ(out,
              "\ra^[]52;c;x^\x1b[K"
              "\r\xe5\xad\x97\xe5\xad\x97\xe5\xad\x97\xe5\xad\x97\xe5\xad\x97\x1b[K" +
                  k_clear);

    Pipe pipe;
    StatusLine idle(pipe.write_end());
    idle.Clear();  // nothing drawn, nothing to erase
    StatusLine off(-1);
    off.Draw("x");
    EXPECT_FALSE(off.Enabled());
    EXPECT_EQ(pipe.drain(), "");
}

TEST(ByteProgress, TextShowsShareRateAndTimeLeft) {
    struct Case {
        std::uint64_t done;
        std::uint64_t total;
        std::chrono::milliseconds elapsed;
        const char* text;
    };
    // In the third case 3600000 bytes remain at 1000 B/s, which is 3600 s, the smallest time with
    // an hours field. The rate is absent at zero elapsed time, and the time left is absent once
    // the total is reached or is 0.
    const Case cases[] = {
        {0, 1000, 0ms, "[....................]   0%  0 B of 1.0 kB"},
        {500'000'000, 1'000'000'000, 10s, "[##########..........]  50%  500.0 MB of 1.0 GB  50.0 MB/s  0:10 left"},
        {1'000, 3'601'000, 1s, "[....................]   0%  1.0 kB of 3.6 MB  1.0 kB/s  1:00:00 left"},
        {2'000, 2'000, 2s, "[####################] 100%  2.0 kB of 2.0 kB  1.0 kB/s"},
        {3'000, 2'000, 1s, "[####################] 100%  3.0 kB of 2.0 kB  3.0 kB/s"},  // the file grew
        {10, 0, 1s, "[....................]   0%  10 B of 0 B  10 B/s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ByteProgress::Text(c.done, c.total, c.elapsed), c.text) << c.done << " of " << c.total;
    }
    EXPECT_EQ(StatusSize(999), "999 B");
    EXPECT_EQ(StatusSize(999'949), "999.9 kB");
    EXPECT_EQ(StatusSize(999'950), "1.0 MB");
}

TEST(ByteProgress, RedrawsAtMostTenTimesASecondAndClearsAtTheEnd) {
    Pipe pipe;
    auto now = std::chrono::steady_clock::time_point{};
    {
        ByteProgress progress(pipe.write_end(), 1000, [&] { return now; });
        // 100 draws because the interval is inclusive. 150 and 199 come less than 100 ms after
        // that drawing, and 260 comes 10 ms after the one at 250.
        for (int ms : {0, 50, 99, 100, 150, 199, 250, 260}) {
            now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms);
            progress.Update(static_cast<std::uint64_t>(ms));
        }
    }
    const std::string out = pipe.drain();
    std::size_t drawings = 0;
    // The bracket tells a drawing from the final erase, which has an ESC after the carriage
    // return.
    for (auto at = out.find("\r["); at != std::string::npos; at = out.find("\r[", at + 1)) {
        ++drawings;
    }
    EXPECT_EQ(drawings, 3u) << out;  // at 0, 100 and 250 ms
    EXPECT_EQ(out.substr(0, out.find("\x1b[K")), "\r[....................]   0%  0 B of 1.0 kB");
    // 250 B in 0.25 s is 1000 B/s; the 750 B left take 0.75 s, rounded to 1.
    EXPECT_NE(out.find("250 B of 1.0 kB  1.0 kB/s  0:01 left\x1b[K"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - k_clear.size()), k_clear);
}

TEST(CountProgress, ShowsNothingBeforeItsDelayThenRedrawsTenTimesASecond) {
    Pipe pipe;
    auto now = std::chrono::steady_clock::time_point{};
    {
        CountProgress progress(pipe.write_end(), "Reading", "files", 500ms, [&] { return now; });
        // 500 meets the delay and sets the next time to 600, which in turn sets 700, so 650 is
        // skipped and 720 draws.
        for (int ms : {0, 100, 499, 500, 550, 599, 600, 650, 720}) {
            now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms);
            progress.Update(static_cast<std::uint64_t>(ms));
        }
    }
    EXPECT_EQ(pipe.drain(), "\rReading: 500 files\x1b[K\rReading: 600 files\x1b[K\rReading: 720 files\x1b[K" + k_clear);

    Pipe quick;
    {
        // The clock still stands at 720 ms, so the first drawing would be due at 1220.
        CountProgress progress(quick.write_end(), "Reading", "files", 500ms, [&] { return now; });
        progress.Update(1);
    }  // over before its delay: no line at all
    EXPECT_EQ(quick.drain(), "");
}

TEST(Spinner, TurnsAfterItsDelayAndIsGoneOnceStopped) {
    Pipe pipe;
    {
        Spinner quick(pipe.write_end(), "Listing images...", 0ms);
        // Each drawing ends with one erase sequence, so two of them mean two whole frames.
        ASSERT_TRUE(pipe.wait_for("\x1b[K", 2)) << pipe.drain();
        quick.Stop();
        const std::string out = pipe.drain();
        // A frame is 23 bytes: the carriage return, the frame character, a blank, 17 of text and 3
        // of erase.
        EXPECT_EQ(out.substr(0, 23), "\r| Listing images...\x1b[K");
        EXPECT_EQ(out.substr(23, 23), "\r/ Listing images...\x1b[K");
        // Erased last, and nothing is drawn after Stop.
        EXPECT_EQ(out.substr(out.size() - k_clear.size()), k_clear);
        // A second Stop finds no thread to join and no line to erase.
        quick.Stop();
        EXPECT_EQ(pipe.drain(), out);
    }

    Pipe quiet;
    const auto start = std::chrono::steady_clock::now();
    {
        // The destructor has to wake the thread from its 60 s wait; the 30 s bound below leaves
        // ample room for a slow machine.
        Spinner slow(quiet.write_end(), "never shown", 60s);
    }  // stopped before its delay: no line at all, and no wait for the delay
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(quiet.drain(), "");

    // A descriptor below zero starts no thread, yet the result of the call still comes through.
    EXPECT_EQ(WithSpinner(-1, "off", [] { return 7; }), 7);
}

}  // namespace
}  // namespace cr::fw::terminal
