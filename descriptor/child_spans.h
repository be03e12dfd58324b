// Where the child elements of one element of a document lie, found by a
// scan of the text alone: a long list of children can then be parsed one
// child at a time instead of as one tree.
#ifndef ZARNLUMO_DESCRIPTOR_CHILD_SPANS_H_
#define ZARNLUMO_DESCRIPTOR_CHILD_SPANS_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace lumo {

// Byte offsets into the scanned text, `end` exclusive.
struct ByteSpan {
  size_t begin;
  size_t end;
};

struct ChildSpans {
  ByteSpan content;                // from after the start tag to the end tag
  std::vector<ByteSpan> children;  // each child element, "<" to ">", in order
};

// Finds the first child element named `name` (exact bytes) of the root
// element and the child elements of its content. True only for text in the
// plain form: every tag a name and quoted attributes, no space after "<" or
// "</", end tags matching, comments and CDATA closed, declarations only
// before the root, no DOCTYPE or other "<!" markup, no NUL byte, nesting
// no deeper than 32. False for anything else, or when there is no such
// element or it is empty ("<name/>"). When true, a parse of the text with
// the content cut out, plus a parse of each child on its own, accepts and
// yields exactly what a parse of the whole text does.
bool FindChildSpans(std::string_view text, std::string_view name, ChildSpans* out);

}  // namespace lumo

#endif  // ZARNLUMO_DESCRIPTOR_CHILD_SPANS_H_
