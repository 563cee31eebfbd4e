// Deleting a framework object with its descendants.
#pragma once

#include <memory>

#include "host/kmdf/object.h"

namespace host::kmdf {

// Deletes `root` and everything below it, deepest first: each object is
// quiesced, cleaned up (its cleanup callbacks) and disposed; then, the whole
// tree being cleaned up, each one's destroy callbacks run and its handle goes
// stale. Runs at the caller's IRQL; a tree that holds a device or a work item
// needs PASSIVE_LEVEL, which the callers check. Nothing happens when the
// object's deletion has already begun.
void DeleteObjectTree(const std::shared_ptr<Object>& root);

}  // namespace host::kmdf
