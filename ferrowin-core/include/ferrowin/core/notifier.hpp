// The engine's notification hook, implemented by the desktop side.
#pragma once

#include <string_view>

namespace ferrowin::core {

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows one desktop notification. Called from several workers at once;
    // failures are the implementation's own business.
    virtual void show_notification(std::string_view title, std::string_view body) = 0;
};

}  // namespace ferrowin::core
