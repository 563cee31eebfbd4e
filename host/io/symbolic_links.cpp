// Symbolic links made by drivers.
#include "host/io/symbolic_links.h"

#include "host/ob/object_namespace.h"
#include "host/ob/symbolic_link.h"

namespace host::io {

NTSTATUS CreateSymbolicLink(std::u16string_view linkName, std::u16string_view target)
{
    auto link = ob::Ref<ob::SymbolicLink>::Adopt(new ob::SymbolicLink(target));
    return ob::Namespace::Instance().Insert(linkName, link.get());
}

NTSTATUS DeleteSymbolicLink(std::u16string_view linkName)
{
    NTSTATUS status = ob::Namespace::Instance().RemoveNamed(linkName, ob::ObjectKind::SymbolicLink);
    // Something else of that name is not a link to delete.
    return status == STATUS_OBJECT_TYPE_MISMATCH ? STATUS_OBJECT_NAME_NOT_FOUND : status;
}

}  // namespace host::io
