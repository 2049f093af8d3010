#pragma once
// A trace printer that appends its entries to a string, each ending in a line
// break as the logger's are, for tests that read the trace:
//   std::string trace;
//   cr::fw::SetLogger(std::make_unique<cr::test::CapturePrinter>(&trace));
#include <string>
#include <string_view>

#include <cr/framework/trace/logger.hpp>

namespace cr::test {

class CapturePrinter : public fw::Printer {
public:
    explicit CapturePrinter(std::string* out) : m_out(out) {}
    void Print(std::string_view t) override { entry(t); }
    void Printf(std::string_view t) override { entry(t); }
    void Println(std::string_view t) override { entry(t); }

private:
    void entry(std::string_view t) {
        m_out->append(t);
        if (t.empty() || t.back() != '\n') {
            m_out->push_back('\n');
        }
    }
    std::string* m_out;
};

}  // namespace cr::test
