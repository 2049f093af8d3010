/*
 * Splits the text into lines of cells, then writes it out again with the columns padded. Align
 * does the splitting and Formatter the output, recursing one column deeper for each block of lines
 * that share a column. m_widths is the stack that ties the recursion together: it holds the widths
 * of the columns enclosing the lines being handled. Cells are views into the caller's text, which
 * has to stay alive until run() returns.
 */
#include <cr/lib/cli/aligner.hpp>

#include <algorithm>
#include <vector>

namespace cr::lib::cli {
namespace {

constexpr std::size_t k_min_width = 1;
constexpr std::size_t k_padding = 2;

struct Cell {
    std::string_view text;
    std::size_t width = 0;
};

using Line = std::vector<Cell>;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 count
// as one character.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

class Formatter {
public:
    explicit Formatter(std::vector<Line> lines) : m_lines(std::move(lines)) {}

    std::string run() {
        format(0, m_lines.size());
        return std::move(m_out);
    }

private:
    // A column exists in a line when the line has a tab-terminated cell there.
    bool has_column(std::size_t line, std::size_t column) const {
        return column + 1 < m_lines[line].size();
    }

    // Handles the lines [line0, line1) for the column numbered by the stack depth. Lines before a
    // block are written first, then the block is measured and passed down with its width pushed.
    // With "a\tb\tc" above "aaa\tb", column 0 is 3 + 2 = 5 wide; column 1 exists in the first line
    // alone and is 1 + 2 = 3 wide there.
    void format(std::size_t line0, std::size_t line1) {
        const std::size_t column = m_widths.size();
        for (std::size_t current = line0; current < line1; ++current) {
            if (!has_column(current, column)) {
                continue;
            }
            write_lines(line0, current);
            // From here line0 marks the first line not yet written, which keeps a line from being
            // output twice.
            line0 = current;
            std::size_t width = k_min_width;
            for (; current < line1 && has_column(current, column); ++current) {
                width = std::max(width, m_lines[current][column].width + k_padding);
            }
            m_widths.push_back(width);
            format(line0, current);
            m_widths.pop_back();
            line0 = current;
        }
        write_lines(line0, line1);
    }

    void write_lines(std::size_t line0, std::size_t line1) {
        for (std::size_t i = line0; i < line1; ++i) {
            const Line& line = m_lines[i];
            for (std::size_t j = 0; j < line.size(); ++j) {
                m_out.append(line[j].text);
                // Cells beyond the measured columns, such as the text after the last tab, get no
                // padding.
                if (j < m_widths.size() && m_widths[j] > line[j].width) {
                    m_out.append(m_widths[j] - line[j].width, ' ');
                }
            }
            if (i + 1 < m_lines.size()) {
                m_out.push_back('\n');
            }
        }
    }

    std::vector<Line> m_lines;
    std::vector<std::size_t> m_widths;
    std::string m_out;
};

}  // namespace

std::string Align(std::string_view text) {
    std::vector<Line> lines;
    Line line;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A tab or \v ends a cell; a line break or \f ends the cell and its line. A \f therefore
        // comes out as a line break.
        if (c == '\t' || c == '\v' || c == '\n' || c == '\f') {
            const std::string_view cell = text.substr(start, i - start);
            line.push_back(Cell{cell, char_count(cell)});
            start = i + 1;
            if (c == '\n' || c == '\f') {
                lines.push_back(std::move(line));
                line.clear();
            }
        }
    }
    // The unterminated rest is a last cell only when it is not empty.
    if (start < text.size()) {
        const std::string_view cell = text.substr(start);
        line.push_back(Cell{cell, char_count(cell)});
    }
    // Added even when empty: write_lines puts no break after the last line, so "a\n" needs this
    // empty second line to keep its final break.
    lines.push_back(std::move(line));
    return Formatter(std::move(lines)).run();
}

}  // namespace cr::lib::cli
