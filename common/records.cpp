/*
 * Looks up a snapshot's parent by walking the list, and frees the image lists that storage records
 * own.
 */
#include "common/records.h"

#include <cstring>

#include "common/guid.h"

bool FindParentGuid(const CDynArray<tag_ParallelsDiskSnapshots>* list, const char* guid,
                    char* out) {
  if (list == nullptr || guid == nullptr || out == nullptr) return false;
  tag_ParallelsDiskSnapshots shot;
  for (int32_t i = 0; i < list->GetCount(); ++i) {
    list->GetAt(i, &shot);
    if (lumo::GuidEqual(shot.guid, guid)) {
      std::memcpy(out, shot.parentGuid, sizeof shot.parentGuid);
      return true;
    }
  }
  return false;
}

void FreeStorageRecords(CDynArray<tag_ParallelsDiskStorageData>* list) {
  tag_ParallelsDiskStorageData storage;
  for (int32_t i = 0; i < list->GetCount(); ++i) {
    list->GetAt(i, &storage);
    // The local record carries the same pointer as the one in the list, so the list must be
    // emptied afterwards or its records would dangle. Deleting a null pointer does nothing.
    delete storage.images;
  }
  list->RemoveAll();
}
