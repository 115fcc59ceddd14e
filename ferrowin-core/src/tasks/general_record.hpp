// The `general` table as a TOML record, shared by the configuration reader and
// the legacy reader so both read it by the same rules.
#pragma once

#include "ferrowin/core/general_config.hpp"
#include "tasks/toml_record.hpp"

namespace ferrowin::core::toml_record {

template <>
struct Value<General> {
    static Result<General> read(const toml::node& node, std::string_view path);
};

}  // namespace ferrowin::core::toml_record
