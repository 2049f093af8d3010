#pragma once
// Rendering of the build-message stream: a sequence of JSON objects such as
//   {"stream":"Step 1/2 : FROM base\n"}
//   {"status":"Pulling","id":"abc","progressDetail":{"current":1,"total":2}}
//   {"aux":{"ID":"sha256:..."}}
//   {"errorDetail":{"message":"...","code":1}}
// written as a console would show it. Progress lines with an `id` are redrawn
// in place on a terminal and left out otherwise.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include <cr/lib/buildctx/source.hpp>
#include <cr/lib/expected/expected.hpp>

namespace cr::lib {

struct MessageStreamOptions {
    bool terminal = false;  // `out` is a terminal: cursor movement and progress bars
    int width = 80;         // terminal width in columns
    std::function<std::time_t()> now;  // clock for the time-left estimate; default: time()
};

// How a rendered stream ended when it did not end cleanly.
struct MessageStreamFailure {
    bool from_stream = false;  // an error object of the stream (message and code)
    std::string message;
    int code = 0;  // as the object carries it; 0 when it has none
};

// Reads the stream to its end (or to the first error object) and writes it
// on `out`. An `aux` object is handed to `on_aux` instead of being shown.
// A stream that is not a sequence of JSON objects ends with a failure whose
// text says so; an error object whose code is 401
// ends with "authentication is required". `messages`, when given, receives the
// number of JSON objects read.
Expected<void, MessageStreamFailure> RenderBuildMessages(ByteSource& in, std::ostream& out,
                                                         const MessageStreamOptions& options,
                                                         const std::function<void(const nlohmann::json&)>& on_aux,
                                                         std::size_t* messages = nullptr);

// Size in the decimal units of the build output: 4 significant digits and one of
// B, kB, MB, GB, ... ("2.048kB", "999B", "1.074GB").
std::string HumanSize(double size);

}  // namespace cr::lib
