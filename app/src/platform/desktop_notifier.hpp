// The desktop's notifications for the engine: a freedesktop notification
// through libnotify. Showing one never fails to the caller; without a
// notification service nothing is shown.
#pragma once

#include <string_view>

#include "ferrowin/core/notifier.hpp"

namespace ferrowin::app {

class DesktopNotifier : public core::Notifier {
public:
    void show_notification(std::string_view title, std::string_view body) override;
};

}  // namespace ferrowin::app
