// The one error type of the program: a message and the chain of causes below it.
//
// Each layer wraps the error of the layer beneath with a short context, so an
// error reads outermost first: "解码失败: a.png: not a PNG file". Formatting
// with "{}" shows the outermost message alone, "{:#}" the whole chain joined
// by ": ".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ferrowin {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }
    Error(std::string message, Error cause);

    // An operating-system error, for example from errno or std::filesystem.
    static Error from_os(int errno_value);
    static Error from_os(const std::error_code& code);

    const std::string& message() const { return chain_.front(); }
    // Messages outermost first; the first is message(), the rest the causes.
    const std::vector<std::string>& chain() const { return chain_; }
    bool has_cause() const { return chain_.size() > 1; }

    // This error as the cause of a new outer message.
    Error context(std::string outer) &&;
    Error context(std::string outer) const&;

    // The whole chain, outermost first, joined by ": ".
    std::string full() const;

private:
    std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Wraps the error of a failed result in an outer message; a success passes through.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
    if (!result) return std::unexpected(std::move(result.error()).context(std::move(outer)));
    return result;
}

}  // namespace ferrowin

// Hands a failed Result or Status on to the caller unchanged, else yields the
// value: `auto text = TRY(read_utf8_file(path));`, `TRY(write_atomic(p, b));`.
// A GCC statement expression, so it only stands in functions that return a
// Result or a Status.
#define TRY(...)                                                                                    \
    ({                                                                                              \
        auto ferrowin_try_result_ = (__VA_ARGS__);                                                  \
        if (!ferrowin_try_result_) return std::unexpected(std::move(ferrowin_try_result_.error())); \
        *std::move(ferrowin_try_result_);                                                           \
    })

template <>
struct fmt::formatter<ferrowin::Error> {
    bool alternate = false;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for ferrowin::Error");
        return it;
    }

    auto format(const ferrowin::Error& error, fmt::format_context& ctx) const {
        if (!alternate) return fmt::format_to(ctx.out(), "{}", error.message());
        return fmt::format_to(ctx.out(), "{}", error.full());
    }
};
