// STUB until the history store lands.
#include "ferrowin/core/history.hpp"

namespace ferrowin::core {

// Holds no state and wraps no database.
class HistoryStore {};

// Every open succeeds, whatever the path, and returns a new empty store.
Result<std::shared_ptr<HistoryStore>> open_history_store(const std::filesystem::path&) {
    return std::make_shared<HistoryStore>();
}
// The row's fields are accepted and dropped.
void insert_history_row(HistoryStore&, std::string_view, const std::filesystem::path&, const std::filesystem::path&,
                        std::uint64_t, std::uint64_t, std::string_view, std::string_view) {}
// Always returns an empty list, for any limit or task.
Result<std::vector<HistoryRow>> list_history(std::optional<std::uint32_t>, std::optional<std::string>) {
    return std::vector<HistoryRow>{};
}

}  // namespace ferrowin::core
