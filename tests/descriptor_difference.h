// How two parsed descriptors differ: what checks that two ways of reading
// one document agree.
#ifndef ZARNLUMO_TESTS_DESCRIPTOR_DIFFERENCE_H_
#define ZARNLUMO_TESTS_DESCRIPTOR_DIFFERENCE_H_

#include <string>

#include "descriptor/disk_descriptor.h"

namespace lumo_test {

// The first field in which `a` and `b` differ, named; empty when every
// field, record and image list is the same.
std::string DescriptorDifference(const DiskDescriptor& a, const DiskDescriptor& b);

}  // namespace lumo_test

#endif  // ZARNLUMO_TESTS_DESCRIPTOR_DIFFERENCE_H_
