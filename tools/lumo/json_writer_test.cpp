/*
 * Writes one document with nested and empty containers, both signs of number and escaped text, and
 * compares the whole string.
 */
#include "tools/lumo/json_writer.h"

#include <gtest/gtest.h>

namespace lumo_cli {
namespace {

TEST(JsonWriter, NestsWithCommasAndEscapes) {
  JsonWriter json;
  // Byte 0x01 has no short escape and takes the four-digit form, while é passes through unchanged.
  json.BeginObject()
      .Key("name")
      .String("a \"b\"\\\n\x01 é")
      .Key("list")
      .BeginArray()
      .Number(uint64_t{1})
      .Number(int64_t{-2})
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("ok")
      .Bool(true)
      .Key("none")
      .Null()
      .Key("empty")
      .BeginArray()
      .EndArray()
      .EndObject();
  EXPECT_EQ(json.Text(),
            "{\"name\":\"a \\\"b\\\"\\\\\\n\\u0001 é\",\"list\":[1,-2,{}],\"ok\":true,"
            "\"none\":null,\"empty\":[]}\n");
}

}  // namespace
}  // namespace lumo_cli
