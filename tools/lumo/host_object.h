// The disk object behind a host object: our own hosts move sectors through
// the public contract and reach the disk itself for what the contract lacks.
#ifndef ZARNLUMO_TOOLS_LUMO_HOST_OBJECT_H_
#define ZARNLUMO_TOOLS_LUMO_HOST_OBJECT_H_

#include "ZarnLumo.h"

class CLumoFile;

namespace lumo {

// The disk that `object`, from CreateLumoIOObject of the same process, holds;
// null for a null object or one of another type. The disk stays owned by the
// object.
CLumoFile* DiskOfObject(LumoIOObject* object);

// As CreateLumoIOObject, but the disk's files are opened for reading alone,
// so that other readers can open the disk beside it; null when it cannot be
// opened, with the code in the error cell.
LumoIOObject* CreateReadingObject(const LumoPathChar* path);

}  // namespace lumo

#endif  // ZARNLUMO_TOOLS_LUMO_HOST_OBJECT_H_
