/*
 * Draws transient status lines for byte counts, item counts and a spinner. Each of the three owns
 * a StatusLine, which makes the text inert, fits it to the terminal and hands it to WriteAll in
 * one piece. The two counters draw in the caller's thread and drop updates that come too soon,
 * judged by a replaceable clock. The spinner draws from its own thread, which has the line to
 * itself until Stop has joined it; only then is the line erased.
 */
#include <cr/framework/terminal/progress.hpp>
#include <cr/framework/terminal/std_output.hpp>
#include <cr/framework/terminal/ui.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cr/lib/text/display_width.hpp>
#include <cr/lib/text/terminal_safe.hpp>
#include <cr/lib/text/utf8.hpp>

#include <algorithm>
#include <iterator>
#include <cstdio>

namespace cr::fw::terminal {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view k_erase_line = "\x1b[K";
constexpr std::chrono::milliseconds k_redraw_interval = 100ms;

// Asked again for each drawing, so a resized terminal is followed. A descriptor that is no
// terminal, such as a pipe, or a reported width of 0 gives 80.
int columns(int fd) {
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

// `text` as one inert line of at most `width` cells: terminal controls shown
// in their visible form, a tab as a blank, cut after the last whole character
// that fits.
std::string fit_line(std::string_view text, int width) {
    const std::string safe = lib::SafeLine(text);
    std::string out;
    int used = 0;
    for (std::size_t at = 0; at < safe.size();) {
        char32_t code = 0;
        // SafeLine leaves only well-formed characters.
        const std::size_t length = std::max<std::size_t>(lib::DecodeUtf8(std::string_view(safe).substr(at), code), 1);
        // A tab would jump to the next tab stop and take a varying number of cells, so it becomes
        // one blank.
        const std::string piece = code == '\t' ? std::string(" ") : safe.substr(at, length);
        const int w = lib::DisplayWidth(piece);
        // A zero-width combining mark still fits when the line is full, so it stays with its
        // character.
        if (used + w > width) {
            break;
        }
        used += w;
        out += piece;
        at += length;
    }
    return out;
}

// 10 gives 0:10 and 3600 gives 1:00:00.
std::string clock_text(std::uint64_t seconds) {
    char text[32];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    }
    return text;
}

}  // namespace

int StatusLineFd(const UI& ui, bool wanted) { return wanted ? ui.Options().status_fd : -1; }

void StatusLine::Draw(std::string_view text) {
    if (m_fd < 0) {
        return;
    }
    // One cell stays free: a line that fills the width makes some terminals wrap.
    // A failure is recorded like any other write to standard error.
    WriteAll(m_fd, "\r" + fit_line(text, columns(m_fd) - 1) + std::string(k_erase_line));
    m_drawn = true;
}

void StatusLine::Clear() {
    // Without a drawing there is nothing to erase, so repeated calls write nothing more.
    if (m_fd < 0 || !m_drawn) {
        return;
    }
    WriteAll(m_fd, "\r" + std::string(k_erase_line));
    m_drawn = false;
}

std::string StatusSize(std::uint64_t bytes) {
    static constexpr const char* k_units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    if (bytes < 1000) {
        return std::to_string(bytes) + " B";
    }
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // The limit is 999.95 and not 1000 because one decimal would round up to 1000.0: 999949 bytes
    // give 999.9 kB, 999950 give 1.0 MB. The second condition keeps the index inside the table.
    while (value >= 999.95 && unit + 1 < std::size(k_units)) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, k_units[unit]);
    return text;
}

ByteProgress::ByteProgress(int fd, std::uint64_t total, Clock clock)
    : m_line(fd), m_total(total), m_clock(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {
    m_start = m_clock();
}

void ByteProgress::Update(std::uint64_t done) {
    if (!m_line.Enabled()) {
        return;
    }
    const auto now = m_clock();
    // The first update draws at once, as m_last means nothing before it. Skipped counts are not
    // kept, so the line can lag behind the last update.
    if (m_drawn_once && now - m_last < k_redraw_interval) {
        return;
    }
    m_drawn_once = true;
    m_last = now;
    m_line.Draw(Text(done, m_total, now - m_start));
}

std::string ByteProgress::Text(std::uint64_t done, std::uint64_t total, std::chrono::nanoseconds elapsed) {
    constexpr int k_bar = 20;
    // A source that grows while being read can pass its total: the bar then stops at 100% while
    // the size and rate use the real count. A total of 0 is handled apart to avoid dividing by it.
    const std::uint64_t shown = total == 0 ? 0 : std::min(done, total);
    const double fraction = total == 0 ? 0.0 : static_cast<double>(shown) / static_cast<double>(total);
    // Rounded down, so 999 of 1000 shows 19 marks and 99%.
    const int filled = static_cast<int>(fraction * k_bar);
    std::string text = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(k_bar - filled), '.') + "] ";
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
    text += percent;
    text += "  " + StatusSize(done) + " of " + StatusSize(total);
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // With either at zero there is no usable rate, and the time left below divides by it.
    if (done > 0 && seconds > 0) {
        const double rate = static_cast<double>(done) / seconds;
        text += "  " + StatusSize(static_cast<std::uint64_t>(rate)) + "/s";
        if (total > shown) {
            // Adding 0.5 before the cast rounds to the nearest second: 500 MB left at 50 MB/s
            // gives 10.5, cut to 10.
            text += "  " + clock_text(static_cast<std::uint64_t>(static_cast<double>(total - shown) / rate + 0.5)) +
                    " left";
        }
    }
    return text;
}

CountProgress::CountProgress(int fd, std::string label, std::string unit, std::chrono::milliseconds delay,
                             Clock clock)
    : m_line(fd),
      m_label(std::move(label)),
      m_unit(std::move(unit)),
      m_clock(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {
    // Starting from the delay lets one comparison in Update serve both the initial wait and the
    // redraw interval.
    m_next = m_clock() + delay;
}

void CountProgress::Update(std::uint64_t done) {
    if (!m_line.Enabled()) {
        return;
    }
    const auto now = m_clock();
    if (now < m_next) {
        return;
    }
    m_next = now + k_redraw_interval;
    m_line.Draw(m_label + ": " + std::to_string(done) + " " + m_unit);
}

Spinner::Spinner(int fd, std::string text, std::chrono::milliseconds delay) : m_line(fd), m_text(std::move(text)) {
    if (m_line.Enabled()) {
        m_thread = std::thread([this, delay] { spin(delay); });
    }
}

void Spinner::spin(std::chrono::milliseconds delay) {
    static constexpr char k_frames[] = {'|', '/', '-', '\\'};
    std::unique_lock lock(m_mutex);
    const auto stopped = [this] { return m_stop; };
    // True means a stop was requested, false that the time ran out. The predicate is checked
    // before sleeping, so a Stop that comes before this wait is not missed.
    if (m_wake.wait_for(lock, delay, stopped)) {
        return;
    }
    for (std::size_t frame = 0;; ++frame) {
        // The lock guards m_stop, not the line; letting it go here allows Stop to set the flag
        // during a drawing.
        lock.unlock();
        m_line.Draw(std::string(1, k_frames[frame % std::size(k_frames)]) + " " + m_text);
        lock.lock();
        if (m_wake.wait_for(lock, k_redraw_interval, stopped)) {
            return;
        }
    }
}

void Spinner::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // Not joinable when the spinner is disabled or was stopped before, so the destructor can call
    // Stop again.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // The thread has ended: the line is this thread's alone now.
    m_line.Clear();
}

}  // namespace cr::fw::terminal
