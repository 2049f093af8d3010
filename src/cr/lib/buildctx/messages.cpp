/*
 * Turns a stream of JSON build messages into console text, redrawing progress lines in place on a
 * terminal. Bytes are cut into one complete JSON text at a time; each is checked for depth, parsed
 * and read member by member before any of it is written. Metadata is reduced to single lines,
 * while builder output goes through a filter whose state lasts from message to message. A table of
 * progress ids, also kept between messages, decides how far the cursor moves up and back. A bad
 * text, a read failure or an error object ends the run, and earlier output stays written.
 */
#include <cr/lib/buildctx/messages.hpp>
#include <cr/lib/jsonenc/depth.hpp>
#include <cr/lib/text/terminal_safe.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

namespace cr::lib {

// Divides by 1000 until the value is below 1000 or the units run out, so anything past YB stays in
// YB. 1073741824 takes three divisions to 1.073741824 and prints as "1.074GB"; %.4g also drops
// trailing zeros, so 3000 gives "3kB".
std::string HumanSize(double size) {
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    std::size_t i = 0;
    while (size >= 1000.0 && i + 1 < std::size(units)) {
        size /= 1000.0;
        ++i;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4g%s", size, units[i]);
    return buf;
}

namespace {

// Bounds the bytes held for one unfinished text. The check runs between reads, so a text that
// completes in the next chunk can exceed this by up to that chunk.
constexpr std::size_t k_max_message = 16 * 1024 * 1024;

// Splits a byte stream into top-level JSON texts without holding more than one.
class JsonTextReader {
public:
    // Keeps a reference, so the source must outlive the reader.
    explicit JsonTextReader(ByteSource& in) : m_in(in) {}

    // Next JSON text into `text`: true, or false at the clean end.
    Expected<bool> Next(std::string& text) {
        // skip white space
        for (;;) {
            while (m_pos < m_buf.size() && IsSpace(m_buf[m_pos])) {
                ++m_pos;
            }
            if (m_pos < m_buf.size()) {
                break;
            }
            // The input may end here, between two texts, without error: false goes to the caller
            // as it is, and so does a read error.
            if (auto more = Fill(); !more || !*more) {
                return more;
            }
        }
        // Dropping the consumed bytes keeps the buffer from growing with the whole stream. It must
        // come before `i` is taken, because it moves m_pos to 0.
        Compact();
        std::size_t i = m_pos;
        int depth = 0;
        bool in_string = false;
        bool escape = false;
        const char first = m_buf[m_pos];
        // A number, a bare word or a stray closer has no closing bracket or quote to wait for, so
        // its end is found by the next delimiter or the end of the input.
        const bool scalar = first != '{' && first != '[' && first != '"';
        for (;;) {
            // `i`, `depth` and the string flags outlive this loop, so a scan resumes where the
            // last chunk stopped, even between a backslash and the character it escapes.
            while (i < m_buf.size()) {
                const char c = m_buf[i];
                if (in_string) {
                    if (escape) {
                        escape = false;
                    } else if (c == '\\') {
                        escape = true;
                    } else if (c == '"') {
                        in_string = false;
                        if (depth == 0) {
                            return Take(i + 1, text);
                        }
                    }
                } else if (scalar) {
                    if (IsSpace(c) || c == '{' || c == '[' || c == '"' || c == '}' || c == ']' || c == ',') {
                        // The delimiter stays in the buffer for the next text. When the first
                        // character is itself a delimiter, as in "}" or ",", it is taken alone; an
                        // empty text would leave m_pos in place and the caller would never
                        // advance.
                        return Take(i == m_pos ? i + 1 : i, text);
                    }
                } else if (c == '"') {
                    in_string = true;
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if (c == '}' || c == ']') {
                    // Both kinds of bracket share one counter, so "[}" is cut as a complete text
                    // and it is left to the JSON parser to reject it.
                    if (--depth == 0) {
                        return Take(i + 1, text);
                    }
                }
                ++i;
            }
            if (m_buf.size() - m_pos > k_max_message) {
                return Fail("build output message too large");
            }
            auto more = Fill();
            if (!more) {
                return more;
            }
            if (!*more) {
                // Only a scalar may be finished by the end of the input; an open object, array or
                // string has been cut short.
                if (scalar) {
                    return Take(m_buf.size(), text);
                }
                return Fail("unexpected EOF");
            }
        }
    }

private:
    static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // `end` is an index into m_buf, one past the text. Bytes after it stay buffered, since one
    // chunk may hold several messages.
    bool Take(std::size_t end, std::string& text) {
        text.assign(m_buf, m_pos, end - m_pos);
        m_pos = end;
        return true;
    }

    void Compact() {
        if (m_pos > 0) {
            m_buf.erase(0, m_pos);
            m_pos = 0;
        }
    }

    // Appends more input: true, or false at the end of the input.
    Expected<bool> Fill() {
        // Clears only when every byte is consumed. In the middle of a text m_pos is below the
        // size, so neither it nor the caller's scan index is shifted.
        if (m_pos == m_buf.size()) {
            m_buf.clear();
            m_pos = 0;
        }
        char chunk[32 * 1024];
        const std::size_t n = m_in.Read(chunk);
        // A zero read means either the end or a failure; only the source's error text tells them
        // apart.
        if (n == 0) {
            if (std::string error = m_in.Error(); !error.empty()) {
                return Fail(std::move(error));
            }
            return false;
        }
        m_buf.append(chunk, n);
        return true;
    }

    ByteSource& m_in;
    std::string m_buf;
    std::size_t m_pos = 0;
};

// The builder's own output keeps its colours and cursor movement, but not the
// terminal's string commands (OSC, DCS, SOS, PM, APC), which set the clipboard,
// the window title or the terminal's settings: each is dropped up to its end
// (BEL, ST in either form, the next ESC or the end of the line). A command may
// begin in one message and end in a later one.
class StringCommandFilter {
public:
    // Returns what may be shown of `piece`. Pieces must be given in stream order, because an open
    // command and a held first byte carry over to the next call.
    std::string Apply(std::string_view piece) {
        std::string text = std::exchange(m_held, std::string()) + std::string(piece);
        std::string out;
        out.reserve(text.size());
        std::size_t i = 0;
        while (i < text.size()) {
            const auto c = static_cast<unsigned char>(text[i]);
            const bool last = i + 1 == text.size();
            const auto next = last ? 0 : static_cast<unsigned char>(text[i + 1]);
            // ESC and 0xC2 (the UTF-8 lead byte of the C1 controls) mean nothing without the byte
            // after them. Written out now, an ESC could join a "]" from the next message and start
            // a command on the terminal.
            if ((c == 0x1b || c == 0xc2) && last) {
                m_held = text.substr(i);  // what it starts is in the next piece
                break;
            }
            if (m_inside) {
                if (c == 0x07 || (c == 0x1b && next == '\\') || (c == 0xc2 && next == 0x9c)) {
                    m_inside = false;
                    i += c == 0x07 ? 1 : 2;
                } else if (c == 0x1b || c == '\n') {
                    // `i` is not advanced, so the same ESC or LF is looked at again outside the
                    // command, and an ESC can open the next command at once.
                    m_inside = false;  // ended without its terminator; the ESC or LF is kept
                } else {
                    ++i;
                }
                continue;
            }
            // The two rows are the same five commands: ESC plus a character, and the C1 control as
            // two UTF-8 bytes, so U+009D arrives as C2 9D.
            if ((c == 0x1b && (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_')) ||
                (c == 0xc2 && (next == 0x9d || next == 0x90 || next == 0x98 || next == 0x9e || next == 0x9f))) {
                m_inside = true;
                i += 2;
                continue;
            }
            out += static_cast<char>(c);
            ++i;
        }
        return out;
    }

private:
    bool m_inside = false;
    std::string m_held;
};

// Smaller units are kept once a larger one appears: 3600 gives "1h0m0s" and 200 gives "3m20s".
// Zero and negative input give "0s".
std::string GoDuration(std::int64_t seconds) {
    if (seconds <= 0) {
        return "0s";
    }
    const auto h = seconds / 3600;
    const auto m = (seconds % 3600) / 60;
    const auto s = seconds % 60;
    if (h > 0) {
        return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
    }
    if (m > 0) {
        return std::to_string(m) + "m" + std::to_string(s) + "s";
    }
    return std::to_string(s) + "s";
}

// Counts of one progress line as the server sent them, so they may be negative, or `current` may
// exceed `total`.
struct Progress {
    std::int64_t current = 0;
    std::int64_t total = 0;
    std::int64_t start = 0;
    bool hide_counts = false;
    std::string units;

    // Joins bar, counts and time left, each present only when the width and the counts allow it.
    // An empty result means there is nothing to measure, which the caller uses to tell a plain
    // status from a progress bar.
    std::string Text(int width, std::time_t now) const {
        if (current <= 0 && total <= 0) {
            return "";
        }
        if (total <= 0) {
            if (units.empty()) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%8s", HumanSize(static_cast<double>(current)).c_str());
                return buf;
            }
            return std::to_string(current) + " " + units;
        }
        // Clamped before the conversion: a server may send any counts.
        const double ratio = static_cast<double>(current) / static_cast<double>(total) * 100;
        // Halved to fit a bar of 50 cells: 1500 of 3000 is 50 percent, so 25 cells. The range 0 to
        // 50 also keeps the `50 - percentage` below from wrapping as an unsigned length.
        const int percentage = static_cast<int>(std::clamp(ratio, 0.0, 100.0)) / 2;
        std::string bar;
        if (width > 110) {
            bar = "[" + std::string(static_cast<std::size_t>(percentage), '=') + ">" +
                  std::string(static_cast<std::size_t>(50 - percentage), ' ') + "] ";
        }
        std::string numbers;
        if (!hide_counts) {
            char buf[128];
            if (units.empty() || units == "bytes") {
                // A total already passed says nothing useful, so only the current count is shown.
                if (current > total) {
                    std::snprintf(buf, sizeof buf, "%8s", HumanSize(static_cast<double>(current)).c_str());
                } else {
                    std::snprintf(buf, sizeof buf, "%8s/%s", HumanSize(static_cast<double>(current)).c_str(),
                                  HumanSize(static_cast<double>(total)).c_str());
                }
                numbers = buf;
            } else if (current > total) {
                numbers = std::to_string(current) + " " + units;
            } else {
                numbers = std::to_string(current) + "/" + std::to_string(total) + " " + units;
            }
        }
        std::string left;
        // `current > 0` guards the division below, and without a start time there is no rate to
        // work from.
        if (current < total && width > 50 && current > 0 && start > 0) {
            // Average seconds per unit so far, applied to the rest: 1 of 3 done in 100 seconds
            // leaves 2 * 100, shown as "3m20s".
            const double per = static_cast<double>(now - start) / static_cast<double>(current);
            const double seconds = per * static_cast<double>(total - current);
            // A start in the future makes the estimate negative, which becomes 0. The upper cap is
            // needed because converting a double beyond the int64 range is undefined.
            const std::int64_t whole = seconds <= 0 ? 0
                                       : seconds < 1e18 ? static_cast<std::int64_t>(seconds)
                                                        : std::int64_t{1000000000000000000};
            left = " " + GoDuration(whole);
        }
        return bar + numbers + left;
    }
};

// Local time with nine fraction digits and the zone offset, or "Z" at offset zero.
std::string TimeStamp(std::int64_t sec, std::int64_t nsec) {
    const std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nsec));
    std::string out = std::string(date) + frac;
    const long off = tm.tm_gmtoff;
    if (off == 0) {
        out += "Z";
    } else {
        char z[64];
        // The sign is printed separately and the parts are taken from the absolute value, so
        // -12600 becomes "-03:30".
        std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                      (std::labs(off) % 3600) / 60);
        out += z;
    }
    return out;
}

// Reads the members of one message that may be absent or null; the first one
// present with the wrong type is the outcome's error, and the reads after it
// do nothing.
class Members {
public:
    explicit Members(const nlohmann::json& j) : m_j(j) {}

    // Leaves `out` untouched when the member is absent, null or of the wrong type, so the caller's
    // initial value serves as the default.
    Members& Text(const char* key, std::string& out) {
        if (const nlohmann::json* value = find(key)) {
            if (value->is_string()) {
                out = value->get<std::string>();
            } else {
                m_outcome = wrong_type(key, "a text");
            }
        }
        return *this;
    }

    Members& Int(const char* key, std::int64_t& out) {
        if (const nlohmann::json* value = find(key)) {
            // A fraction such as 1.0 or a quoted number is refused, not converted.
            if (value->is_number_integer()) {
                out = value->get<std::int64_t>();
            } else {
                m_outcome = wrong_type(key, "an integer");
            }
        }
        return *this;
    }

    const Expected<void>& Outcome() const { return m_outcome; }

private:
    static Unexpected<Error> wrong_type(const char* key, const char* expected) {
        return Fail(std::string("cannot read build output: member \"") + key + "\" is not " + expected);
    }

    const nlohmann::json* find(const char* key) const {
        // This is what makes the first error stick: later reads find nothing and cannot replace
        // it.
        if (!m_outcome) {
            return nullptr;
        }
        auto it = m_j.find(key);
        return it == m_j.end() || it->is_null() ? nullptr : &*it;
    }

    const nlohmann::json& m_j;
    Expected<void> m_outcome;
};

}  // namespace

// Each message passes the same stages in order: validity, `aux`, member types, error objects, then
// display. Later stages rely on the earlier ones, for instance on the value being an object.
Expected<void, MessageStreamFailure> RenderBuildMessages(ByteSource& in, std::ostream& out,
                                                         const MessageStreamOptions& options,
                                                         const std::function<void(const nlohmann::json&)>& on_aux,
                                                         std::size_t* messages) {
    JsonTextReader reader(in);
    std::size_t count_storage = 0;
    std::size_t& count = messages != nullptr ? *messages : count_storage;
    count = 0;
    // A value is the line's row within the current block, counted from 0 at the top.
    std::map<std::string, std::size_t> ids;  // progress lines on screen, by id
    // Lives outside the loop because a command may span messages.
    StringCommandFilter stream_filter;
    std::string text;
    // For failures found here, not reported by the stream, hence from_stream false and code 0.
    const auto fail = [](std::string message) {
        return Unexpected(MessageStreamFailure{false, std::move(message), 0});
    };
    for (;;) {
        auto next = reader.Next(text);
        if (!next) {
            return fail(next.error().message());
        }
        if (!*next) {
            break;
        }
        // Counted before the checks, so a text that is then refused is included.
        ++count;
        // Must come before the parse, so that a deeply nested value is never built or handed to
        // on_aux.
        if (cr::lib::json::NestsDeeperThan(text)) {
            return fail("cannot read build output: exceeded max depth");
        }
        // With exceptions turned off, a syntax error comes back as a discarded value.
        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded()) {
            return fail("cannot read build output: invalid JSON");
        }
        if (!j.is_object()) {
            return fail("cannot read build output: a message is not a JSON object");
        }
        if (auto aux = j.find("aux"); aux != j.end() && !aux->is_null()) {
            if (on_aux) {
                on_aux(*aux);
            }
            // Skips the rest of the message, so its other members are ignored and the block of
            // progress lines stays open.
            continue;
        }
        std::string stream, status, progress_message, id, from, error_message;
        std::int64_t time_sec = 0, time_nano = 0;
        // Held by value: Outcome() returns a reference into the temporary Members, which is gone
        // after this statement.
        const Expected<void> read = Members(j)
                                        .Text("stream", stream)
                                        .Text("status", status)
                                        .Text("progress", progress_message)
                                        .Text("id", id)
                                        .Text("from", from)
                                        .Text("error", error_message)
                                        .Int("time", time_sec)
                                        .Int("timeNano", time_nano)
                                        .Outcome();
        if (!read) {
            return fail(read.error().message());
        }
        // The metadata fields are single-line text from the server.
        status = SafeLine(status);
        progress_message = SafeLine(progress_message);
        id = SafeLine(id);
        from = SafeLine(from);
        std::optional<Progress> progress;
        if (auto pd = j.find("progressDetail"); pd != j.end() && !pd->is_null()) {
            if (!pd->is_object()) {
                return fail("cannot read build output: member \"progressDetail\" is not an object");
            }
            Progress p;
            const Expected<void> read = Members(*pd)
                                            .Int("current", p.current)
                                            .Int("total", p.total)
                                            .Int("start", p.start)
                                            .Text("units", p.units)
                                            .Outcome();
            if (!read) {
                return fail(read.error().message());
            }
            p.units = SafeLine(p.units);
            // Unlike the members above, a value of another type is ignored here and the counts
            // stay visible.
            if (auto hc = pd->find("hidecounts"); hc != pd->end() && hc->is_boolean()) {
                p.hide_counts = hc->get<bool>();
            }
            progress = p;
        }

        // An error object ends the stream.
        if (auto ed = j.find("errorDetail"); ed != j.end() && !ed->is_null()) {
            if (!ed->is_object()) {
                return fail("cannot read build output: member \"errorDetail\" is not an object");
            }
            MessageStreamFailure f{true, "", 0};
            std::int64_t code = 0;
            const Expected<void> read = Members(*ed).Text("message", f.message).Int("code", code).Outcome();
            if (!read) {
                return fail(read.error().message());
            }
            // Reported as a failure of the run, so from_stream is false and the object's own
            // message is dropped.
            if (code == 401) {
                return fail("authentication is required");
            }
            f.code = static_cast<int>(code);
            return Unexpected(std::move(f));
        }
        if (!error_message.empty()) {
            // An old-style error without its detail object is still an error.
            return Unexpected(MessageStreamFailure{true, error_message, 0});
        }

        std::size_t diff = 0;
        if (!id.empty() && (progress || !progress_message.empty())) {
            auto it = ids.find(id);
            std::size_t line;
            if (it == ids.end()) {
                line = ids.size();
                ids[id] = line;
                if (options.terminal) {
                    // Opens a new row at the bottom, so that the cursor rests just below the block
                    // between messages.
                    out << "\n";
                }
            } else {
                line = it->second;
            }
            // Rows from the resting place up to this line. A new id gives 1; with two ids on
            // screen, the first one gives 2 - 0 = 2.
            diff = ids.size() - line;
            if (options.terminal && diff > 0) {
                out << "\x1b[" << diff << "A";
            }
        } else {
            // Other output has scrolled the screen, so the old rows can no longer be reached; the
            // next progress id starts a new block.
            ids.clear();
        }

        const int width = options.width;
        const std::time_t now = options.now ? options.now() : std::time(nullptr);
        const std::string progress_text = progress ? progress->Text(width, now) : std::string();
        std::string endl;
        bool show = true;
        // Erases the row and returns to column one, as a shorter text would leave the end of the
        // old one. Ending in "\r" instead of a newline keeps the cursor on that row.
        if (options.terminal && stream.empty() && progress) {
            out << "\x1b[2K";
            endl = "\r";
            // An empty progressDetail gives an empty text and does not come here, so its status is
            // still printed off a terminal.
            out << endl;
        } else if (progress && !progress_text.empty()) {
            show = false;  // no progress bars off a terminal
        }
        if (show) {
            // The nanosecond time carries the full instant and wins over `time`: 1500000000 splits
            // into second 1 and fraction .500000000.
            if (time_nano != 0) {
                out << TimeStamp(time_nano / 1000000000, time_nano % 1000000000) << " ";
            } else if (time_sec != 0) {
                out << TimeStamp(time_sec, 0) << " ";
            }
            if (!id.empty()) {
                out << id << ": ";
            }
            if (!from.empty()) {
                out << "(from " << from << ") ";
            }
            if (progress && options.terminal) {
                out << status << " " << progress_text << endl;
            } else if (!progress_message.empty()) {
                out << status << " " << progress_message << endl;
            } else if (!stream.empty()) {
                // Stream text brings its own line breaks, so none is added, unlike the plain
                // status below.
                out << stream_filter.Apply(stream) << endl;
            } else {
                out << status << endl << "\n";
            }
        }
        // Undoes the upward move by the same count, back to the resting place below the block.
        if (!id.empty() && options.terminal && diff > 0) {
            out << "\x1b[" << diff << "B";
        }
        // Progress must appear as it happens, not when the buffer fills.
        out.flush();
    }
    return {};
}

}  // namespace cr::lib
