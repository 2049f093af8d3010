/*
 * Lays out text cells in columns padded to a common width. Add splits cells at line breaks and
 * stores the resulting screen lines; Print measures them together with the headers, writes them
 * through FormatLine and empties the store. The widths outlive a Print, so later batches line up
 * with earlier ones unless a wider cell arrives.
 */
#include <cr/framework/terminal/color.hpp>
#include <cr/framework/terminal/table.hpp>

#include <algorithm>
#include <ostream>

namespace cr::fw::terminal {

namespace {

// Returns at least one entry: "" gives one empty line, and "a\n" gives "a" and an empty line.
std::vector<std::string> SplitLines(const std::string& cell) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = cell.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(cell.substr(start));
            break;
        }
        lines.push_back(cell.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace

// m_max_sizes is declared after m_headers, so it reads the size of the headers already moved in.
Table::Table(std::ostream& out, std::vector<std::string> headers)
    : m_out(&out), m_headers(std::move(headers)), m_max_sizes(m_headers.size(), 0) {}

void Table::Add(std::vector<std::string> cells) {
    if (cells.size() > m_headers.size()) {
        cells.resize(m_headers.size());
    }
    std::vector<std::vector<std::string>> split;
    std::size_t height = 0;
    for (const auto& cell : cells) {
        split.push_back(SplitLines(cell));
        height = std::max(height, split.back().size());
    }
    for (std::size_t line = 0; line < height; ++line) {
        std::vector<std::string> row;
        row.reserve(split.size());
        for (const auto& lines : split) {
            // Shorter cells are filled with empty text so that later columns keep their place.
            row.push_back(line < lines.size() ? lines[line] : std::string());
        }
        m_rows.push_back(std::move(row));
    }
}

void Table::Print() {
    auto grow = [this](const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size() && i < m_max_sizes.size(); ++i) {
            auto width = static_cast<std::size_t>(DisplayWidth(cells[i]));
            m_max_sizes[i] = std::max(m_max_sizes[i], width);
        }
    };
    // Measuring must finish before the first line is written, or early lines would be padded too
    // little.
    for (const auto& row : m_rows) {
        grow(row);
    }
    grow(m_headers);

    if (!m_header_printed) {
        *m_out << FormatLine(m_headers, true);
        m_header_printed = true;
    }
    for (const auto& row : m_rows) {
        *m_out << FormatLine(row, false);
    }
    m_rows.clear();
    m_out->flush();
}

std::string Table::FormatLine(const std::vector<std::string>& cells, bool header_row) const {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        std::string text;
        if (header_row) {
            text = HeaderColor(cells[i]);
        } else if (i == 0) {
            text = TableContentHeaderColor(cells[i]);
        } else {
            text = cells[i];
        }
        line += text;
        // The last header column gets no padding. Width is taken from the plain cell, not the
        // coloured text: "ab" in a column of 6 gets 4 spaces, then the 3 that separate columns.
        if (i + 1 < m_headers.size()) {
            auto width = static_cast<std::size_t>(DisplayWidth(cells[i]));
            if (m_max_sizes[i] > width) {
                line.append(m_max_sizes[i] - width, ' ');
            }
        }
        line += "   ";
    }
    line += '\n';
    return line;
}

}  // namespace cr::fw::terminal
