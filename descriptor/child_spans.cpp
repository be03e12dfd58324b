#include "descriptor/child_spans.h"

#include <algorithm>

namespace lumo {
namespace {

// Far below the parser's own nesting limit, so that a child parsed on its
// own (two levels shallower) is refused or accepted as it is in place.
constexpr size_t kMaxDepth = 32;

// The parser's name characters. Its white space also takes \v and \f; the
// scan does not, and so gives up where they would matter.
bool IsNameStart(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '_';
}
bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class Item {
  kText,         // character data, a comment or a CDATA section
  kDeclaration,  // "<?...?>"
  kStart,        // "<name ...>"
  kEmpty,        // "<name .../>"
  kEnd,          // "</name>"
  kUnsure,       // anything else, or markup left open at the end of the text
  kDone,         // the end of the text
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  size_t position() const { return position_; }
  std::string_view name() const { return name_; }

  // Reads the item at the position and moves past it.
  Item Next() {
    if (position_ == text_.size()) return Item::kDone;
    if (text_[position_] != '<') {
      position_ = std::min(text_.find('<', position_), text_.size());
      return Item::kText;
    }
    if (StartsWith("<?")) return SkipPast(2, "?>", Item::kDeclaration);
    if (StartsWith("<!--")) return SkipPast(4, "-->", Item::kText);
    if (StartsWith("<![CDATA[")) return SkipPast(9, "]]>", Item::kText);
    if (StartsWith("<!")) return Item::kUnsure;
    if (StartsWith("</")) return EndTag();
    return StartTag();
  }

 private:
  bool StartsWith(std::string_view head) const {
    return text_.compare(position_, head.size(), head) == 0;
  }

  // Moves past the first `close` found `skip` bytes on, as the parser does.
  Item SkipPast(size_t skip, std::string_view close, Item item) {
    const size_t found = text_.find(close, position_ + skip);
    if (found == std::string_view::npos) return Item::kUnsure;
    position_ = found + close.size();
    return item;
  }

  // Reads a name at `at` into name_; false when none starts there.
  bool ReadName(size_t* at) {
    const size_t begin = *at;
    if (begin == text_.size() || !IsNameStart(static_cast<unsigned char>(text_[begin]))) {
      return false;
    }
    size_t end = begin + 1;
    while (end < text_.size() && IsNameChar(static_cast<unsigned char>(text_[end]))) ++end;
    name_ = text_.substr(begin, end - begin);
    *at = end;
    return true;
  }

  void SkipSpace(size_t* at) const {
    while (*at < text_.size() && IsSpace(text_[*at])) ++*at;
  }

  Item EndTag() {
    size_t at = position_ + 2;
    if (!ReadName(&at)) return Item::kUnsure;
    SkipSpace(&at);
    if (at == text_.size() || text_[at] != '>') return Item::kUnsure;
    position_ = at + 1;
    return Item::kEnd;
  }

  // A quoted value may hold "<", ">" and "/>"; only its own quote ends it.
  Item StartTag() {
    size_t at = position_ + 1;
    if (!ReadName(&at)) return Item::kUnsure;
    const std::string_view element = name_;
    for (;;) {
      SkipSpace(&at);
      if (at == text_.size()) return Item::kUnsure;
      if (text_[at] == '>' || text_.compare(at, 2, "/>") == 0) break;
      if (!ReadName(&at)) return Item::kUnsure;
      SkipSpace(&at);
      if (at == text_.size() || text_[at] != '=') return Item::kUnsure;
      ++at;
      SkipSpace(&at);
      if (at == text_.size() || (text_[at] != '"' && text_[at] != '\'')) return Item::kUnsure;
      const size_t close = text_.find(text_[at], at + 1);
      if (close == std::string_view::npos) return Item::kUnsure;
      at = close + 1;
    }
    name_ = element;
    const bool empty = text_[at] == '/';
    position_ = at + (empty ? 2 : 1);
    return empty ? Item::kEmpty : Item::kStart;
  }

  std::string_view text_;
  size_t position_ = 0;
  std::string_view name_;
};

// Moves past the element whose start tag was just read; false unless it
// ends in the plain form.
bool SkipElement(Scanner* scanner, std::vector<std::string_view>* open) {
  const size_t floor = open->size() - 1;
  while (open->size() > floor) {
    switch (scanner->Next()) {
      case Item::kText:
        break;
      case Item::kStart:
        if (open->size() == kMaxDepth) return false;
        open->push_back(scanner->name());
        break;
      case Item::kEmpty:
        break;
      case Item::kEnd:
        if (scanner->name() != open->back()) return false;
        open->pop_back();
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

bool FindChildSpans(std::string_view text, std::string_view name, ChildSpans* out) {
  out->children.clear();
  // The parser stops at a NUL byte, as at the end of the text.
  if (text.find('\0') != std::string_view::npos) return false;
  Scanner scanner(text);
  std::vector<std::string_view> open;

  // Before the root: text, comments and declarations.
  for (Item item = scanner.Next(); item != Item::kStart; item = scanner.Next()) {
    if (item != Item::kText && item != Item::kDeclaration) return false;
  }
  open.push_back(scanner.name());

  // The root's children up to the first one of that name.
  for (;;) {
    const Item item = scanner.Next();
    if (item == Item::kText) continue;
    if (item != Item::kStart && item != Item::kEmpty) return false;
    if (scanner.name() == name) {
      if (item == Item::kEmpty) return false;
      break;
    }
    if (item == Item::kStart) {
      open.push_back(scanner.name());
      if (!SkipElement(&scanner, &open)) return false;
    }
  }
  open.push_back(scanner.name());
  out->content.begin = scanner.position();

  for (;;) {
    const size_t begin = scanner.position();
    const Item item = scanner.Next();
    switch (item) {
      case Item::kText:
        break;
      case Item::kEmpty:
        out->children.push_back({begin, scanner.position()});
        break;
      case Item::kStart:
        if (open.size() == kMaxDepth) return false;
        open.push_back(scanner.name());
        if (!SkipElement(&scanner, &open)) return false;
        out->children.push_back({begin, scanner.position()});
        break;
      case Item::kEnd:
        if (scanner.name() != name) return false;
        out->content.end = begin;
        return true;
      default:
        return false;
    }
  }
}

}  // namespace lumo
