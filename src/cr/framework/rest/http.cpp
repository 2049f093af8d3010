#include <cr/framework/rest/http.hpp>

#include <algorithm>

namespace cr::fw {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lo(x) == lo(y);
           });
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
    std::string out(key);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (!upper && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        upper = (c == '-');
    }
    return out;
}

void HeaderMap::Add(std::string_view name, std::string value) {
    for (auto& [n, values] : m_entries) {
        if (n == name) {
            values.push_back(std::move(value));
            return;
        }
    }
    m_entries.emplace_back(std::string(name), std::vector<std::string>{std::move(value)});
}

void HeaderMap::Set(std::string_view name, std::string value) {
    for (auto& [n, values] : m_entries) {
        if (n == name) {
            values.assign(1, std::move(value));
            return;
        }
    }
    m_entries.emplace_back(std::string(name), std::vector<std::string>{std::move(value)});
}

const std::vector<std::string>* HeaderMap::Values(std::string_view name) const {
    for (const auto& [n, values] : m_entries) {
        if (n == name) {
            return &values;
        }
    }
    for (const auto& [n, values] : m_entries) {
        if (iequals(n, name)) {
            return &values;
        }
    }
    return nullptr;
}

std::string HeaderMap::Get(std::string_view name) const {
    const auto* values = Values(name);
    return (values && !values->empty()) ? values->front() : std::string();
}

bool HeaderMap::Has(std::string_view name) const {
    const auto* values = Values(name);
    return values && !values->empty();
}

void HeaderMap::Del(std::string_view name) {
    std::erase_if(m_entries, [&](const Entry& e) { return iequals(e.first, name); });
}

}  // namespace cr::fw
