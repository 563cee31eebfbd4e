// Queries of the object manager for tools and tests.
#include "host/ob/namespace_query.h"

#include "host/ob/handle_table.h"
#include "host/ob/object_namespace.h"

namespace host::ob {

NTSTATUS QuerySymbolicLink(std::u16string_view linkPath, std::u16string* target)
{
    return Namespace::Instance().QueryLink(linkPath, target);
}

std::vector<std::u16string> ListDirectory(std::u16string_view dirPath)
{
    std::vector<std::u16string> names;
    if (!NT_SUCCESS(Namespace::Instance().QueryList(dirPath, &names))) {
        // Drops anything gathered before a failure; the caller cannot tell a failed listing from
        // an empty directory.
        names.clear();
    }
    return names;
}

bool Exists(std::u16string_view path)
{
    ParseResult parsed;
    // A lookup can succeed with part of the path left over, so the name exists only if nothing
    // remains.
    return NT_SUCCESS(Namespace::Instance().Lookup(path, false, &parsed)) && parsed.remaining.empty();
}

std::u16string UserDosDevicesPath(uid_t uid)
{
    return Namespace::DosDevicesPathOf(*security::User(uid, 0));
}

std::optional<uid_t> UserOfDosDevices(std::u16string_view name)
{
    return Namespace::UserOfDosDevicesName(name);
}

size_t HandleCount()
{
    // Count locks one shard at a time, so handles opened or closed meanwhile may or may not be
    // included.
    return SystemHandles().Count();
}

size_t ObjectCount()
{
    return LiveObjectCount();
}

}  // namespace host::ob
