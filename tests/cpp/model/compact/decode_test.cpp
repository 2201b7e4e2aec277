/*
 * Builds compact model files bit by bit and checks what decoding makes of them: the margins of a
 * valid file, or the exact error text of a broken one. A file is a 9-byte frame, a metadata
 * section table and a bit stream, and the tests damage one of these at a time. `stump_header` and
 * `stump_stream` give a small valid stream that many cases change or cut short, and `decode_error`
 * turns the outcome into a string to compare. A case has to be valid up to its damage, since the
 * first failed check supplies the message.
 */
#include "model/compact/decode.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model/compact/compact_fixture.h"
#include "model/compact/encode.h"
#include "model/model_fixture.h"
#include "thrown.h"

namespace lorvane::model::compact {
namespace {

using testing::Bits;
using testing::compact_file;
using testing::HeaderFields;
using testing::little_endian;
using testing::metadata_sections;
using testing::Section;
using testing::section_table;
using testing::text_bytes;

// One stump on feature 0 of one feature: threshold 0.5 as a binary16, leaves
// -1 and 1, missing values left; a complete heap of depth 1.
HeaderFields stump_header() {
  // With one feature, one dictionary item and two leaves, the feature, dictionary size and
  // threshold fields take 0 bits and a leaf index takes 1. The streams below count on these
  // widths, so a new number here shifts their later fields.
  return {.n_features = 1, .n_trees = 1, .entries = 1, .max_dictionary = 1, .leaves = 2, .depth_width = 1};
}

// Writes the parts in the order they are decoded: header, dictionary description, thresholds, leaf
// values, tree. A `tree` callback replaces only the tree bits, so the tables before them stay
// valid.
Bits stump_stream(const std::function<void(Bits&)>& tree = nullptr) {
  Bits bits = stump_header().write();
  bits.add(2, 2).add(4, 3);            // float thresholds of 16 bits, size 1 (0 bits)
  bits.add(0x3800, 16);                // 0.5
  bits.f32(-1.0f).f32(1.0f);           // leaf values
  if (tree) {
    tree(bits);
  } else {
    bits.add(0, 1).add(1, 1).add(1, 1).add(0, 1).add(1, 1);  // heap, depth 1, complete, leaves 0 and 1
  }
  return bits;
}

Bytes with_metadata(const std::vector<Section>& sections, const Bits& stream) {
  return compact_file(section_table(sections), stream.bytes());
}

// Returns the text of the thrown error, or `decoded` when nothing is thrown, so one string
// comparison covers both outcomes.
std::string decode_error(const Bytes& bytes) {
  return thrown_text([&] { CompactModel::decode(ByteView(bytes)); }, "decoded");
}

const std::string kPrefix = "model format error: compact model: ";

TEST(CompactDecode, ValidHandWrittenFilePredicts) {
  const CompactModel model = CompactModel::decode(compact_file(stump_stream()));
  EXPECT_EQ(model.num_trees(), 1U);
  // The size is that of the whole file, frame and metadata included, not of the stream alone.
  EXPECT_EQ(model.size_bytes(), compact_file(stump_stream()).size());
  const float rows[] = {0.25f, 0.5f, std::nanf(""), 0.75f};
  const Margins margins = model.predict_margin(data::DMatrix::from_dense_vec({rows, rows + 4}, 4, 1));
  // Base score 0.5 plus leaf -1 or 1: 0.25 is below the threshold and gives -0.5, 0.5 itself goes
  // right and gives 1.5, and NaN takes the left default to -0.5.
  EXPECT_EQ(margins.values, (std::vector<float>{-0.5f, 1.5f, -0.5f, 1.5f}));
}

TEST(CompactDecode, FrameAndMetadataErrors) {
  const Bytes valid = compact_file(stump_stream());
  Bytes other_version = valid;
  // Byte 4, right after the four magic bytes, holds the version.
  other_version[4] = 2;
  Bytes long_metadata = valid;
  // Bytes 5 to 8 hold the metadata length, lowest byte first. Setting the low two claims at least
  // 65,535 bytes, more than the file has.
  long_metadata[5] = 0xFF;
  long_metadata[6] = 0xFF;
  Bytes nine = text_bytes("LVTD");
  // A whole frame with version 1 and length 0: the header check passes, and the empty metadata
  // fails instead.
  nine.insert(nine.end(), {1, 0, 0, 0, 0});
  Bytes trailing_table = section_table(metadata_sections());
  trailing_table.push_back(0);

  std::vector<Section> unknown_required = metadata_sections();
  // The 1 marks the section as required, so a decoder that does not know the name refuses the
  // file. The same name with 0 decodes at the end of this test.
  unknown_required.emplace_back("extra", 1, Bytes{1});
  std::vector<Section> twice = metadata_sections();
  twice.emplace_back("n_targets", 1, little_endian(1, 8));
  std::vector<Section> no_class = metadata_sections();
  // Index 1 is `num_class`, so this line depends on the order in which `metadata_sections` lists
  // its sections.
  no_class.erase(no_class.begin() + 1);
  std::vector<Section> short_class = metadata_sections();
  std::get<2>(short_class[1]) = little_endian(0, 4);

  const std::pair<Bytes, std::string> cases[] = {
      {{}, kPrefix + "invalid header"},
      {Bytes(valid.begin(), valid.begin() + 8), kPrefix + "invalid header"},
      {text_bytes("LVTX"), kPrefix + "invalid header"},
      {other_version, kPrefix + "unsupported version 2"},
      {long_metadata, kPrefix + "truncated metadata"},
      {nine, kPrefix + "metadata: model format error: truncated data"},
      {compact_file(trailing_table, stump_stream().bytes()), kPrefix + "metadata has trailing bytes"},
      {with_metadata(unknown_required, stump_stream()),
       kPrefix + "metadata: model format error: the data needs section `extra`, which this version cannot read"},
      {with_metadata(twice, stump_stream()),
       kPrefix + "metadata: model format error: section `n_targets` appears twice"},
      {with_metadata(no_class, stump_stream()), "model format error: missing section `num_class`"},
      {with_metadata(short_class, stump_stream()), "model format error: section `num_class` is not one value"},
      {with_metadata(metadata_sections("reg:squarederror", 0, 0), stump_stream()),
       kPrefix + "n_targets must be positive"},
      {with_metadata(metadata_sections("reg:squarederror", 0, 1, 0), stump_stream()),
       kPrefix + "num_parallel_tree must be positive"},
  };
  for (const auto& [bytes, message] : cases) EXPECT_EQ(decode_error(bytes), message);

  std::vector<Section> optional_extra = metadata_sections();
  optional_extra.emplace_back("extra", 0, Bytes{1, 2, 3});
  EXPECT_EQ(decode_error(with_metadata(optional_extra, stump_stream())), "decoded");
}

TEST(CompactDecode, StreamErrors) {
  struct Case {
    std::string message;
    std::function<Bits()> stream;
  };
  // Changes fields of the stump header and writes it. A tweak can also widen later fields:
  // `max_dictionary` 3 makes each dictionary size take 2 bits.
  const auto header = [](auto tweak) {
    HeaderFields fields = stump_header();
    tweak(fields);
    return fields.write();
  };
  // Cases append just enough valid fields to reach the check they aim at. `zeros` supplies further
  // bits where the stream would otherwise run out before that check.
  const Case cases[] = {
      {"feature and output counts must be positive", [&] { return header([](HeaderFields& h) { h.n_features = 0; }); }},
      {"base scores must be finite",
       [&] { return header([](HeaderFields& h) { h.base_score = std::numeric_limits<float>::infinity(); }); }},
      {"tree count 4294967295 exceeds the data",
       [&] { return header([](HeaderFields& h) { h.n_trees = UINT32_MAX; }); }},
      {"tree weights must be finite",
       [] { return Bits().add(1, 32).add(1, 32).f32(0.0f).add(1, 32).add(1, 1).f32(std::nanf("")).zeros(200); }},
      {"invalid default-direction mode", [&] { return header([](HeaderFields& h) { h.mode = 3; }); }},
      {"inconsistent feature map counts", [&] { return header([](HeaderFields& h) { h.entries = 2; }); }},
      {"inconsistent feature map counts", [&] { return header([](HeaderFields& h) { h.max_dictionary = 0; }); }},
      {"truncated bit stream", [] { return Bits().add(1, 32); }},
      {"used feature count 1 exceeds the data", [&] { return stump_header().write(); }},
      {"threshold width code exceeds 5", [&] { return stump_header().write().add(2, 2).add(6, 3).zeros(64); }},
      {"dictionary larger than its declared maximum",
       [&] {
         // The size is stored less one, so 3 in 2 bits declares 4 items against a maximum of 3.
         return header([](HeaderFields& h) { h.max_dictionary = 3; }).add(2, 2).add(4, 3).add(3, 2).zeros(64);
       }},
      {"category set lengths need 1 to 32 bits", [&] { return stump_header().write().add(3, 2).add(0, 3).add(0, 6); }},
      {"category set lengths need 1 to 32 bits", [&] { return stump_header().write().add(3, 2).add(0, 3).add(33, 6); }},
      {"feature map entries must ascend",
       [&] {
         // Three features take 2-bit feature numbers. The second entry names feature 0 again, and
         // equal numbers do not ascend. The next case names feature 3, one past the last, and gets
         // the same message.
         return header([](HeaderFields& h) {
                  h.n_features = 3;
                  h.entries = 2;
                }).add(0, 2).add(2, 2).add(4, 3).add(0, 2).add(2, 4).zeros(64);
       }},
      {"feature map entries must ascend",
       [&] { return header([](HeaderFields& h) { h.n_features = 3; }).add(3, 2).add(2, 2).add(4, 3).zeros(64); }},
      {"invalid 8-bit float threshold", [&] { return stump_header().write().add(2, 2).add(3, 3).add(0, 8).zeros(64); }},
      {"thresholds must be finite", [&] { return stump_header().write().add(2, 2).add(4, 3).add(0x7C00, 16); }},
      {"thresholds must be finite",
       [&] { return stump_header().write().add(2, 2).add(5, 3).add(0x7FC00000, 32).zeros(64); }},
      {"threshold count 1 exceeds the data", [&] { return stump_header().write().add(2, 2).add(5, 3).zeros(20); }},
      {"category sets must be sorted",
       [&] { return stump_header().write().add(3, 2).add(2, 3).add(2, 6).add(2, 2).add(5, 4).add(4, 4); }},
      {"category count 3 exceeds the data",
       [&] { return stump_header().write().add(3, 2).add(5, 3).add(2, 6).add(3, 2); }},
      {"leaf values must be finite",
       [&] { return stump_header().write().add(2, 2).add(4, 3).add(0x3800, 16).f32(-1.0f).f32(std::nanf("")); }},
      {"heap tree deeper than 24",
       [&] {
         // 25 needs a depth field of 5 bits; the stump's 1-bit field could not express a depth
         // past the limit.
         HeaderFields h = stump_header();
         h.depth_width = 5;
         return h.write().add(2, 2).add(4, 3).add(0x3800, 16).f32(-1.0f).f32(1.0f).add(0, 1).add(25, 5).zeros(64);
       }},
      {"preorder node count overflow",
       [&] {
         // A preorder tree stores its node count less one, so 2^32 - 1 stands for 2^32 nodes, one
         // more than 32 bits can count.
         HeaderFields h = stump_header();
         h.count_width = 32;
         return h.write().add(2, 2).add(4, 3).add(0x3800, 16).f32(-1.0f).f32(1.0f).add(1, 1).add(UINT32_MAX, 32);
       }},
      {"field width 33 exceeds 32 bits",
       [&] {
         // The layout bit 1 after the leaf values matters: it makes the decoder read a node count,
         // and only then does the width of 33 fail.
         HeaderFields h = stump_header();
         h.count_width = 33;
         return h.write().add(2, 2).add(4, 3).add(0x3800, 16).f32(-1.0f).f32(1.0f).add(1, 1).zeros(40);
       }},
      {"truncated tree", [&] { return stump_stream([](Bits& b) { b.add(0, 1).add(1, 1).add(1, 1).add(0, 1); }); }},
      {"trailing data after the last tree",
       [&] { return stump_stream([](Bits& b) { b.add(0, 1).add(1, 1).add(1, 1).add(0, 1).add(1, 1).add(1, 1); }); }},
      {"trailing data after the last tree", [&] { return stump_stream().zeros(8); }},
      {"tree 0: leaf reference out of range",
       [&] {
         // Three leaves take 2-bit indices, which can also express 3. The second leaf stores that
         // index, one past the table's end.
         return header([](HeaderFields& h) { h.leaves = 3; }).add(2, 2).add(4, 3).add(0x3800, 16).f32(-1.0f)
             .f32(1.0f).f32(2.0f).add(0, 1).add(1, 1).add(1, 1).add(0, 2).add(3, 2);
       }},
      // Preorder, 3 nodes of 1 + max(1, 0 + 2) = 3 bits: the root's right child
      // at offset 1 is its own left child.
      {"tree 0: child outside the tree",
       [&] {
         // The only tree is preorder, so the depth field takes 0 bits. The count field needs 2
         // bits to hold the node count 3 less one.
         HeaderFields h = stump_header();
         h.depth_width = 0;
         h.count_width = 2;
         return h.write().add(2, 2).add(4, 3).add(0x3800, 16).f32(-1.0f).f32(1.0f).add(1, 1).add(2, 2)
             .add(0, 1).add(1, 2).add(1, 1).add(0, 1).zeros(1).add(1, 1).add(1, 1).zeros(1);
       }},
      {"tree 0: child outside the tree",
       [&] {
         // Offsets count from the split's own slot. Offset 3 from slot 0 lands on slot 3, while
         // the three nodes fill slots 0 to 2.
         HeaderFields h = stump_header();
         h.depth_width = 0;
         h.count_width = 2;
         return h.write().add(2, 2).add(4, 3).add(0x3800, 16).f32(-1.0f).f32(1.0f).add(1, 1).add(2, 2)
             .add(0, 1).add(3, 2).add(1, 1).add(0, 1).zeros(1).add(1, 1).add(1, 1).zeros(1);
       }},
  };
  // The `truncated tree` case needs its stream to end on a byte boundary, or zero padding would
  // stand in for the missing leaf bits: header 239, dictionary 5, threshold 16, leaves 64 and tree
  // 4 make 328 bits, exactly 41 bytes.
  for (const Case& c : cases) EXPECT_EQ(decode_error(compact_file(c.stream())), kPrefix + c.message) << c.message;
}

TEST(CompactDecode, ReferencesOutsideTheTables) {
  // Feature 0 with thresholds {0.5, 1}, feature 1 with {0.5}: splits of one
  // entry bit and one threshold bit.
  const auto two_entries = [](std::uint64_t entry, std::uint64_t threshold) {
    // Two features and dictionaries of up to two items make the feature number, the stored size,
    // the entry index and the threshold index 1 bit each.
    HeaderFields h{.n_features = 2, .n_trees = 1, .entries = 2, .max_dictionary = 2, .leaves = 2, .depth_width = 1};
    // Both entries are described first, feature 0 with size 2 (stored as 1) and feature 1 with
    // size 1 (stored as 0). The thresholds of both follow in the same order.
    return h.write().add(0, 1).add(2, 2).add(4, 3).add(1, 1).add(1, 1).add(2, 2).add(4, 3).add(0, 1)
        .add(0x3800, 16).add(0x3C00, 16).add(0x3800, 16).f32(-1.0f).f32(1.0f)
        .add(0, 1).add(1, 1).add(1, 1).add(entry, 1).add(threshold, 1).add(0, 1).add(1, 1);
  };
  EXPECT_EQ(decode_error(compact_file(two_entries(0, 1))), "decoded");
  // Threshold fields are as wide as the largest dictionary needs, so a split on entry 1 can
  // express index 1 although that entry holds a single threshold.
  EXPECT_EQ(decode_error(compact_file(two_entries(1, 1))), kPrefix + "tree 0: threshold reference out of range");
  // Three entries take two entry bits; index 3 names none.
  HeaderFields three{.n_features = 3, .n_trees = 1, .entries = 3, .max_dictionary = 1, .leaves = 2, .depth_width = 1};
  Bits bits = three.write();
  // Each entry gives its feature in 2 bits, then type and width. No size field follows, as a
  // maximum of 1 leaves it 0 bits.
  for (std::uint64_t feature = 0; feature < 3; ++feature) bits.add(feature, 2).add(2, 2).add(4, 3);
  bits.add(0x3800, 16).add(0x3800, 16).add(0x3800, 16).f32(-1.0f).f32(1.0f);
  bits.add(0, 1).add(1, 1).add(1, 1).add(3, 2).add(0, 1).add(1, 1);
  EXPECT_EQ(decode_error(compact_file(bits)), kPrefix + "tree 0: feature reference out of range");
  // A named objective skips the width check, so the intercepts' count is next.
  const Bits huge = Bits().add(1, 32).add(UINT32_MAX, 32).zeros(64);
  EXPECT_EQ(decode_error(with_metadata(metadata_sections("my_objective"), huge)),
            kPrefix + "base score count 4294967295 exceeds the data");
}

// The width is applied only where a preorder tree reads its node count. The one tree here is a
// heap, so the decoder accepts a width it could not read with.
TEST(CompactDecode, CountWidthAboveThirtyTwoIsHarmlessWithoutPreorderTrees) {
  HeaderFields h = stump_header();
  h.count_width = 40;
  Bits bits = h.write().add(2, 2).add(4, 3).add(0x3800, 16).f32(-1.0f).f32(1.0f);
  bits.add(0, 1).add(1, 1).add(1, 1).add(0, 1).add(1, 1);
  EXPECT_EQ(decode_error(compact_file(bits)), "decoded");
}

TEST(CompactDecode, EqualIdsInASetAreAccepted) {
  // A categorical entry (type 3) with 4-bit ids and 2-bit lengths, holding one set of length 2
  // that lists id 4 twice.
  Bits bits = stump_header().write().add(3, 2).add(2, 3).add(2, 6).add(2, 2).add(4, 4).add(4, 4);
  bits.f32(-1.0f).f32(1.0f).add(0, 1).add(1, 1).add(1, 1).add(0, 1).add(1, 1);
  const CompactModel model = CompactModel::decode(compact_file(bits));
  // A falling pair such as 5, 4 is refused, but equal ids pass and are kept as stored, not merged.
  EXPECT_EQ(model.features()[0].category_sets[0], (std::vector<std::uint32_t>{4, 4}));
}

TEST(CompactDecode, ShrinkageRecordMustReproduceWeightsAndIntercepts) {
  BoostedModel model = model::testing::stump_model(2, 1);
  model.shrinkage = Shrinkage{{1.0, 0.5}, {0.5f}};
  // Weights and intercepts are derived from the record, so the model agrees with it. A file where
  // they differ is refused, as the flipped bit below shows.
  const ShrinkageScaling scaling = model.shrinkage->scaling(2, 1);
  model.tree_weights.values = scaling.weights;
  model.base_score = scaling.intercepts;
  model.validate_structure();
  const Bytes bytes = encode(model);
  EXPECT_EQ(decode_error(bytes), "decoded");

  // The weights are the stream's only floats equal to 0.5f after the base
  // score: flip the lowest bit of the first one.
  Bytes broken = bytes;
  // The stream starts at byte 9 + length, and the length varies with the metadata, so it is read
  // from the file.
  const std::uint32_t length = le::load<std::uint32_t>(bytes.data() + 5);
  // Before the first weight come the feature count, the base score count, one base score and the
  // tree count, 32 bits each, then the bit that says weights follow. That makes 129 bits, so the
  // weight starts at bit 1 of the stream's byte 16.
  const std::size_t weights_bit = (9 + length) * 8 + 32 + 32 + 32 + 32 + 1;
  // Bits fill a byte from the lowest up. The weight changes only in its last place and stays
  // finite, so the finiteness check passes and the comparison with the record has to catch it.
  broken[weights_bit / 8] ^= static_cast<std::uint8_t>(1U << (weights_bit % 8));
  EXPECT_EQ(decode_error(broken), kPrefix + "the tree weights and intercepts do not match the shrinkage record");

  BoostedModel three = model;
  three.shrinkage->factors.push_back(0.5);
  const Bytes record_too_long = [&] {
    // The same stream with a record of three factors for two iterations.
    Bytes out = bytes;
    std::vector<Section> sections = metadata_sections();
    std::vector<double> factors{1.0, 0.5, 0.5};
    Bytes payload;
    for (const double f : factors) {
      // Each factor is stored as the eight bytes of a double, lowest first, with nothing between
      // them: three factors make 24 bytes.
      const Bytes b = little_endian(std::bit_cast<std::uint64_t>(f), 8);
      payload.insert(payload.end(), b.begin(), b.end());
    }
    sections.emplace_back("shrinkage.factors", 1, payload);
    sections.emplace_back("shrinkage.base_score", 1, little_endian(std::bit_cast<std::uint32_t>(0.5f), 4));
    // Takes the stream without its old frame and metadata and frames it anew, so its trees and
    // weights stay as encoded.
    return compact_file(section_table(sections), Bytes(bytes.begin() + 9 + length, bytes.end()));
  }();
  EXPECT_EQ(decode_error(record_too_long),
            kPrefix + "model format error: the shrinkage record holds 3 coefficients for 2 iterations");
}

TEST(CompactDecode, SplitFrameAndSectionNames) {
  EXPECT_TRUE(is_metadata_section("objective.huber_slope"));
  EXPECT_TRUE(is_metadata_section("shrinkage.base_score"));
  EXPECT_FALSE(is_metadata_section("model.objective"));
  const Bytes file = compact_file(stump_stream());
  const auto [metadata, stream] = split_frame(file);
  // The 9 is the frame: four magic bytes, one version byte and four length bytes. The two parts
  // cover all the rest.
  EXPECT_EQ(metadata.size() + stream.size() + 9, file.size());
}

}  // namespace
}  // namespace lorvane::model::compact
