// Translating volume-relative names to host paths.
#include "host/fs/path_translation.h"

#include "host/rtl/utf16.h"

namespace host::fs {
namespace {

// The backslash is missing from the list because TranslatePath has already split the name on it.
// The control range takes in NUL, which would cut the host path short once it is used as a C
// string.
bool IsForbidden(char16_t c)
{
    if (c < 0x20) {
        return true;
    }
    switch (c) {
    // '/' is a separator on the host: letting it through would let one
    // component name several host folders, past the ".." check.
    case u'/':
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|': return true;
    default: return false;
    }
}

// Runs over the whole name before it is split, so ToUtf8 is handed only well-formed UTF-16.
bool HasUnpairedSurrogate(std::u16string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return true;
            }
            // Steps over the low half just matched; the next turn would otherwise take it for a
            // lone one.
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

std::string Join(const std::string& folder, const std::vector<std::string>& components, std::size_t count)
{
    std::string path = folder;
    for (std::size_t i = 0; i < count; ++i) {
        if (path.empty() || path.back() != '/') {
            path += '/';
        }
        path += components[i];
    }
    return path;
}

}  // namespace

std::string TranslatedPath::HostPath(const std::string& folder) const
{
    return Join(folder, components, components.size());
}

std::string TranslatedPath::ParentHostPath(const std::string& folder) const
{
    // For the root, size() - 1 would wrap round to a huge count.
    return Join(folder, components, components.empty() ? 0 : components.size() - 1);
}

// On failure `path` may hold the components gathered so far, so it means something only with
// STATUS_SUCCESS.
NTSTATUS TranslatePath(std::u16string_view name, TranslatedPath* path)
{
    *path = TranslatedPath{};
    if (name.empty() || name.front() != u'\\' || HasUnpairedSurrogate(name)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::u16string_view rest = name.substr(1);
    // Only one trailing backslash is forgiven: "\a\\" leaves "a\", whose empty last component is
    // refused below.
    if (!rest.empty() && rest.back() == u'\\') {
        path->mustBeDirectory = true;
        rest.remove_suffix(1);
    }
    if (rest.empty()) {
        return STATUS_SUCCESS;
    }
    while (true) {
        std::size_t end = rest.find(u'\\');
        std::u16string_view component = rest.substr(0, end);
        if (component.empty()) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        for (char16_t c : component) {
            if (IsForbidden(c)) {
                return STATUS_OBJECT_NAME_INVALID;
            }
        }
        // Resolved on the text alone, without looking at host links: "\var\..\lib" pushes var,
        // pops it and leaves lib, while "\a\..\.." finds the list empty at the second "..".
        if (component == u"..") {
            if (path->components.empty()) {
                return STATUS_OBJECT_NAME_INVALID;
            }
            path->components.pop_back();
        } else if (component != u".") {
            path->components.push_back(ToUtf8(component));
        }
        if (end == std::u16string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return STATUS_SUCCESS;
}

}  // namespace host::fs
