// Queries of the object manager for tools and tests.
#include "host/ob/namespace_query.h"

#include "host/ob/handle_table.h"
#include "host/ob/object_namespace.h"
#include "host/ob/symbolic_link.h"

namespace host::ob {

NTSTATUS QuerySymbolicLink(std::u16string_view linkPath, std::u16string* target)
{
    ParseResult parsed;
    NTSTATUS status = Namespace::Instance().Lookup(linkPath, false, &parsed);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!parsed.remaining.empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (parsed.object->kind() != ObjectKind::SymbolicLink) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *target = static_cast<SymbolicLink*>(parsed.object.get())->target();
    return STATUS_SUCCESS;
}

std::vector<std::u16string> ListDirectory(std::u16string_view dirPath)
{
    std::vector<std::u16string> names;
    if (!NT_SUCCESS(Namespace::Instance().List(dirPath, &names))) {
        names.clear();
    }
    return names;
}

bool Exists(std::u16string_view path)
{
    ParseResult parsed;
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
    return SystemHandles().Count();
}

size_t ObjectCount()
{
    return LiveObjectCount();
}

}  // namespace host::ob
