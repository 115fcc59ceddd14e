/*
 * Builds and flattens the error chain. The two-argument constructor puts a new message in front of
 * every link of its cause. context wraps an existing error that way, from_os takes the system's
 * text, and full joins the links into one line.
 */
#include "ferrowin/error.hpp"

namespace ferrowin {

Error::Error(std::string message, Error cause) {
    chain_.reserve(cause.chain_.size() + 1);
    chain_.push_back(std::move(message));
    for (auto& link : cause.chain_) chain_.push_back(std::move(link));
}

Error Error::from_os(int errno_value) { return Error(std::system_category().message(errno_value)); }

Error Error::from_os(const std::error_code& code) { return Error(code.message()); }

Error Error::context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

// The const overload wraps a copy, so the original error stays usable after the call.
Error Error::context(std::string outer) const& { return Error(std::move(outer), Error(*this)); }

std::string Error::full() const {
    std::string text;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i != 0) text += ": ";
        text += chain_[i];
    }
    return text;
}

}  // namespace ferrowin
