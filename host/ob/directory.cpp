// Object directories.
#include "host/ob/directory.h"

#include "host/rtl/upcase.h"

namespace host::ob {

std::u16string FoldName(std::u16string_view name)
{
    std::u16string folded(name);
    // Folds one UTF-16 unit at a time, so the length never changes.
    for (char16_t& c : folded) {
        c = rtl::Upcase(c);
    }
    return folded;
}

bool NamesEqual(std::u16string_view a, std::u16string_view b)
{
    // Folding keeps lengths, so names of different length cannot match; this also keeps b[i] in
    // range below.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (rtl::Upcase(a[i]) != rtl::Upcase(b[i])) {
            return false;
        }
    }
    return true;
}

Directory::~Directory()
{
    for (auto& [key, child] : children_) {
        child.object->Release();
    }
}

Object* Directory::Find(std::u16string_view name) const
{
    auto it = children_.find(FoldName(name));
    return it == children_.end() ? nullptr : it->second.object;
}

void Directory::Add(std::u16string_view name, Object* child)
{
    // The name must be free: emplace keeps an existing entry with the same folded key and does not
    // store `child`.
    children_.emplace(FoldName(name), Child{std::u16string(name), child});
}

Object* Directory::Remove(std::u16string_view name)
{
    auto it = children_.find(FoldName(name));
    if (it == children_.end()) {
        return nullptr;
    }
    // Read before the erase destroys the entry; no Release here, since the reference passes to the
    // caller.
    Object* child = it->second.object;
    children_.erase(it);
    return child;
}

std::vector<std::u16string> Directory::Names() const
{
    std::vector<std::u16string> names;
    names.reserve(children_.size());
    // Walks in order of the folded keys but returns each name as it was created.
    for (const auto& [key, child] : children_) {
        names.push_back(child.name);
    }
    return names;
}

}  // namespace host::ob
