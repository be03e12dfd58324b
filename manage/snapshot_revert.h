// Going back to a snapshot: the disk reads as that snapshot again, under a
// new, empty newest snapshot, and what was written since is dropped.
#ifndef ZARNLUMO_MANAGE_SNAPSHOT_REVERT_H_
#define ZARNLUMO_MANAGE_SNAPSHOT_REVERT_H_

#include <string>

#include "platform/platform.h"

namespace lumo {

// Makes snapshot `guid` of the disk whose bundle holds `path` the parent of
// a new, empty snapshot that the disk opens at (`*newGuid` receives its
// GUID), and drops every snapshot above `guid` from the descriptor; their
// image files are removed once the new descriptor is durable. Refused for
// the newest snapshot, which the disk reads already, for a disk in use, and,
// unless `force`, when an image to be dropped holds any block. A crash
// leaves the disk as it was or reverted; at worst image files nobody names
// are left. False with a one-line reason in `*problem` and a code in the
// error cell, also when the disk was reverted but a dropped file could not
// be removed.
bool RevertSnapshot(const WCHAR* path, const std::string& guid, bool force, std::string* newGuid,
                    std::string* problem);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_SNAPSHOT_REVERT_H_
