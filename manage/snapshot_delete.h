// Deleting a snapshot point so that every remaining snapshot reads exactly
// as it did.
#ifndef ZARNLUMO_MANAGE_SNAPSHOT_DELETE_H_
#define ZARNLUMO_MANAGE_SNAPSHOT_DELETE_H_

#include <string>

#include "platform/platform.h"

namespace lumo {

// Deletes snapshot `guid` of the disk whose bundle holds `path`: in every
// storage the blocks its image holds go into its child's image wherever the
// child holds none (copied, flushed, then named by the child's table), then
// the descriptor drops it and its child takes its parent, then its image
// files are deleted. The newest snapshot, which the disk opens at, is
// refused, and so is a disk in use; the descriptor and both images of every
// storage are held until the new descriptor is in place. A crash at any
// point leaves every remaining snapshot reading as before; at worst blocks
// or files nobody names are left. False with a one-line reason in
// `*problem` and a code in the error cell, also when the snapshot is gone
// but one of its files could not be removed, or the descriptor could not
// be made durable (its files are then kept).
bool DeleteSnapshot(const WCHAR* path, const std::string& guid, std::string* problem);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_SNAPSHOT_DELETE_H_
