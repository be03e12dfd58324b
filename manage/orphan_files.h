// Files in a bundle that no descriptor names: image files a snapshot
// operation left behind, our temporary files, and a conversion that never
// finished. Which of them are ours to remove, and removing them.
#ifndef ZARNLUMO_MANAGE_ORPHAN_FILES_H_
#define ZARNLUMO_MANAGE_ORPHAN_FILES_H_

#include <string>
#include <vector>

#include "descriptor/disk_descriptor.h"
#include "manage/check_problem.h"
#include "platform/platform.h"

namespace lumo {

// The file a conversion keeps in its new bundle until the copy is whole and
// durable. It holds the name of the inner file the copy is made for.
constexpr WCHAR kUnfinishedCopyName[] = LUMO_TEXT("lumo-convert.unfinished");

// Writes the mark beside the new disk's inner file `inner`, durably, before
// anything else of the disk exists. False with the system's last error set.
bool MarkUnfinishedCopy(const WCHAR* inner);
// Removes the mark, durably: the copy is then finished. False with the
// system's last error set; the mark may then still be found.
bool UnmarkUnfinishedCopy(const WCHAR* inner);

// When the folder of `path` holds the mark, adds one "unfinished-copy"
// corruption and returns true: its other files are then a conversion's
// leftovers, not a disk to check.
bool FindUnfinishedCopy(const WCHAR* path, std::vector<Problem>* problems);

// Adds a leak for every image file (".hds") in the folder of
// `descriptorPath` that `value` does not name ("orphan-image" when it bears
// our series naming, "stray-image" otherwise) and for a temporary file of a
// descriptor replacement that was never renamed ("leftover-temporary").
void FindOrphans(const WCHAR* descriptorPath, const DiskDescriptor& value,
                 std::vector<Problem>* problems);

// Removes what the problems above found that is ours: orphan images,
// leftover temporaries and every file of an unfinished copy (the mark last).
// A stray image is never touched. Marks each problem it mends as repaired.
// False with the reason in `*failure` when a file could not be removed.
bool RemoveOurLeftovers(std::vector<Problem>* problems, std::string* failure);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_ORPHAN_FILES_H_
