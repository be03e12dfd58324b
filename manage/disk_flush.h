// Making what was written to an open disk durable while the disk stays open.
#ifndef ZARNLUMO_MANAGE_DISK_FLUSH_H_
#define ZARNLUMO_MANAGE_DISK_FLUSH_H_

class CLumoFile;

namespace lumo {

// Writes back every image's changed header and table and makes all written
// data durable, keeping the disk open and claimed. False, with the failing
// image's code in the error cell, when any of it could not be written. A
// closed disk has nothing unwritten: true.
bool FlushDisk(CLumoFile& disk);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_DISK_FLUSH_H_
