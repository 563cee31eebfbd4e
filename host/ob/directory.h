// Object directories: named children compared case-insensitively, each held
// by one reference. Guarded by the namespace lock, which the Namespace holds
// around every call.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/ob/object.h"

namespace host::ob {

class Directory final : public Object {
public:
    Directory() : Object(ObjectKind::Directory) {}

    // The child of that name, or nullptr (no reference is added).
    Object* Find(std::u16string_view name) const;
    // Takes over one reference of `child`.
    void Add(std::u16string_view name, Object* child);
    // Gives the directory's reference back to the caller.
    Object* Remove(std::u16string_view name);
    std::vector<std::u16string> Names() const;
    bool empty() const { return children_.empty(); }

    // Releases every child (namespace teardown).
    ~Directory() override;

private:
    struct Child {
        std::u16string name;  // as created
        Object* object;
    };
    std::map<std::u16string, Child> children_;  // keyed by the upper-cased name
};

// The upper-cased form names are compared in.
std::u16string FoldName(std::u16string_view name);
bool NamesEqual(std::u16string_view a, std::u16string_view b);

}  // namespace host::ob
