/*
 * Deletes a tree in two passes over one list, whose shared pointers outlast each object's table
 * entry.
 */
#include "host/kmdf/object_deletion.h"

#include <vector>

#include "host/kmdf/object_table.h"

namespace host::kmdf {

void DeleteObjectTree(const std::shared_ptr<Object>& root)
{
    ObjectTable& table = ObjectTable::Instance();
    // A repeated call gets an empty list and returns without awaiting the first deletion.
    std::vector<std::shared_ptr<Object>> doomed = table.BeginDeletion(*root);
    for (const std::shared_ptr<Object>& object : doomed) {
        object->Quiesce();
        object->contexts().RunCleanup(object->handle());
        object->Dispose();
    }
    for (const std::shared_ptr<Object>& object : doomed) {
        object->contexts().RunDestroy(object->handle());
        table.Remove(*object);
    }
}

}  // namespace host::kmdf
