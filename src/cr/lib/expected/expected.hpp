#pragma once
// The error return of everything below the commands: an operation that can fail
// returns `Expected<T>`, either its value or the `Error` that says why not.
// `Expected<void>` is the form for operations without a value. Operations that
// fail with more than a sentence (a transport failure with its kind, a prompt
// that was interrupted) name their own error type as the second parameter.
//
//   Expected<Config> Load(const std::string& path);
//   ...
//   auto config = Load(path);
//   if (!config) {
//       report(config.error().message());
//   }
//
// The commands turn an error into "FAILED" and stop with `Abort`; nothing below
// them prints, throws for a failure, or ends the process. The shape follows the
// standard `expected`, so a later move to it changes names only.
#include <cassert>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace cr {

// Why an operation failed: one or more texts ready to show the user. Most
// failures have one; a service call passes on every error the server listed.
class Error {
public:
    explicit Error(std::string message) : m_messages{std::move(message)} {}
    // `messages` must not be empty.
    explicit Error(std::vector<std::string> messages) : m_messages(std::move(messages)) {
        assert(!m_messages.empty());
    }

    // The first (usually the only) text.
    const std::string& message() const { return m_messages.front(); }
    const std::vector<std::string>& messages() const { return m_messages; }

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> m_messages;
};

// Wraps an error so that it converts to any `Expected<T, E>`.
template <typename E>
class Unexpected {
public:
    explicit Unexpected(E error) : m_error(std::move(error)) {}
    E& error() & { return m_error; }
    E&& error() && { return std::move(m_error); }

private:
    E m_error;
};

// The usual failure: one text, or the list of texts.
inline Unexpected<Error> Fail(std::string message) { return Unexpected<Error>(Error(std::move(message))); }
inline Unexpected<Error> Fail(std::vector<std::string> messages) {
    return Unexpected<Error>(Error(std::move(messages)));
}

// Reading the value of an `Expected` that holds an error is a fault of the caller.
class BadExpectedAccess : public std::logic_error {
public:
    BadExpectedAccess() : std::logic_error("value of an Expected that holds an error") {}
};

template <typename T, typename E = Error>
class [[nodiscard]] Expected {
public:
    using value_type = T;
    using error_type = E;

    Expected()
        requires std::is_default_constructible_v<T>
        : m_state(std::in_place_index<0>) {}
    template <typename U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
    Expected(U&& value) : m_state(std::in_place_index<0>, std::forward<U>(value)) {}
    template <typename G>
        requires std::is_constructible_v<E, G &&>
    Expected(Unexpected<G> error) : m_state(std::in_place_index<1>, std::move(error).error()) {}

    bool has_value() const { return m_state.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return checked(), std::get<0>(m_state); }
    const T& value() const& { return checked(), std::get<0>(m_state); }
    T&& value() && { return checked(), std::move(std::get<0>(m_state)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(m_state) : static_cast<T>(std::forward<U>(fallback));
    }

    // Only when `has_value()` is false.
    E& error() & { return std::get<1>(m_state); }
    const E& error() const& { return std::get<1>(m_state); }
    E&& error() && { return std::move(std::get<1>(m_state)); }

private:
    void checked() const {
        if (!has_value()) {
            throw BadExpectedAccess();
        }
    }

    std::variant<T, E> m_state;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    template <typename G>
        requires std::is_constructible_v<E, G &&>
    Expected(Unexpected<G> error) : m_error(std::in_place, std::move(error).error()) {}

    bool has_value() const { return !m_error.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const {
        if (!has_value()) {
            throw BadExpectedAccess();
        }
    }

    // Only when `has_value()` is false.
    E& error() & { return *m_error; }
    const E& error() const& { return *m_error; }
    E&& error() && { return std::move(*m_error); }

private:
    std::optional<E> m_error;
};

// The first error text of `outcome`, nothing on success: the shape in which a
// test compares an outcome with the exact text it expects.
template <typename T>
std::optional<std::string> ErrorText(const Expected<T>& outcome) {
    if (outcome) {
        return std::nullopt;
    }
    return outcome.error().message();
}

}  // namespace cr
