#include "rtmp/amf0.h"

#include <gtest/gtest.h>

#include "rtmp/memory_io.h"

namespace lagwell::rtmp::amf0 {
namespace {

using rtmp::testing::bytesOf;

std::vector<uint8_t> withText(std::vector<uint8_t> head, std::string_view text, std::vector<uint8_t> tail = {}) {
  head.insert(head.end(), text.begin(), text.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(Amf0, EncodesTheConnectCommandStart) {
  Object app;
  app.entries.push_back({"app", "live"});
  auto got = marshal({"connect", 1, app});
  ASSERT_TRUE(got.ok());
  std::vector<uint8_t> want = withText(bytesOf({0x02, 0x00, 0x07}), "connect");
  auto number = bytesOf({0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
  want.insert(want.end(), number.begin(), number.end());
  auto obj =
      withText(bytesOf({0x03, 0x00, 0x03}), "app", withText(bytesOf({0x02, 0x00, 0x04}), "live", bytesOf({0, 0, 9})));
  want.insert(want.end(), obj.begin(), obj.end());
  EXPECT_EQ(*got, want);
  EXPECT_EQ(marshalSize({"connect", 1, app}), want.size());
}

TEST(Amf0, DecodesEveryKindAndBack) {
  Object inner;
  inner.entries = {{"a", 1.5}, {"a", "dup"}, {"u", Undefined{}}};
  ECMAArray arr;
  arr.entries = {{"duration", 0}, {"encoder", "obs"}};
  StrictArray list;
  list.values = {"avc1", "hvc1", Null{}};
  Data data = {2.25, true, false, "", Null{}, Undefined{}, inner, arr, list, Object{}};
  auto bytes = marshal(data);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), marshalSize(data));
  auto back = unmarshal(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, data);
  // Lookups take the first of duplicate keys.
  EXPECT_EQ(*(*back)[6].get("a"), Value(1.5));
}

TEST(Amf0, DecodingCases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string wantError;  // empty: success
  };
  const Case cases[] = {
      {"empty object", bytesOf({0x03, 0x00, 0x00, 0x09}), ""},
      {"object end marker missing", bytesOf({0x03, 0x00, 0x00, 0x05}), "object end not found"},
      {"object cut after 00 00", bytesOf({0x03, 0x00, 0x00}), "buffer is too short"},
      {"number cut short", bytesOf({0x00, 0x3F, 0xF0}), "buffer is too short"},
      {"string longer than the input", bytesOf({0x02, 0x00, 0x05, 'a'}), "buffer is too short"},
      {"boolean without its byte", bytesOf({0x01}), "buffer is too short"},
      {"ecma array without count", bytesOf({0x08, 0x00}), "buffer is too short"},
      {"strict array announcing more than the input", bytesOf({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05}),
       "buffer is too short"},
      {"long string is not read", bytesOf({0x0C, 0, 0, 0, 0}), "unsupported marker 0x0c"},
      {"date is not read", bytesOf({0x0B}), "unsupported marker 0x0b"},
      {"boolean any non-zero", bytesOf({0x01, 0x07}), ""},
  };
  for (const auto& c : cases) {
    auto got = unmarshal(c.bytes);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.wantError) << c.name;
    }
  }
}

TEST(Amf0, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 200000; ++i) {
    auto level = bytesOf({0x0A, 0, 0, 0, 1});
    bytes.insert(bytes.end(), level.begin(), level.end());
  }
  bytes.push_back(0x05);
  EXPECT_FALSE(unmarshal(bytes).ok());

  std::vector<uint8_t> shallow;
  for (int i = 0; i < kMaxDepth; ++i) {
    auto level = bytesOf({0x0A, 0, 0, 0, 1});
    shallow.insert(shallow.end(), level.begin(), level.end());
  }
  shallow.push_back(0x05);
  EXPECT_TRUE(unmarshal(shallow).ok());
}

}  // namespace
}  // namespace lagwell::rtmp::amf0
