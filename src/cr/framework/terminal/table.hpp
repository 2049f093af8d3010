#pragma once
// Column-aligned tables. Rows are buffered until `Print`; the header is printed
// by the first `Print`; column widths only grow from one `Print` to the next.
#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace cr::fw::terminal {

class Table {
public:
    Table(std::ostream& out, std::vector<std::string> headers);

    // Adds a row; a cell holding line breaks spreads over several lines. Cells
    // beyond the number of headers are dropped.
    void Add(std::vector<std::string> cells);
    // Writes the header (first time only) and the rows added since the last call.
    void Print();

private:
    std::string FormatLine(const std::vector<std::string>& cells, bool header_row) const;

    std::ostream* m_out;
    std::vector<std::string> m_headers;
    bool m_header_printed = false;
    std::vector<std::size_t> m_max_sizes;
    std::vector<std::vector<std::string>> m_rows;
};

using PrintableTable = Table;

}  // namespace cr::fw::terminal
