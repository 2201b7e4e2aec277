/*
 * Tests the UBJSON decoder and encoder from single scalars up to a whole XGBoost model. Short byte
 * sequences pin down values, container forms and the exact byte position named in errors; the
 * encoder is checked for its choice of number width and for typed arrays chosen by a rule. A
 * decoder can also leave the elements of one array unread and hand them out later by position. For
 * that mode the tests put the document together again and require the same text, or the same
 * error, as decoding it whole.
 */
#include "model/ubjson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/value.h"
#include "thrown.h"

namespace lorvane::model::ubjson {
namespace {

// Takes ints so that marker characters, lengths and bytes above 0x7F can stand in one list; the
// cast keeps the low eight bits, so 0xFF becomes a single byte.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string error_of(const std::function<void()>& action) {
  return thrown_display(ErrorKind::BadModelFormat, action);
}

std::string decode_error(const Bytes& input) { return error_of([&] { decode(input); }); }

// With the default empty rule no array is written in typed form. The encoder appends to the buffer
// it is given, so each call starts with a fresh one.
Bytes encode(const Json& value, TypedArrayRule rule = {}) {
  Bytes out;
  Encoder(out, std::move(rule)).value(value);
  return out;
}

// A no-op N is skipped both before and after the top-level value. Multi-byte numbers are
// big-endian, so I 0x80 0x00 is -32768. S and H are followed by a length that carries its own
// integer marker; the text of H is then read as a number, so "1e20" gives a float and "-7" an
// integer.
TEST(UbjsonDecode, NoOpsAndScalars) {
  EXPECT_EQ(decode(bytes("NNZ")), Json(nullptr));
  EXPECT_EQ(decode(bytes("ZNN")), Json(nullptr));
  EXPECT_EQ(decode(bytes("T")), Json(true));
  EXPECT_EQ(decode(bytes({'C', 65})), Json(65U));  // a number, not a string
  EXPECT_EQ(decode(bytes({'i', 0xFF})), Json(-1));
  EXPECT_TRUE(decode(bytes({'U', 0xFF})).is_number_unsigned());
  EXPECT_EQ(decode(bytes({'I', 0x80, 0x00})), Json(-32768));
  EXPECT_EQ(decode(bytes({'L', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})), Json(9223372036854775807ULL));
  EXPECT_EQ(decode(bytes({'d', 0x3F, 0x00, 0x00, 0x00})).get<double>(), 0.5);
  EXPECT_EQ(decode(bytes({'D', 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A})).get<double>(), 0.1);
  EXPECT_EQ(decode(bytes({'S', 'i', 2, 'h', 'i'})), Json("hi"));
  EXPECT_EQ(decode(bytes({'H', 'i', 4, '1', 'e', '2', '0'})).get<double>(), 1e20);
  EXPECT_EQ(decode(bytes({'H', 'U', 2, '-', '7'})), Json(-7));
}

TEST(UbjsonDecode, NonFiniteFloatsWhereAccepted) {
  // The header [ $ d # i 3 takes bytes 0 to 5 and each element four more without a marker of its
  // own. The three patterns are NaN, infinity and negative infinity.
  const Bytes floats = bytes({'[', '$', 'd', '#', 'i', 3, 0x7F, 0xC0, 0, 0, 0x7F, 0x80, 0, 0, 0xFF, 0x80, 0, 0});
  const Json read = decode(floats, json::NonFinite::Accept);
  EXPECT_TRUE(std::isnan(read[0].get<double>()));
  EXPECT_EQ(read[1].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(read[2].get<double>(), -std::numeric_limits<double>::infinity());
  // Without NonFinite::Accept the first element is already refused. The position is the one after
  // its payload: 6 header bytes plus 4 gives 10.
  EXPECT_EQ(decode_error(floats), "model format error: UBJSON at byte 10: non-finite number NaN has no JSON representation");
}

TEST(UbjsonDecode, Containers) {
  // Counted arrays take no closing marker; a count of 0 consumes none either.
  EXPECT_EQ(decode(bytes({'[', '#', 'i', 0})), Json::array());
  // The no-op between the two values does not use up the count, so F is still read as the second
  // element.
  EXPECT_EQ(decode(bytes({'[', '#', 'i', 2, 'T', 'N', 'F'})), Json::parse("[true,false]"));
  EXPECT_EQ(decode(bytes({'[', 'N', 'T', 'N', ']'})), Json::parse("[true]"));
  const Json typed = decode(bytes({'[', '$', 'd', '#', 'i', 2, 0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0}));
  EXPECT_EQ(typed, Json::parse("[1.0,-2.0]"));
  // Elements of a float array stay floats even when whole, so 1.0 does not turn into the integer
  // 1.
  EXPECT_TRUE(typed[0].is_number_float());
  EXPECT_EQ(decode(bytes({'[', '$', 'U', '#', 'i', 2, 1, 255})), Json::parse("[1,255]"));
  // Objects: keys without "S", first value of a repeated key kept, keys in byte order.
  const Json object = decode(bytes({'{', 'i', 1, 'b', 'T', 'i', 1, 'a', 'F', 'i', 1, 'b', 'Z', '}'}));
  EXPECT_EQ(json::write(object), R"({"a":false,"b":true})");
  EXPECT_EQ(decode(bytes({'{', '#', 'i', 1, 'i', 1, 'k', 'i', 5})), Json::parse(R"({"k":5})"));
  // In a typed object the shared marker covers the values only. Each key still has its length, and
  // the value's bare payload follows: i 1 x, then 1.
  EXPECT_EQ(decode(bytes({'{', '$', 'i', '#', 'i', 2, 'i', 1, 'x', 1, 'i', 1, 'y', 2})),
            Json::parse(R"({"x":1,"y":2})"));
}

TEST(UbjsonDecode, NestingLimit) {
  // 128 levels are the most that pass. Each level prints as one opening and one closing bracket,
  // hence 256 characters. The next opening bracket sits at index 128 and is refused once read, so
  // the error names byte 129.
  Bytes deep(128, '[');
  deep.insert(deep.end(), 128, ']');
  EXPECT_EQ(decode(deep).dump().size(), 256U);
  Bytes too_deep(129, '[');
  too_deep.insert(too_deep.end(), 129, ']');
  EXPECT_EQ(decode_error(too_deep), "model format error: UBJSON at byte 129: containers nest deeper than 128");
}

TEST(UbjsonDecode, Errors) {
  struct Case {
    Bytes input;
    const char* message;
  };
  // Missing input is reported where the needed bytes would start: after S i 5 the text begins at
  // byte 3. A value that was read and then refused is reported just past it, as with the NaN at
  // byte 5. Counts are checked against the remaining input before any element is read: two D
  // elements need 16 bytes and only 8 are left, while an untyped element needs at least one. A
  // huge count therefore fails at once.
  const std::vector<Case> cases = {
      {{}, "UBJSON at byte 0: unexpected end of input"},
      {bytes("NN"), "UBJSON at byte 2: unexpected end of input"},
      {bytes("ZZ"), "UBJSON at byte 1: trailing bytes after the top-level value"},
      {bytes("ZNX"), "UBJSON at byte 2: trailing bytes after the top-level value"},
      {bytes("C"), "UBJSON at byte 1: unexpected end of input"},
      {bytes({'I', 1}), "UBJSON at byte 1: needs 2 bytes, only 1 remain"},
      {bytes({'S', 'i', 5, 'a'}), "UBJSON at byte 3: needs 5 bytes, only 1 remain"},
      {bytes({'S', 'T'}), "UBJSON at byte 2: length must be an integer, found marker 0x54"},
      {bytes({'S', 'C', 1, 'a'}), "UBJSON at byte 2: length must be an integer, found marker 0x43"},
      {bytes({'S', 'i', 0xFE}), "UBJSON at byte 3: negative length -2"},
      {bytes({'S', 'i', 1, 0xFF}), "UBJSON at byte 4: string is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {bytes({'d', 0x7F, 0xC0, 0, 0}), "UBJSON at byte 5: non-finite number NaN has no JSON representation"},
      {bytes({'D', 0xFF, 0xF0, 0, 0, 0, 0, 0, 0}), "UBJSON at byte 9: non-finite number -inf has no JSON representation"},
      {bytes({'H', 'i', 3, 'a', 'b', 'c'}), "UBJSON at byte 6: invalid high-precision number \"abc\""},
      {bytes({'H', 'i', 2, ' ', '1'}), "UBJSON at byte 5: invalid high-precision number \" 1\""},
      {bytes("X"), "UBJSON at byte 1: unknown marker 0x58"},
      {bytes({'[', '#', 'i', 3, 'T', 'T'}), "UBJSON at byte 4: count 3 exceeds the 2 remaining bytes"},
      {bytes({'[', '$', 'D', '#', 'i', 2, 0, 0, 0, 0, 0, 0, 0, 0}), "UBJSON at byte 6: count 2 exceeds the 8 remaining bytes"},
      {bytes({'[', '$', 'S', '#', 'i', 1}), "UBJSON at byte 3: unsupported typed-container element marker 0x53"},
      {bytes({'[', '$', 'i', 'i', 1}), "UBJSON at byte 3: typed container without a `#` count"},
      {bytes({'[', '$'}), "UBJSON at byte 2: unexpected end of input"},
      {bytes({'[', 'T'}), "UBJSON at byte 2: unexpected end of input"},
      {bytes({'{', 'i', 1, 'a'}), "UBJSON at byte 4: unexpected end of input"},
      {bytes({'[', '#', 'L', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "UBJSON at byte 11: count 9223372036854775807 exceeds the 0 remaining bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_error(c.input), std::string("model format error: ") + c.message);
  }
}

TEST(UbjsonEncode, ScalarsUseTheSmallestExactForm) {
  // The limits of a width go to the next wider one: i holds -127 to 126 here, so 127 and -128 are
  // written as I, 32767 as l and the lowest 32-bit integer as L.
  EXPECT_EQ(encode(Json(127)), bytes({'I', 0, 127}));
  EXPECT_EQ(encode(Json(-127)), bytes({'i', 0x81}));
  EXPECT_EQ(encode(Json(126)), bytes({'i', 126}));
  EXPECT_EQ(encode(Json(-128)), bytes({'I', 0xFF, 0x80}));
  EXPECT_EQ(encode(Json(32767)), bytes({'l', 0, 0, 0x7F, 0xFF}));
  EXPECT_EQ(encode(Json(-2147483648LL)), bytes({'L', 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0}));
  // A float takes four bytes only if that loses nothing. 0.5 does, and -0.0 keeps its sign bit;
  // 0.1 would be rounded and 1e300 would overflow, so both need D.
  EXPECT_EQ(encode(Json(0.5)), bytes({'d', 0x3F, 0, 0, 0}));
  EXPECT_EQ(encode(Json(-0.0)), bytes({'d', 0x80, 0, 0, 0}));
  EXPECT_EQ(encode(Json(0.1)), bytes({'D', 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}));
  EXPECT_EQ(encode(Json(1e300)).front(), 'D');
  // Lengths and counts are written as L with eight bytes, however small. Arrays carry a count and
  // no closing marker, whereas objects carry no count and end with a brace.
  EXPECT_EQ(encode(Json("hi")), bytes({'S', 'L', 0, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'}));
  EXPECT_EQ(encode(Json::parse("[null,true]")), bytes({'[', '#', 'L', 0, 0, 0, 0, 0, 0, 0, 2, 'Z', 'T'}));
  EXPECT_EQ(encode(Json::parse(R"({"a":false})")), bytes({'{', 'L', 0, 0, 0, 0, 0, 0, 0, 1, 'a', 'F', '}'}));
  // This is 2^63, one more than the largest signed 64-bit integer, and the encoder has no wider
  // integer form to fall back on.
  EXPECT_EQ(error_of([] { encode(Json(9223372036854775808ULL)); }),
            "model format error: UBJSON: integer 9223372036854775808 exceeds the int64 range");
}

TEST(UbjsonEncode, TypedArrays) {
  // The rule sees an array's key and the object that holds it, and names an element type or
  // nothing. An array it gives no type, such as "plain", keeps the untyped form.
  const TypedArrayRule rule = [](std::string_view key, const Json& object) -> std::optional<ElementType> {
    if (key == "u8") return ElementType::U8;
    if (key == "f32") return ElementType::F32;
    if (key == "i64") return ElementType::I64;
    return std::nullopt;
  };
  const Json value = Json::parse(R"({"f32":[0.5,2],"plain":[1],"u8":[0,255]})");
  const Bytes out = encode(value, rule);
  const Bytes expected_u8 = bytes({'[', '$', 'U', '#', 'L', 0, 0, 0, 0, 0, 0, 0, 2, 0, 255});
  // The output holds the other keys as well, so the expected bytes are searched for instead of
  // compared with the whole.
  EXPECT_NE(std::search(out.begin(), out.end(), expected_u8.begin(), expected_u8.end()), out.end());
  // The typed form decodes back to the same numbers (integers in an F32 array come back as floats).
  EXPECT_EQ(decode(out), Json::parse(R"({"f32":[0.5,2.0],"plain":[1],"u8":[0,255]})"));

  struct Case {
    const char* document;
    const char* message;
  };
  // A number must fit without any change, and the message names the key and index of the element
  // that does not. 1.0 is refused for U8 because it is a float, even though it is whole. 16777217
  // is 2^24 + 1, the first positive integer a 32-bit float cannot hold.
  const std::vector<Case> cases = {
      {R"({"u8":[1,300]})", "UBJSON: `u8[1]` = 300 does not fit a U8 typed array"},
      {R"({"u8":[-1]})", "UBJSON: `u8[0]` = -1 does not fit a U8 typed array"},
      {R"({"u8":[1.0]})", "UBJSON: `u8[0]` = 1.0 does not fit a U8 typed array"},
      {R"({"u8":["x"]})", "UBJSON: `u8[0]` = \"x\" does not fit a U8 typed array"},
      {R"({"f32":[0.1]})", "UBJSON: `f32[0]` = 0.1 does not fit a F32 typed array"},
      {R"({"f32":[16777217]})", "UBJSON: `f32[0]` = 16777217 does not fit a F32 typed array"},
      {R"({"i64":[9223372036854775808]})", "UBJSON: `i64[0]` = 9223372036854775808 does not fit a I64 typed array"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { encode(Json::parse(c.document), rule); }), std::string("model format error: ") + c.message);
  }
}

TEST(UbjsonElementType, PushRanges) {
  struct Case {
    ElementType type;
    Json number;
    bool fits;
  };
  // Integer types take their full range here, so -128 fits I8 although the scalar encoder writes
  // it wider. Float types accept only what they hold exactly: 2^53 fits F64 but 2^53 + 1 does not,
  // and 2^64 - 1 would round up to 2^64. The long F32 value is the largest finite 32-bit float;
  // 1e39 lies beyond it.
  const std::vector<Case> cases = {
      {ElementType::I8, Json(-128), true},     {ElementType::I8, Json(128), false},
      {ElementType::I16, Json(-32768), true},  {ElementType::I16, Json(32768), false},
      {ElementType::I32, Json(2147483647), true}, {ElementType::I32, Json(2147483648LL), false},
      {ElementType::I64, Json(-9223372036854775807LL - 1), true},
      {ElementType::F32, Json(std::nan("")), false}, {ElementType::F32, Json(3.4028234663852886e38), true},
      {ElementType::F32, Json(1e39), false},   {ElementType::F64, Json(18446744073709551615ULL), false},
      {ElementType::F64, Json(9007199254740992ULL), true}, {ElementType::F64, Json(9007199254740993ULL), false},
      {ElementType::I8, Json(2.0), false},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(push(c.type, c.number, out), c.fits) << name(c.type) << " " << c.number.dump();
    // A refused number must leave the buffer untouched, with no partly written element behind.
    if (!c.fits) {
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(Ubjson, ValuesRoundTrip) {
  // The numbers are spread over the integer widths and both float widths, and the empty string,
  // array and object check that a length or count of 0 survives both directions.
  const Json value = Json::parse(
      R"({"a":[1,-1,200,-40000,3000000000,-3000000000,0.25,1e-300,"",{"b":[]}],"empty":{},"z":null})");
  EXPECT_EQ(decode(encode(value)), value);
}

// The bytes of a one-tree model that XGBoost 3.2.0 saved as UBJSON
// (xgboost.train({max_depth: 1, eta: 0.5, base_score: 0.5}) on x = 0..3,
// y = [0, 0, 1, 1], then Booster.save_model("tiny.ubj")), and the JSON form
// XGBoost saved of the same model.
constexpr const char* kXgboostUbjsonHex =
    "7b4c00000000000000076c6561726e65727b4c000000000000000a617474726962757465737b7d4c000000000000000d666561747572655f"
    "6e616d65735b234c00000000000000004c000000000000000d666561747572655f74797065735b234c00000000000000004c000000000000"
    "00106772616469656e745f626f6f737465727b4c00000000000000056d6f64656c7b4c0000000000000004636174737b4c00000000000000"
    "03656e635b234c00000000000000004c0000000000000010666561747572655f7365676d656e74735b246c234c00000000000000004c0000"
    "00000000000a736f727465645f6964785b246c234c00000000000000007d4c00000000000000126762747265655f6d6f64656c5f70617261"
    "6d7b4c00000000000000116e756d5f706172616c6c656c5f74726565534c0000000000000001314c00000000000000096e756d5f74726565"
    "73534c0000000000000001317d4c0000000000000010697465726174696f6e5f696e647074725b234c0000000000000002690069014c0000"
    "000000000009747265655f696e666f5b234c000000000000000169004c000000000000000574726565735b234c00000000000000017b4c00"
    "0000000000000c626173655f776569676874735b2464234c000000000000000380000000be2aaaab3e2aaaab4c000000000000000a636174"
    "65676f726965735b246c234c00000000000000004c000000000000001063617465676f726965735f6e6f6465735b246c234c000000000000"
    "00004c000000000000001363617465676f726965735f7365676d656e74735b244c234c00000000000000004c000000000000001063617465"
    "676f726965735f73697a65735b244c234c00000000000000004c000000000000000c64656661756c745f6c6566745b2455234c0000000000"
    "0000030000004c0000000000000002696469004c000000000000000d6c6566745f6368696c6472656e5b246c234c00000000000000030000"
    "0001ffffffffffffffff4c000000000000000c6c6f73735f6368616e6765735b2464234c00000000000000033f2aaaab0000000000000000"
    "4c0000000000000007706172656e74735b246c234c00000000000000037fffffff00000000000000004c000000000000000e72696768745f"
    "6368696c6472656e5b246c234c000000000000000300000002ffffffffffffffff4c000000000000001073706c69745f636f6e646974696f"
    "6e735b2464234c000000000000000340000000be2aaaab3e2aaaab4c000000000000000d73706c69745f696e64696365735b246c234c0000"
    "0000000000030000000000000000000000004c000000000000000a73706c69745f747970655b2455234c00000000000000030000004c0000"
    "00000000000b73756d5f6865737369616e5b2464234c00000000000000034080000040000000400000004c000000000000000a747265655f"
    "706172616d7b4c000000000000000b6e756d5f64656c65746564534c0000000000000001304c000000000000000b6e756d5f666561747572"
    "65534c0000000000000001314c00000000000000096e756d5f6e6f646573534c0000000000000001334c000000000000001073697a655f6c"
    "6561665f766563746f72534c0000000000000001317d7d7d4c00000000000000046e616d65534c00000000000000066762747265657d4c00"
    "000000000000136c6561726e65725f6d6f64656c5f706172616d7b4c000000000000000a626173655f73636f7265534c0000000000000006"
    "5b35452d315d4c0000000000000012626f6f73745f66726f6d5f61766572616765534c0000000000000001304c00000000000000096e756d"
    "5f636c617373534c0000000000000001304c000000000000000b6e756d5f66656174757265534c0000000000000001314c00000000000000"
    "0a6e756d5f746172676574534c0000000000000001317d4c00000000000000096f626a6563746976657b4c00000000000000046e616d6553"
    "4c00000000000000107265673a737175617265646572726f724c000000000000000e7265675f6c6f73735f706172616d7b4c000000000000"
    "00107363616c655f706f735f776569676874534c0000000000000001317d7d7d4c000000000000000776657273696f6e5b234c0000000000"
    "0000036903690269007d";
constexpr const char* kXgboostJson = R"json({"learner":{"attributes":{},"feature_names":[],"feature_types":[],"gradient_booster":{"model":{"cats":{"enc":[],"feature_segments":[],"sorted_idx":[]},"gbtree_model_param":{"num_parallel_tree":"1","num_trees":"1"},"iteration_indptr":[0,1],"tree_info":[0],"trees":[{"base_weights":[-0E0,-1.6666667E-1,1.6666667E-1],"categories":[],"categories_nodes":[],"categories_segments":[],"categories_sizes":[],"default_left":[0,0,0],"id":0,"left_children":[1,-1,-1],"loss_changes":[6.666667E-1,0E0,0E0],"parents":[2147483647,0,0],"right_children":[2,-1,-1],"split_conditions":[2E0,-1.6666667E-1,1.6666667E-1],"split_indices":[0,0,0],"split_type":[0,0,0],"sum_hessian":[4E0,2E0,2E0],"tree_param":{"num_deleted":"0","num_feature":"1","num_nodes":"3","size_leaf_vector":"1"}}]},"name":"gbtree"},"learner_model_param":{"base_score":"[5E-1]","boost_from_average":"0","num_class":"0","num_feature":"1","num_target":"1"},"objective":{"name":"reg:squarederror","reg_loss_param":{"scale_pos_weight":"1"}}},"version":[3,2,0]})json";

Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Two hex digits make one byte. The bound i + 1 keeps the pair inside the text and makes an
  // empty text give no bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Numbers compare at 32-bit precision (XGBoost prints its floats as 32-bit values).
void expect_same_document(const Json& ours, const Json& theirs, const std::string& path) {
  // One float is enough to choose this branch, so a number that one side holds as an integer and
  // the other as a float still compares by value.
  if (theirs.is_number_float() || ours.is_number_float()) {
    ASSERT_TRUE(ours.is_number()) << path;
    EXPECT_EQ(static_cast<float>(ours.get<double>()), static_cast<float>(theirs.get<double>())) << path;
    return;
  }
  // The JSON library has separate types for signed and unsigned integers, and its parser makes
  // non-negative ones unsigned. The decoder must do the same even for signed markers: a child
  // index 1 has to come out unsigned and -1 signed, or this check fails.
  ASSERT_EQ(ours.type(), theirs.type()) << path;
  if (ours.is_object()) {
    // Equal sizes, together with each of their keys being present in ours, mean that the key sets
    // are the same. The presence check must come before ours[it.key()], because reading a missing
    // key of a const object is undefined.
    ASSERT_EQ(ours.size(), theirs.size()) << path;
    for (auto it = theirs.begin(); it != theirs.end(); ++it) {
      ASSERT_TRUE(ours.contains(it.key())) << path << "/" << it.key();
      expect_same_document(ours[it.key()], it.value(), path + "/" + it.key());
    }
  } else if (ours.is_array()) {
    ASSERT_EQ(ours.size(), theirs.size()) << path;
    for (std::size_t k = 0; k < ours.size(); ++k) expect_same_document(ours[k], theirs[k], path + "/" + std::to_string(k));
  } else {
    EXPECT_EQ(ours, theirs) << path;
  }
}

TEST(Ubjson, DecodesWhatXgboostWrites) {
  const Bytes input = from_hex(kXgboostUbjsonHex);
  const Json ours = decode(input);
  expect_same_document(ours, Json::parse(kXgboostJson), "");
  EXPECT_EQ(ours["learner"]["objective"]["name"], "reg:squarederror");
  // Every truncation of a real document fails cleanly.
  for (std::size_t cut = 0; cut < input.size(); ++cut) {
    EXPECT_NE(decode_error(Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut))), "no error");
  }
}

// The value with every kept typed array replaced by the array it stands for.
Json expanded(const Json& value) {
  // Tested before the plain kinds, so that a typed array is expanded as a whole. Arrays and
  // objects are rebuilt element by element, which reaches typed arrays at any depth; other values
  // are returned as they are.
  if (const auto typed = TypedArray::of(value)) return typed->expanded();
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(expanded(element));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = expanded(it.value());
    return out;
  }
  return value;
}

// The document as a deferring decoder sees it, the deferred elements read back
// into their array: what `decode` gives, or its error.
std::string deferred_outcome(const Bytes& input, std::vector<std::string_view> path) {
  try {
    // One decoder serves both steps: document fills in the positions and the depth, and
    // deferred_value then takes them. An error from either step ends in the same catch, so a
    // caller sees only the final text.
    Decoder decoder(input, json::NonFinite::Accept);
    DeferredArray deferred;
    deferred.path = path;
    Json document = decoder.document(&deferred);
    // If nothing was deferred, the document is already complete and is printed as it stands.
    if (deferred.found) {
      Json* array = &document;
      // Walks down to the empty array left in place of the deferred one. Since found is set, the
      // keys of the path exist and operator[] adds none. Appending in the order of the positions
      // restores the original order.
      for (const std::string_view key : path) array = &(*array)[std::string(key)];
      EXPECT_TRUE(array->is_array() && array->empty());
      for (const std::size_t position : deferred.positions)
        array->push_back(expanded(decoder.deferred_value(position, deferred.depth)));
    }
    return document.dump();
  } catch (const LorvaneError& error) {
    return error.display();
  }
}

// The reference for deferred_outcome: it accepts the same non-finite numbers and returns either
// the printed document or the error text, so the two can be compared as plain strings.
std::string whole_outcome(const Bytes& input) {
  try {
    return decode(input, json::NonFinite::Accept).dump();
  } catch (const LorvaneError& error) {
    return error.display();
  }
}

TEST(UbjsonDecode, DeferredArrayElementsReadOneAtATime) {
  // {"a": {"list": [{"t": [$d 1.5 NaN], "u": [$L -1 2^62], "s": "x"}, [$C 7], 5],
  //        "list": [9], "b": T}, "z": [$U 1 2]}
  const Bytes input = bytes({'{', 'i', 1, 'a', '{', 'i', 4, 'l', 'i', 's', 't', '[', 'N',
                             '{', 'i', 1, 't', '[', '$', 'd', '#', 'i', 2, 0x3F, 0xC0, 0, 0, 0x7F, 0xC0, 0, 0,
                             'i', 1, 'u', '[', '$', 'L', '#', 'i', 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0x40, 0, 0, 0, 0, 0, 0, 0, 'i', 1, 's', 'S', 'i', 1, 'x', '}',
                             '[', '$', 'C', '#', 'i', 1, 7, 'N', 'i', 5, ']',
                             'i', 4, 'l', 'i', 's', 't', '[', '#', 'i', 1, 'i', 9,
                             'i', 1, 'b', 'T', '}', 'i', 1, 'z', '[', '$', 'U', '#', 'i', 2, 1, 2, '}'});
  Decoder decoder(input, json::NonFinite::Accept);
  DeferredArray deferred;
  deferred.path = {"a", "list"};
  const Json document = decoder.document(&deferred);
  ASSERT_TRUE(deferred.found);
  // The first "list" is the one kept, so the one deferred; the second is read and dropped.
  EXPECT_EQ(deferred.positions, (std::vector<std::size_t>{13, 64, 72}));
  // Three containers enclose an element: the outer object, "a" and the list. The depth is passed
  // back when an element is read, so that nesting is counted from there and not from zero.
  EXPECT_EQ(deferred.depth, 3u);
  // Only the array at the path is left empty. The typed array under "z" lies outside it and is
  // read in full.
  EXPECT_EQ(json::write(document), R"({"a":{"b":true,"list":[]},"z":[1,2]})");

  // Typed arrays of a deferred element stay bytes, and read as `decode` reads them.
  const Json first = decoder.deferred_value(deferred.positions[0], deferred.depth);
  const auto floats = TypedArray::of(first["t"]);
  const auto integers = TypedArray::of(first["u"]);
  ASSERT_TRUE(floats && integers);
  EXPECT_EQ(floats->size(), 2u);
  std::vector<double> seen;
  integers->each_number([&](double value) { seen.push_back(value); });
  // 4611686018427387904 is 2^62, a power of two, so it passes through a double unchanged.
  EXPECT_EQ(seen, (std::vector<double>{-1.0, 4611686018427387904.0}));
  // is_number_integer is true for unsigned numbers too, so the second test is what shows that -1
  // is held as signed. The non-negative element comes out unsigned, though both were stored as L.
  EXPECT_TRUE(integers->element(0).is_number_integer() && !integers->element(0).is_number_unsigned());
  EXPECT_TRUE(integers->element(1).is_number_unsigned());
  EXPECT_EQ(floats->element(0).get<double>(), 1.5);
  EXPECT_TRUE(std::isnan(floats->element(1).get<double>()));
  EXPECT_FALSE(TypedArray::of(first["s"]));
  EXPECT_EQ(expanded(decoder.deferred_value(deferred.positions[1], deferred.depth)), Json::parse("[7]"));
  EXPECT_EQ(deferred_outcome(input, {"a", "list"}), whole_outcome(input));

  // Only untyped arrays along the path are deferred.
  for (const auto& path : {std::vector<std::string_view>{"z"}, {"a", "b"}, {"a", "list", "t"}, {"q"}}) {
    DeferredArray none;
    none.path = path;
    Decoder again(input, json::NonFinite::Accept);
    EXPECT_EQ(again.document(&none).dump(), whole_outcome(input));
    EXPECT_FALSE(none.found);
  }
}

TEST(UbjsonDecode, DeferringChecksEveryByteAsDecodeDoes) {
  // Every cut and every single-byte change of a real document fails, or
  // decodes, exactly as the whole-document decoder does.
  const Bytes input = from_hex(kXgboostUbjsonHex);
  const std::vector<std::string_view> path = {"learner", "gradient_booster", "model", "trees"};
  EXPECT_EQ(deferred_outcome(input, path), whole_outcome(input));
  for (std::size_t cut = 0; cut < input.size(); ++cut) {
    const Bytes prefix(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut));
    // Comparing the texts covers the byte position in the message as well as the failure itself.
    // ASSERT_EQ stops at the first mismatch, and the streamed number tells which cut caused it.
    ASSERT_EQ(deferred_outcome(prefix, path), whole_outcome(prefix)) << cut;
  }
  for (std::size_t at = 0; at < input.size(); ++at) {
    // Six of these values are markers: no-op, array, object, element type, count and the one-byte
    // integer. Put in place of a length, a key or a payload byte, they shift how everything after
    // them is read. 0x00 and 0xFF are no markers; 0xFF is also invalid in UTF-8 and negative as a
    // signed byte.
    for (const std::uint8_t byte : {0x00, 0x4E, 0x5B, 0x7B, 0x24, 0x23, 0xFF, 0x69}) {
      Bytes changed = input;
      changed[at] = byte;
      ASSERT_EQ(deferred_outcome(changed, path), whole_outcome(changed)) << at << " " << int(byte);
    }
  }
  // The nesting limit counts the levels above a deferred element.
  Bytes deep = bytes({'{', 'i', 1, 'a', '['});
  // The object and the array under "a" are two levels, and 126 more reach the limit of 128
  // exactly. A decoder that counted from zero at the deferred element would miss the two outer
  // levels.
  deep.insert(deep.end(), 126, '[');
  deep.insert(deep.end(), 126, ']');
  deep.insert(deep.end(), {']', '}'});
  EXPECT_EQ(deferred_outcome(deep, {"a"}), whole_outcome(deep));
  // One more bracket on each side makes 129 levels. The five leading bytes and 127 inner brackets
  // fill indexes 0 to 131, so the error names byte 132 in both modes.
  deep.insert(deep.begin() + 5, '[');
  deep.insert(deep.end() - 2, ']');
  EXPECT_EQ(deferred_outcome(deep, {"a"}), "model format error: UBJSON at byte 132: containers nest deeper than 128");
  EXPECT_EQ(whole_outcome(deep), "model format error: UBJSON at byte 132: containers nest deeper than 128");
}

}  // namespace
}  // namespace lorvane::model::ubjson
