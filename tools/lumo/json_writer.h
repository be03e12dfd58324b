// A small JSON writer for --output=json: objects, arrays, strings, numbers
// and booleans, written in order, with the commas and escapes done here.
#ifndef ZARNLUMO_TOOLS_LUMO_JSON_WRITER_H_
#define ZARNLUMO_TOOLS_LUMO_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace lumo_cli {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next member of the object being written.
  JsonWriter& Key(const std::string& name);
  JsonWriter& String(const std::string& text);  // UTF-8 in, escaped as JSON wants
  JsonWriter& Number(uint64_t value);
  JsonWriter& Number(int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  // The document, with a newline at the end.
  std::string Text() const { return text_ + "\n"; }

 private:
  void BeforeValue();
  std::string text_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
};

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_JSON_WRITER_H_
