// The disk object behind a host object: our own hosts move sectors through
// the public contract and reach the disk itself for what the contract lacks.
#ifndef ZARNLUMO_TOOLS_NBDKIT_HOST_OBJECT_H_
#define ZARNLUMO_TOOLS_NBDKIT_HOST_OBJECT_H_

#include "ZarnLumo.h"

class CLumoFile;

namespace lumo {

// The disk that `object`, from CreateLumoIOObject of the same process, holds;
// null for a null object or one of another type. The disk stays owned by the
// object.
CLumoFile* DiskOfObject(LumoIOObject* object);

}  // namespace lumo

#endif  // ZARNLUMO_TOOLS_NBDKIT_HOST_OBJECT_H_
