#pragma once
// Transient status on a terminal while long work runs: one line that is
// redrawn in place and erased when the work ends, so that nothing of it stays
// in the output. Status lines are written straight to a file descriptor with
// write(2), never through the standard streams: a line drawn from a second
// thread cannot race with the command's own output (std::cerr flushes
// std::cout), and an output stream that is not a terminal is never touched.
//
// A descriptor below zero turns every class here into a no-op; callers decide
// once whether status lines are wanted (`StatusLineFd`).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace cr::fw::terminal {

class UI;

// Standard error's descriptor when the UI says standard error is a terminal
// and `wanted` holds; -1 otherwise.
int StatusLineFd(const UI& ui, bool wanted = true);

// One line redrawn in place: each `Draw` returns to the start of the line,
// writes the text (terminal controls in their inert form, cut to the
// terminal's width) and erases the rest of the line; `Clear` erases what was
// drawn.
class StatusLine {
public:
    explicit StatusLine(int fd) : m_fd(fd) {}
    ~StatusLine() { Clear(); }
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    bool Enabled() const { return m_fd >= 0; }
    void Draw(std::string_view text);
    void Clear();

private:
    int m_fd;
    bool m_drawn = false;
};

// Decimal size text of a status line: "512 B", "1.5 kB", "12.0 MB".
std::string StatusSize(std::uint64_t bytes);

// Progress of reading `total` bytes: a bar, the bytes done of the total, the
// rate and the time left, redrawn at most ten times a second.
class ByteProgress {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    ByteProgress(int fd, std::uint64_t total, Clock clock = {});
    ~ByteProgress() { Finish(); }
    ByteProgress(const ByteProgress&) = delete;
    ByteProgress& operator=(const ByteProgress&) = delete;

    // Records `done` bytes; draws when nothing was drawn yet or a tenth of a
    // second has passed since the last drawing.
    void Update(std::uint64_t done);
    // Erases the line (the step has ended).
    void Finish() { m_line.Clear(); }

    // The text of one drawing after `elapsed` since the start.
    static std::string Text(std::uint64_t done, std::uint64_t total, std::chrono::nanoseconds elapsed);

private:
    StatusLine m_line;
    std::uint64_t m_total;
    Clock m_clock;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_last{};
    bool m_drawn_once = false;
};

// Progress of work whose end is not known: "<label>: <count> <unit>", first
// drawn once `delay` has passed since the start (quick work shows nothing),
// then at most ten times a second.
class CountProgress {
public:
    using Clock = ByteProgress::Clock;

    CountProgress(int fd, std::string label, std::string unit,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(500), Clock clock = {});
    ~CountProgress() { Finish(); }
    CountProgress(const CountProgress&) = delete;
    CountProgress& operator=(const CountProgress&) = delete;

    // Records `done` and draws when it is time to.
    void Update(std::uint64_t done);
    // Erases the line (the step has ended).
    void Finish() { m_line.Clear(); }

private:
    StatusLine m_line;
    std::string m_label;
    std::string m_unit;
    Clock m_clock;
    std::chrono::steady_clock::time_point m_next;  // no drawing before this
};

// A small spinner in front of `text`, shown by a second thread once `delay`
// has passed and turned every tenth of a second until `Stop`. `Stop` (also
// run by the destructor) waits for the thread and erases the line, so output
// written after it never meets the spinner.
class Spinner {
public:
    Spinner(int fd, std::string text, std::chrono::milliseconds delay = std::chrono::milliseconds(500));
    ~Spinner() { Stop(); }
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

    void Stop();

private:
    void spin(std::chrono::milliseconds delay);

    StatusLine m_line;
    std::string m_text;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

// Runs `wait` (a call that prints nothing) with a spinner showing `text` on
// `fd` after `delay`; the spinner is gone when it returns or throws.
template <typename Wait>
auto WithSpinner(int fd, std::string text, Wait&& wait,
                 std::chrono::milliseconds delay = std::chrono::milliseconds(500)) {
    Spinner spinner(fd, std::move(text), delay);
    return wait();
}

}  // namespace cr::fw::terminal
