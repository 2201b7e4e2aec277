/*
 * Tests the native binary model format by round trips and by damaged input. Most error tests
 * follow one loop: `entries_of` writes a model and splits its section table into a list, the test
 * edits a payload, flag or entry, and `frame_of` frames the list again with a matching digest. The
 * digest matters, because a stale one would stop the reader before it met the edited section.
 * `read_error` then returns the message, which is compared in full. The remaining tests cover the
 * frame itself, packed lists of models and random corruption.
 */
#include "model/native.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "formats_fixture.h"
#include "model/container.h"
#include "model/io.h"
#include "model/json_document.h"
#include "rng.h"

namespace lorvane::model {
namespace {

using testing::error_text;

// One section of the table, owning its bytes so that tests can resize them. Flag 1 marks a section
// the reader must know, and flag 0 one it may skip.
struct Entry {
  std::string name;
  std::uint8_t flag;
  Bytes payload;
};

// The entries of a section table, flags included (which `Sections` does not keep).
std::vector<Entry> split_table(ByteView table) {
  // The table starts with a 32-bit count. Then come the headers, each a one-byte name length, the
  // name, the flag byte and a 64-bit payload length. Offsets are not checked here, so the input
  // must be a complete table from `Writer`.
  std::vector<Entry> entries(le::load<std::uint32_t>(table.data()));
  std::size_t at = 4;
  // The payloads follow the last header back to back in the same order, so the lengths are
  // collected first and the payloads cut in a second pass.
  std::vector<std::uint64_t> lengths;
  for (Entry& entry : entries) {
    const std::size_t n = table[at++];
    entry.name.assign(reinterpret_cast<const char*>(table.data() + at), n);
    at += n;
    entry.flag = table[at++];
    lengths.push_back(le::load<std::uint64_t>(table.data() + at));
    at += 8;
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    entries[k].payload.assign(table.begin() + static_cast<std::ptrdiff_t>(at),
                              table.begin() + static_cast<std::ptrdiff_t>(at + lengths[k]));
    at += lengths[k];
  }
  return entries;
}

// Yields the bare table, without the head and digest of a frame. `finish` is called on an rvalue,
// so the writer is taken by value and given up.
Bytes table_of(Writer writer) {
  Bytes out;
  std::move(writer).finish(out);
  return out;
}

// The entries are copies, so editing them leaves the model untouched.
std::vector<Entry> entries_of(const BoostedModel& model) { return split_table(table_of(native::sections(model))); }

// The order of the list becomes the order in the file. The frame stays uncompressed, and its
// digest is computed over the edited bytes.
Bytes frame_of(const std::vector<Entry>& entries) {
  Writer writer;
  for (const Entry& entry : entries) writer.push(entry.name, entry.flag, entry.payload);
  Bytes frame;
  kNativeModelContainer.frame_into(std::move(writer), frame);
  return frame;
}

// The reference points into the vector and is invalid after entries are added or removed. A
// missing name throws `std::runtime_error`, which `error_text` does not catch, so a misspelt
// section cannot pass for a format error.
Entry& find(std::vector<Entry>& entries, std::string_view name) {
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; });
  if (it == entries.end()) throw std::runtime_error("no entry " + std::string(name));
  return *it;
}

// Removing a name that is not there does nothing, unlike `find`.
void remove_entry(std::vector<Entry>& entries, std::string_view name) {
  std::erase_if(entries, [&](const Entry& e) { return e.name == name; });
}

// Also checks that the error kind is `BadModelFormat`, the default of `error_text`. If the read
// succeeds, the test fails and the text is empty.
std::string read_error(const std::vector<Entry>& entries) {
  return error_text([&] { native::read(frame_of(entries)); });
}

// Sections that hold a double are edited through this too, by passing the bits of the double.
Bytes u64_payload(std::uint64_t value) {
  Bytes out;
  le::append(out, value);
  return out;
}

// A model read back from bytes writes the same table again.
void expect_round_trip(const BoostedModel& model, const BoostedModel& back) {
  // Comparing bytes instead of floats tells 0.0 from -0.0 and lets a NaN equal itself.
  EXPECT_EQ(table_of(native::sections(back)), table_of(native::sections(model)));
  EXPECT_EQ(to_json_text(back), to_json_text(model));
}

TEST(NativeFormat, EveryFixtureModelRoundTrips) {
  for (const auto& [name, make] : testing::all_models()) {
    SCOPED_TRACE(name);
    const BoostedModel model = make();
    // Validating first makes a broken fixture fail here rather than look like a decoding error.
    model.validate_structure();
    const Bytes sealed = encode(model, ModelFormat::Binary);
    EXPECT_TRUE(starts_with_zstd_magic(sealed));
    expect_round_trip(model, decode(sealed));
    // Unsealed frames read as well.
    Bytes frame;
    kNativeModelContainer.frame_into(native::sections(model), frame);
    expect_round_trip(model, decode(frame));
  }
}

TEST(NativeFormat, SectionsInOrderWithTheirFlags) {
  BoostedModel model = testing::weighted_model();
  // The weighted model has no such record of its own. Adding one brings the skippable `boulevard.`
  // sections into the list.
  model.boulevard = inference::BoulevardInfo{};
  std::vector<std::string> names;
  for (const Entry& entry : entries_of(model)) {
    names.push_back(entry.name);
    // Only the writer's name and the `boulevard.` sections may be skipped by a reader that does
    // not know them.
    const bool optional = entry.name == "model.writer" || entry.name.starts_with("boulevard.");
    EXPECT_EQ(entry.flag, optional ? 0 : 1) << entry.name;
  }
  const std::vector<std::string> expected = {
      "model.objective", "model.writer", "model.base_score", "model.num_class", "model.n_outputs",
      "model.n_targets", "model.n_features", "model.best_iteration", "model.tree_weights",
      "model.num_parallel_tree", "objective.scale_pos_weight", "objective.max_delta_step",
      "objective.tweedie_variance_power", "objective.huber_slope", "objective.lambdarank_num_pair_per_sample",
      "objective.quantile_alpha", "objective.expectile_alpha", "objective.aft_loss_distribution",
      "objective.aft_loss_distribution_scale", "objective.dist_gradient", "objective.dist_split_direction",
      "boulevard.dropout", "boulevard.learning_rate", "boulevard.subsample", "boulevard.reg_lambda",
      "boulevard.truncation", "boulevard.seed", "boulevard.intercept_from_labels", "tree.node_count",
      "node.split_feature", "node.split_cond", "node.left", "node.right", "node.leaf_value", "node.sum_hess",
      "node.split_gain", "node.cat_begin", "node.cat_end", "node.flags", "tree.category_count", "tree.categories",
      "tree.size_leaf_vector", "tree.leaf_vectors", "tree.has_linear", "leaf_linear.offsets",
      "leaf_linear.intercepts", "leaf_linear.features", "leaf_linear.coeffs"};
  EXPECT_EQ(names, expected);

  std::vector<Entry> entries = entries_of(model);
  EXPECT_EQ(as_text(find(entries, "model.writer").payload), "lorvane 0.2.3");
  EXPECT_EQ(as_text(find(entries, "model.objective").payload), "reg:pseudohubererror");
  // Node 0 splits numerically with missing values left (flags 1); the
  // categorical tree's root sends them right (flags 2).
  EXPECT_EQ(find(entries, "node.flags").payload, (Bytes{1, 1, 1, 2, 1, 1}));
  // Two little-endian 32-bit counts of 3, one per tree. They add up to the six bytes of
  // `node.flags` above.
  EXPECT_EQ(find(entries, "tree.node_count").payload, (Bytes{3, 0, 0, 0, 3, 0, 0, 0}));
  // The other records and the 12 objective sections.
  for (const auto& [name, make] : testing::all_models()) {
    // The weighted model lacks sections such as those of the linear and EBM records, so every
    // fixture is walked to reach those names.
    for (const Entry& entry : entries_of(make())) EXPECT_TRUE(native::is_known_section(entry.name)) << entry.name;
  }
}

TEST(NativeFormat, OptionalRecordsAndEmptyLists) {
  // gblinear: no trees, empty node and tree arrays.
  const BoostedModel gblinear = decode(encode(testing::gblinear_model(), ModelFormat::Binary));
  EXPECT_EQ(gblinear.num_trees(), 0U);
  ASSERT_TRUE(gblinear.linear.has_value());
  EXPECT_EQ(gblinear.linear->weights, (std::vector<float>{0.5f, -1.5f}));
  for (const Entry& entry : entries_of(gblinear)) {
    // The sections are still written for a model without trees, only with empty payloads.
    if (entry.name.starts_with("node.") || entry.name.starts_with("tree.") || entry.name.starts_with("leaf_linear.")) {
      EXPECT_TRUE(entry.payload.empty()) << entry.name;
    }
  }

  // A Boulevard record without truncation stores 0 and reads back without one.
  std::vector<Entry> entries = entries_of(testing::boulevard_model());
  // Eight zero bytes are the double 0.0, which stands for no truncation.
  EXPECT_EQ(find(entries, "boulevard.truncation").payload, Bytes(8, 0));
  const BoostedModel boulevard = native::read(frame_of(entries));
  ASSERT_TRUE(boulevard.boulevard.has_value());
  EXPECT_FALSE(boulevard.boulevard->truncation.has_value());
  EXPECT_EQ(boulevard.boulevard->seed, 99U);
  EXPECT_TRUE(boulevard.boulevard->intercept_from_labels);
  // A negative zero is no truncation either; NaN is kept (validation refuses it later).
  find(entries, "boulevard.truncation").payload = u64_payload(std::bit_cast<std::uint64_t>(-0.0));
  EXPECT_FALSE(native::read(frame_of(entries)).boulevard->truncation.has_value());
  find(entries, "boulevard.truncation").payload = u64_payload(std::bit_cast<std::uint64_t>(std::nan("")));
  EXPECT_TRUE(std::isnan(*native::read(frame_of(entries)).boulevard->truncation));

  // Present but empty tree weights read back as absent.
  BoostedModel unweighted = testing::stump_model(2);
  const BoostedModel back = decode(encode(unweighted, ModelFormat::Binary));
  EXPECT_FALSE(back.tree_weights.is_present());
  // A present but empty list and an absent one are different in memory, but the file does not keep
  // the difference.
  unweighted.tree_weights.values = std::vector<float>{};
  EXPECT_FALSE(native::read(frame_of(entries_of(unweighted))).tree_weights.is_present());

  // A file without `model.writer` reads normally; an unknown optional section is skipped.
  entries = entries_of(testing::ebm_model());
  remove_entry(entries, "model.writer");
  entries.push_back(Entry{"future.extra", 0, Bytes{1, 2, 3}});
  const BoostedModel ebm = native::read(frame_of(entries));
  ebm.validate_structure();
  ASSERT_TRUE(ebm.ebm.has_value());
  EXPECT_EQ(ebm.ebm->terms, (std::vector<std::vector<std::uint32_t>>{{0}, {1}, {0, 1}}));
  // The same bytes were just skipped with flag 0. With flag 1 the unknown section must be refused,
  // since ignoring it could change what the model means.
  entries.back().flag = 1;
  EXPECT_EQ(read_error(entries),
            "model format error: the data needs section `future.extra`, which this version cannot read");
}

TEST(NativeFormat, ObjectiveSections) {
  // count:poisson without `objective.max_delta_step` reloads with 0.7; others with 0.
  std::vector<Entry> entries = entries_of(testing::poisson_model());
  // The fallback depends on the objective, so a single default for all models would load this one
  // with 0 instead of 0.7.
  remove_entry(entries, "objective.max_delta_step");
  EXPECT_EQ(native::read(frame_of(entries)).max_delta_step, 0.7);
  entries = entries_of(testing::weighted_model());
  remove_entry(entries, "objective.max_delta_step");
  EXPECT_EQ(native::read(frame_of(entries)).max_delta_step, 0.0);

  // A dist:* model writes its family; others write none.
  entries = entries_of(testing::distribution_model());
  EXPECT_EQ(as_text(find(entries, "objective.distribution").payload), "dist:gamma");
  entries = entries_of(testing::stump_model(1));
  // `find` throws when the entry is absent, which is used here as the test for absence.
  EXPECT_THROW(find(entries, "objective.distribution"), std::runtime_error);

  // Without any objective section a model reads with the defaults of its name.
  entries = entries_of(testing::weighted_model());
  // `model.objective` starts with `model.` and so survives, leaving the reader a name to look up
  // defaults by.
  std::erase_if(entries, [](const Entry& e) { return e.name.starts_with("objective."); });
  const BoostedModel defaults = native::read(frame_of(entries));
  EXPECT_EQ(StoredObjectiveParams::of(defaults.objective, defaults.max_delta_step),
            StoredObjectiveParams::defaults_for("reg:pseudohubererror"));

  struct Case {
    const char* section;
    Bytes payload;
    const char* message;
  };
  // Single values need their exact size, so 4 and 9 bytes both fail, one too short and one too
  // long. A list may have any whole number of values, and 12 bytes is not one. The byte 0xFF
  // cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {"objective.huber_slope", Bytes(4, 0), "section `objective.huber_slope` is not one value"},
      {"objective.lambdarank_num_pair_per_sample", Bytes(9, 0),
       "section `objective.lambdarank_num_pair_per_sample` is not one value"},
      {"objective.quantile_alpha", Bytes(12, 0), "section `objective.quantile_alpha` is not a whole number of values"},
      {"objective.dist_gradient", Bytes{'n', 'e', 'w', 't', 'o', 'n'},
       "unknown `objective.dist_gradient` value `newton`"},
      {"objective.aft_loss_distribution", Bytes{0xFF}, "section `objective.aft_loss_distribution` is not UTF-8"},
  };
  for (const Case& c : cases) {
    // The entries are made anew for each case, so only one section is wrong at a time.
    entries = entries_of(testing::weighted_model());
    find(entries, c.section).payload = c.payload;
    EXPECT_EQ(read_error(entries), std::string("model format error: ") + c.message);
  }
  // A squared-error model writes no distribution section, so one is added. The name itself is
  // known, and the error comes from the objective having no distribution.
  entries = entries_of(testing::stump_model(1));
  entries.push_back(Entry{"objective.distribution", 1, Bytes{'d', 'i', 's', 't', ':', 'n', 'o', 'r', 'm', 'a', 'l'}});
  EXPECT_EQ(read_error(entries),
            "model format error: objective parameters name distribution Some(Normal) for objective "
            "`reg:squarederror`");
  // Without the `dist:` prefix the value is not recognised. This error replaces the previous one,
  // so the text is parsed before it is compared with the objective.
  find(entries, "objective.distribution").payload = Bytes{'n', 'o', 'r', 'm', 'a', 'l'};
  EXPECT_EQ(read_error(entries), "model format error: unknown `objective.distribution` value `normal`");
}

TEST(NativeFormat, ReadErrors) {
  const std::string prefix = "model format error: ";

  std::vector<Entry> entries = entries_of(testing::weighted_model());
  // Byte 1 belongs to node 1. 5 is 0x01 | 0x04, and the message shows only the undefined part,
  // 0x04. Likewise 0xF3 below loses its two defined bits and is reported as 0xf0.
  find(entries, "node.flags").payload[1] = 5;
  EXPECT_EQ(read_error(entries), prefix + "`node.flags` holds undefined bits 0x04");
  find(entries, "node.flags").payload[1] = 0xF3;
  EXPECT_EQ(read_error(entries), prefix + "`node.flags` holds undefined bits 0xf0");

  entries = entries_of(testing::weighted_model());
  find(entries, "tree.has_linear").payload[0] = 2;
  EXPECT_EQ(read_error(entries), prefix + "`tree.has_linear` holds 2, not 0 or 1");

  entries = entries_of(testing::boulevard_model());
  // `boulevard.dropout` decides whether the record exists. Without it, the next section of the
  // record that is present gets named, here the learning rate.
  remove_entry(entries, "boulevard.dropout");
  EXPECT_EQ(read_error(entries), prefix + "`boulevard.learning_rate` without `boulevard.dropout`");
  entries = entries_of(testing::stump_model(1));
  entries.push_back(Entry{"boulevard.seed", 0, u64_payload(1)});
  EXPECT_EQ(read_error(entries), prefix + "`boulevard.seed` without `boulevard.dropout`");
  entries = entries_of(testing::boulevard_model());
  find(entries, "boulevard.intercept_from_labels").payload = u64_payload(2);
  EXPECT_EQ(read_error(entries), prefix + "`boulevard.intercept_from_labels` must be 0 or 1, got 2");

  entries = entries_of(testing::ebm_model());
  // Both the sizes and the features go, so the leftover `ebm.tree_terms` is the section that
  // reveals the broken record.
  remove_entry(entries, "ebm.term_sizes");
  remove_entry(entries, "ebm.term_features");
  EXPECT_EQ(read_error(entries), prefix + "`ebm.tree_terms` without `ebm.term_sizes`");
  entries = entries_of(testing::ebm_model());
  // The terms {0}, {1} and {0, 1} need four features in all, which twelve bytes do not match.
  find(entries, "ebm.term_features").payload.resize(12);
  EXPECT_EQ(read_error(entries), prefix + "section `ebm.term_features` has the wrong length");
  entries = entries_of(testing::ebm_model());
  find(entries, "ebm.boulevard").payload.resize(16);
  EXPECT_EQ(read_error(entries), prefix + "section `ebm.boulevard` has the wrong length");

  // Per-node and per-tree arrays must hold exactly N and T values.
  entries = entries_of(testing::weighted_model());
  // The model has six nodes, so a float per node takes 24 bytes, and 20 hold only five. The flags
  // below take one byte per node, so a seventh is one too many.
  find(entries, "node.split_gain").payload.resize(20);
  EXPECT_EQ(read_error(entries), prefix + "section `node.split_gain` has the wrong length");
  entries = entries_of(testing::weighted_model());
  find(entries, "node.flags").payload.push_back(0);
  EXPECT_EQ(read_error(entries), prefix + "section `node.flags` has the wrong length");
  entries = entries_of(testing::weighted_model());
  find(entries, "tree.size_leaf_vector").payload.resize(4);
  EXPECT_EQ(read_error(entries), prefix + "section `tree.size_leaf_vector` has the wrong length");
  entries = entries_of(testing::weighted_model());
  find(entries, "tree.categories").payload.resize(8, 0);
  EXPECT_EQ(read_error(entries), prefix + "section `tree.categories` has the wrong length");
  entries = entries_of(testing::weighted_model());
  remove_entry(entries, "node.cat_end");
  EXPECT_EQ(read_error(entries), prefix + "missing section `node.cat_end`");

  // Linear leaves: the last offset asks for more terms than remain; one coefficient too many.
  entries = entries_of(testing::linear_leaf_model());
  // Byte 12 is where the fourth 32-bit offset starts.
  le::store(find(entries, "leaf_linear.offsets").payload.data() + 12, std::uint32_t{3});
  EXPECT_EQ(read_error(entries), prefix + "section `leaf_linear.features` has the wrong length");
  entries = entries_of(testing::linear_leaf_model());
  // The literal is a double, so this adds eight bytes, exactly one coefficient.
  le::append(find(entries, "leaf_linear.coeffs").payload, 1.0);
  EXPECT_EQ(read_error(entries), prefix + "section `leaf_linear.coeffs` has the wrong length");
  entries = entries_of(testing::linear_leaf_model());
  // The largest 32-bit offset must give the same length error as the small overrun above, not wrap
  // round to a size that fits.
  le::store(find(entries, "leaf_linear.offsets").payload.data() + 12, std::uint32_t{0xFFFFFFFF});
  EXPECT_EQ(read_error(entries), prefix + "section `leaf_linear.features` has the wrong length");

  // A huge node count is refused before anything is sized from it.
  entries = entries_of(testing::weighted_model());
  // The total of the node counts is first compared with `node.split_feature`, so that section is
  // named although the count is what changed.
  le::store(find(entries, "tree.node_count").payload.data(), std::uint32_t{0xFFFFFFFF});
  EXPECT_EQ(read_error(entries), prefix + "section `node.split_feature` has the wrong length");

  entries = entries_of(testing::weighted_model());
  find(entries, "model.num_class").payload.resize(4);
  EXPECT_EQ(read_error(entries), prefix + "section `model.num_class` is not one value");
  // `model.num_class` is still too short from the lines above. The objective error is reported
  // instead, so the objective is read first.
  find(entries, "model.objective").payload = Bytes{0xC3};
  EXPECT_EQ(read_error(entries), prefix + "section `model.objective` is not UTF-8");
}

TEST(NativeFormat, FrameErrors) {
  const std::string prefix = "model format error: ";
  Bytes frame;
  kNativeModelContainer.frame_into(native::sections(testing::stump_model(1)), frame);

  // Three bytes between the last payload and the digest.
  Bytes padded(frame.begin(), frame.end() - 8);
  padded.insert(padded.end(), {0, 0, 0});
  // The digest covers all bytes before it and is computed before the append changes `padded`. With
  // the old digest, the checksum error would hide the extra bytes.
  le::append(padded, xxh64(padded));
  EXPECT_EQ(error_text([&] { native::read(padded); }), prefix + "3 unexpected bytes after the last section");

  const Bytes legacy = {'Z', 'R', 'Q', 0, 1, 2, 3};
  EXPECT_EQ(error_text([&] { native::read(legacy); }),
            prefix + "a native model from lorvane 0.1.x, which 0.2.0 and later cannot read (export it with 0.1.1's "
                     "`save_xgboost_json` and load that)");
  // The first four bytes alone identify the old format. Both sides are cut to 50 characters, so
  // only the start of the message is compared.
  EXPECT_EQ(error_text([&] { native::read(ByteView(legacy).first(4)); }).substr(0, 50),
            (prefix + "a native model from lorvane 0.1.x").substr(0, 50));
  // Four magic bytes and the version, with no table or digest. The version is therefore checked
  // before the rest of the frame is needed.
  EXPECT_EQ(error_text([&] { native::read(Bytes{'L', 'V', 'M', 0, 2}); }),
            prefix + "unsupported native model version 2");
  EXPECT_EQ(error_text([&] { native::read(Bytes{}); }), prefix + "invalid native model header");
  Bytes corrupted = frame;
  // One flipped bit inside the table under the old digest. The checksum error shows that the
  // digest is tested before the table is parsed.
  corrupted[20] ^= 1;
  EXPECT_EQ(error_text([&] { native::read(corrupted); }), prefix + "native model checksum mismatch");
}

TEST(NativeFormat, TooLargeModelsAreRefused) {
  BoostedModel model = testing::stump_model(1);
  // 2^32 is one more than a 32-bit field holds. Writing must fail, because a truncated value would
  // be stored as 0.
  model.trees_mut()[0].size_leaf_vector = std::size_t{1} << 32;
  EXPECT_EQ(error_text([&] { native::sections(model); }), "model format error: model is too large for the native format");
}

TEST(PackedModels, RoundTripAndErrors) {
  const std::vector<BoostedModel> models = [] {
    std::vector<BoostedModel> list;
    list.push_back(testing::weighted_model());
    list.push_back(testing::ebm_model());
    return list;
  }();
  // The frames lie back to back in one blob, and the lengths are what splits them again, so they
  // must add up to the blob's size.
  const native::PackedModels packed = native::write_models(models);
  ASSERT_EQ(packed.lengths.size(), 2U);
  EXPECT_EQ(packed.lengths[0] + packed.lengths[1], packed.blob.size());
  // Each inner frame is raw and checks itself.
  EXPECT_EQ(le::load<std::uint32_t>(packed.blob.data()), kNativeModelContainer.magic);
  // The last two arguments are the section names used in error messages.
  const std::vector<BoostedModel> back = native::read_models(packed.lengths, packed.blob, "m.lengths", "m.blob");
  ASSERT_EQ(back.size(), 2U);
  expect_round_trip(models[0], back[0]);
  expect_round_trip(models[1], back[1]);

  const std::string prefix = "model format error: ";
  EXPECT_TRUE(native::read_models({}, {}, "m.lengths", "m.blob").empty());
  EXPECT_EQ(error_text([&] { native::read_models({}, packed.blob, "m.lengths", "m.blob"); }),
            prefix + "section `m.blob` has bytes past its models");
  // A length of zero yields an empty inner frame, which fails on its header before the unused
  // bytes of the blob are considered.
  const std::vector<std::uint64_t> zero = {0};
  EXPECT_EQ(error_text([&] { native::read_models(zero, packed.blob, "m.lengths", "m.blob"); }),
            prefix + "invalid native model header");
  // The first model fits. The second reaches one byte past the end of the blob.
  const std::vector<std::uint64_t> too_long = {packed.lengths[0], packed.lengths[1] + 1};
  EXPECT_EQ(error_text([&] { native::read_models(too_long, packed.blob, "m.lengths", "m.blob"); }),
            prefix + "section `m.lengths` is out of range");
  // Adding this length to an offset could wrap, so it must be refused as out of range.
  const std::vector<std::uint64_t> huge = {UINT64_MAX};
  EXPECT_EQ(error_text([&] { native::read_models(huge, packed.blob, "m.lengths", "m.blob"); }),
            prefix + "section `m.lengths` is out of range");
  // A forged list of many lengths reserves nothing in proportion to itself.
  const std::vector<std::uint64_t> many(1 << 20, 1);
  // The blob is empty, so the very first length is already too long.
  EXPECT_EQ(error_text([&] { native::read_models(many, {}, "m.lengths", "m.blob"); }),
            prefix + "section `m.lengths` is out of range");

  // Inner frames are read raw: a compressed one is refused, never decompressed.
  const Bytes sealed = encode(models[0], ModelFormat::Binary);
  const std::vector<std::uint64_t> one = {sealed.size()};
  EXPECT_EQ(error_text([&] { native::read_models(one, sealed, "m.lengths", "m.blob"); }),
            prefix + "section `m.blob` holds a compressed model frame; packed models are stored raw");

  // A packed model that fails validation fails the list.
  BoostedModel invalid = testing::stump_model(1);
  invalid.base_score = {};
  // Writing accepts the model without a base score. Reading the list validates each model, which
  // plain `native::read` leaves to its caller.
  const native::PackedModels bad = native::write_models(std::span<const BoostedModel>(&invalid, 1));
  // `error_text` returns an empty string only when nothing was thrown, so any message will do
  // here.
  EXPECT_NE(error_text([&] { native::read_models(bad.lengths, bad.blob, "m.lengths", "m.blob"); }), "");
}

// Untrusted bytes: every prefix of a small model, and random corruption of its
// sealed form and of its section table (digest recomputed so the parser sees
// it), gives an error or a valid model; never a crash or an internal error.
TEST(NativeFormat, CorruptInputNeverCrashes) {
  const BoostedModel model = testing::linear_leaf_model();
  const Bytes sealed = encode(model, ModelFormat::Binary);
  Bytes frame;
  kNativeModelContainer.frame_into(native::sections(model), frame);

  // Only `LorvaneError` is swallowed. Any other exception leaves the lambda and fails the test.
  // Success is fine too, since a changed model may still be valid.
  const auto survives = [](ByteView bytes) {
    try {
      decode(bytes);
    } catch (const LorvaneError&) {
    }
  };
  // The cut stops one byte short of the full frame, so every input here is incomplete and must be
  // refused, not merely survived.
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    EXPECT_THROW(decode(ByteView(frame).first(cut)), LorvaneError) << cut;
  }
  for (std::size_t cut = 0; cut < sealed.size(); ++cut) {
    EXPECT_THROW(decode(ByteView(sealed).first(cut)), LorvaneError) << cut;
  }

  // The fixed seed makes a failing round repeat on the next run.
  Rng rng(20240611);
  // Drops the five-byte head of magic and version and the eight-byte digest, leaving the table
  // alone.
  const Bytes table(frame.begin() + 5, frame.end() - 8);
  for (int round = 0; round < 4000; ++round) {
    // Even rounds damage the bare table, and odd rounds damage the compressed file.
    Bytes changed = round % 2 == 0 ? table : sealed;
    const int flips = 1 + static_cast<int>(rng.below(3));
    for (int f = 0; f < flips; ++f) {
      const std::size_t at = rng.below(changed.size());
      // About one change in four replaces a whole byte, and the others flip a single bit. Changes
      // can cancel out or put back the same value, so a round may leave the input intact.
      if (rng.below(4) == 0) {
        changed[at] = static_cast<std::uint8_t>(rng.below(256));
      } else {
        changed[at] ^= static_cast<std::uint8_t>(1U << rng.below(8));
      }
    }
    if (round % 2 == 0) {
      // Puts the original head back and appends a digest of the damaged table. Without this,
      // nearly every even round would end at the checksum and never reach the section parser.
      Bytes refreamed(frame.begin(), frame.begin() + 5);
      refreamed.insert(refreamed.end(), changed.begin(), changed.end());
      le::append(refreamed, xxh64(refreamed));
      changed = std::move(refreamed);
    }
    ASSERT_NO_FATAL_FAILURE(survives(changed));
  }
}

}  // namespace
}  // namespace lorvane::model
