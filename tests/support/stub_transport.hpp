#pragma once
// A transport for client tests: records every request (a streamed body read
// into `body`) and answers from a queue the test fills.
//
//   auto stub = std::make_shared<cr::test::StubTransport>();
//   stub->Respond(401, "{}").Respond(200, "[]");
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <cr/framework/rest/http.hpp>

namespace cr::test {

class StubTransport : public fw::Transport {
public:
    // An answer with the status line "<status>", or "<status> <reason>".
    StubTransport& Respond(int status, std::string body, std::string reason = "") {
        fw::HttpResponse r;
        r.status_code = status;
        r.status = std::to_string(status) + (reason.empty() ? "" : " " + reason);
        r.body = std::move(body);
        m_answers.push_back(fw::RoundTripResult{r, std::nullopt});
        return *this;
    }
    // No answer: the transport fails with `text`, timed out or not.
    StubTransport& Fail(std::string text, bool timeout) {
        m_answers.push_back(fw::RoundTripResult{std::nullopt, fw::TransportError{std::move(text), timeout}});
        return *this;
    }
    // A request beyond the queued answers fails the test and the request.
    fw::RoundTripResult RoundTrip(fw::HttpRequest& request) override {
        requests.push_back(request);
        if (request.stream) {
            std::string body;
            char buf[4096];
            while (std::size_t n = request.stream->Read(buf, sizeof buf)) {
                body.append(buf, n);
            }
            requests.back().body = body;
        }
        if (m_answers.empty()) {
            ADD_FAILURE() << "unexpected request " << request.method << " " << request.url;
            return {std::nullopt, fw::TransportError{"no answer", false}};
        }
        fw::RoundTripResult r = m_answers.front();
        m_answers.pop_front();
        return r;
    }
    bool AllUsed() const { return m_answers.empty(); }

    std::vector<fw::HttpRequest> requests;

private:
    std::deque<fw::RoundTripResult> m_answers;
};

}  // namespace cr::test
