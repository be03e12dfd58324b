// What qemu-img, as an independent reader of the format, finds wrong in a
// bundle's images.
#ifndef ZARNLUMO_MANAGE_IMAGE_CHECK_TEST_SUPPORT_H_
#define ZARNLUMO_MANAGE_IMAGE_CHECK_TEST_SUPPORT_H_

#include <string>

#include "manage/snapshot_test_support.h"

namespace lumo_test {

// Problems `qemu-img check` and the table check find in the expanding images
// the descriptor names; leaked space does not count. Empty when none. With
// `checked`, an image that holds the same bytes as its namesake there,
// checked before, is passed over.
std::string CheckProblems(const MirroredBundle& bundle, const MirroredBundle* checked = nullptr);

}  // namespace lumo_test

#endif  // ZARNLUMO_MANAGE_IMAGE_CHECK_TEST_SUPPORT_H_
