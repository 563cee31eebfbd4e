// The JSON value type by name alone, for a header that declares a routine
// returning or taking one: nlohmann/json's forward header, a few lines, in
// place of the whole library, which only the files that build or print JSON
// include (through cli/ui/json_output.h).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace marovel::ui {

using Json = nlohmann::ordered_json;

}  // namespace marovel::ui
