#pragma once
// Trace printers and the process-wide `Logger`. Every diagnostic line of the
// plug-in goes through `Logger()`; it is the null printer unless the user
// turned tracing on (VELMORA_TRACE or the host's trace setting).
#include <cr/lib/expected/expected.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace cr::fw {

class Printer {
public:
    virtual ~Printer() = default;
    // Each call writes one entry: the text, followed by a line break when it
    // does not already end with one. Callers format first (Printf takes the
    // already formatted text). Entries from two tasks never mix.
    virtual void Print(std::string_view text) = 0;
    virtual void Printf(std::string_view text) = 0;
    virtual void Println(std::string_view text) = 0;
    // True for the null printer; lets callers skip building dumps nobody sees.
    virtual bool IsNull() const { return false; }
};

class Closer {
public:
    virtual ~Closer() = default;
    // The error reads "close: <reason>".
    virtual Expected<void> Close() = 0;
};

class PrinterCloser : public Printer, public Closer {};

class NullLogger : public Printer {
public:
    void Print(std::string_view) override {}
    void Printf(std::string_view) override {}
    void Println(std::string_view) override {}
    bool IsNull() const override { return true; }
};

// Printer from a trace setting: "" or "false" (any case) → null printer;
// "true" → standard error; anything else → `NewFileLogger` of the setting.
std::unique_ptr<Printer> NewLogger(std::string_view setting);

// Printer appending to `path` (created with 0600 when missing). When the file
// cannot be opened, prints the translated "An error occurred when creating
// log file ..." on standard error and returns a printer on standard error.
std::unique_ptr<PrinterCloser> NewFileLogger(const std::string& path);

// The process-wide trace printer (the null printer until `SetLogger`).
Printer& Logger();
// Replaces the process-wide printer (done once, before any command runs).
void SetLogger(std::unique_ptr<Printer> printer);
// Closes the process-wide printer when it is a Closer and puts the null
// printer back; fails with the close error.
Expected<void> CloseLogger();

}  // namespace cr::fw
