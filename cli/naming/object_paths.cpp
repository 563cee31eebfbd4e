// Path forms and link resolution through the client's namespace queries.
#include "cli/naming/object_paths.h"

namespace marovel::naming {
namespace {

// Links may chain (\??\X to \GLOBAL??\X to a device); a loop stops here.
constexpr int kMaxLinkDepth = 8;

}  // namespace

std::u16string DeviceBehind(host::client::Process& process, std::u16string_view path)
{
    std::u16string current = host::client::ObjectPathOf(path);
    while (current.size() > 1 && current.back() == u'\\') {
        current.pop_back();
    }
    for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
        std::u16string target;
        if (!NT_SUCCESS(process.QuerySymbolicLink(current, &target)) || target.empty()) {
            break;
        }
        current = std::move(target);
    }
    return current;
}

bool SameName(std::u16string_view a, std::u16string_view b)
{
    return host::client::SameObjectName(a, b);
}

bool StartsWithName(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

}  // namespace marovel::naming
