// Taking a snapshot: the disk's present content is frozen in the newest
// snapshot's images, and a new snapshot on top of them takes every write.
#ifndef ZARNLUMO_MANAGE_SNAPSHOT_CREATE_H_
#define ZARNLUMO_MANAGE_SNAPSHOT_CREATE_H_

#include <string>

#include "platform/platform.h"

namespace lumo {

// Gives every storage of the disk whose bundle holds `path` a new, empty
// expanding image (the parent's block size, named
// "<base>.<storage>.<GUID>.hds") as the child of the newest snapshot's
// image, then adds the new snapshot to the descriptor, so that the disk
// opens at it. `*guid` receives its GUID text. A path that names an image
// of an older snapshot is refused. The descriptor and the newest images
// are held from the first look until the new descriptor is in place, so a
// writer that comes meanwhile is refused. False with a one-line reason in
// `*problem` and a code in the error cell; the disk is then as it was,
// except when the new descriptor was written but the folder's flush failed:
// the problem then says the disk opens at either snapshot, and every file
// is kept.
bool CreateSnapshot(const WCHAR* path, std::string* guid, std::string* problem);

class BundleDescriptor;

// The work of CreateSnapshot on a descriptor already held: the new snapshot
// becomes the child of `parentGuid`, which must keep its images in
// `document` (the held text, or one edited from it), and the descriptor
// becomes `document` with the snapshot added. The hold ends. Fails as
// CreateSnapshot does.
bool PutNewTop(BundleDescriptor* held, const std::string& parentGuid, const std::string& document,
               std::string* guid, std::string* problem);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_SNAPSHOT_CREATE_H_
