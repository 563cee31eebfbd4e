// Path forms and link resolution through the object manager's query
// interface.
#include "cli/session/object_paths.h"

#include "host/ob/namespace_query.h"
#include "nt_base.h"

namespace marovel::session {
namespace {

// Folds ASCII letters only; all other characters must match exactly in SameName.
char16_t Upper(char16_t c)
{
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// Links may chain (\??\X to \GLOBAL??\X to a device); a loop stops here.
constexpr int kMaxLinkDepth = 8;

}  // namespace

std::u16string ObjectPathOf(std::u16string_view path)
{
    if (path.size() >= 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'.' || path[2] == u'?') &&
        path[3] == u'\\') {
        return u"\\??\\" + std::u16string(path.substr(4));
    }
    return std::u16string(path);
}

std::u16string DeviceBehind(std::u16string_view path)
{
    std::u16string current = ObjectPathOf(path);
    while (current.size() > 1 && current.back() == u'\\') {
        current.pop_back();
    }
    for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
        std::u16string target;
        // A failed query is also how a path that is no link ends the walk: current then holds the
        // last name reached, so the caller gets a path back and not an error.
        if (!NT_SUCCESS(host::ob::QuerySymbolicLink(current, &target)) || target.empty()) {
            break;
        }
        current = std::move(target);
    }
    return current;
}

bool SameName(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (Upper(a[i]) != Upper(b[i])) {
            return false;
        }
    }
    return true;
}

bool StartsWithName(std::u16string_view text, std::u16string_view prefix)
{
    // The size test comes first, so a text shorter than the prefix fails at once; an empty prefix
    // matches any text.
    return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

}  // namespace marovel::session
