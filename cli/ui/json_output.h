// JSON output, with nlohmann/json. Members keep the order they are set in,
// and text that is not UTF-8 (a host path may hold any bytes) is printed
// with U+FFFD in place of the bad bytes rather than failing the command.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "cli/ui/json_type.h"

namespace marovel::ui {

// One line, no spaces.
inline std::string JsonText(const Json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace marovel::ui
