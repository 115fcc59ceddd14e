// Moving the legacy `[[tasks]]` of the configuration file into task folders.
#pragma once

#include <string>
#include <vector>

#include "ferrowin/error.hpp"

namespace ferrowin::app::commands {

struct MigrationReport {
    std::vector<std::string> migrated;  // task names, in file order
    std::vector<std::string> skipped;   // "{name}（{reason}）", in file order
    bool operator==(const MigrationReport&) const = default;
};

// Migrates every legacy task of the configuration file (FERRO_WIN_CONFIG, else
// the data folder's). Only when none was skipped is the file backed up as
// *.toml.bak and rewritten with its `general` table alone.
Result<MigrationReport> migrate_legacy_tasks();

}  // namespace ferrowin::app::commands
