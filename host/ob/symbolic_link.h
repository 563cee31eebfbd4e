// Symbolic link objects: a name that stands for another path. The target is
// text, resolved at each use, so a link may point at a device that comes and
// goes.
#pragma once

#include <string>
#include <string_view>

#include "host/ob/object.h"

namespace host::ob {

class SymbolicLink final : public Object {
public:
    explicit SymbolicLink(std::u16string_view target) : Object(ObjectKind::SymbolicLink), target_(target) {}
    const std::u16string& target() const { return target_; }

private:
    const std::u16string target_;
};

}  // namespace host::ob
