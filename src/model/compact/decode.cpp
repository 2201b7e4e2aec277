/*
 * Turns the bytes of a compact model file into a `CompactModel`, throwing a format error where a
 * check fails. The frame is split and its metadata decoded first; then one `BitReader` walks the
 * stream through header, feature map, dictionaries, leaf values and tree layouts. This order is
 * fixed, because the header's counts set the field widths used after it. Trees are not unpacked:
 * the reader notes where each one starts and skips it, and a second pass checks the slots against
 * the tables read before.
 */
#include "model/compact/decode.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "cancellation.h"
#include "model/native.h"
#include "model/objective_sections.h"
#include "model/validate.h"
#include "text.h"
#include "tree/compact.h"

namespace lorvane::model::compact {

namespace {

// The largest size whose bit count still fits in 64 bits: (2^61 − 1) × 8 = 2^64 − 8.
constexpr std::uint64_t kMaxFileBytes = (std::uint64_t{1} << 61) - 1;

// The stream header as read.
struct Header {
  std::vector<float> base_score;
  std::optional<std::vector<float>> tree_weights;
  std::uint64_t n_features = 0;
  std::uint64_t n_trees = 0;
  std::uint64_t n_entries = 0;
  std::uint64_t n_leaves = 0;
  // 0 to 2; only mode 2 gives `default_bits` a width of 1.
  std::uint32_t mode = 0;
  std::uint64_t max_dictionary = 0;
  // Widths of the depth and node count fields in front of each tree. They are not limited here: a
  // value above 32 fails when `BitReader::read` first uses it.
  std::uint32_t depth_width = 0;
  std::uint32_t count_width = 0;
};

// One feature-map entry as read, before its dictionary.
struct MapSpec {
  std::size_t feature = 0;
  std::uint64_t size = 0;
  std::uint32_t value_bits = 0;
  // Stays 0 unless the entry holds category sets.
  std::uint32_t set_length_bits = 0;
  std::uint8_t value_type = 0;
  std::uint8_t width_code = 0;
};

}  // namespace

bool is_metadata_section(std::string_view name) {
  return name == "objective" || name == "num_class" || name == "n_targets" || name == "num_parallel_tree" ||
         name == "shrinkage.factors" || name == "shrinkage.base_score" || native::is_objective_section(name);
}

// Both returned views point into `bytes`, so they last only as long as its storage. The size test
// comes first because the version at byte 4 and the length at bytes 5 to 8 are read directly.
std::pair<ByteView, ByteView> split_frame(ByteView bytes) {
  if (bytes.size() <= 8 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
    throw format_error("invalid header");
  }
  if (bytes[4] != kVersion) throw format_error(format("unsupported version {}", bytes[4]));
  const std::uint32_t length = le::load<std::uint32_t>(bytes.data() + 5);
  // Keeps both subspans inside the file. A length that takes up all the rest passes and leaves an
  // empty stream, on which the first header read then fails as truncated.
  if (length > bytes.size() - kFrameBytes) throw format_error("truncated metadata");
  return {bytes.subspan(kFrameBytes, length), bytes.subspan(kFrameBytes + length)};
}

Meta decode_meta(ByteView metadata) {
  // Only the parse is wrapped, so its errors gain the "metadata: " prefix while errors from the
  // reads further down pass through as they are. The optional lets the result outlive the try
  // block.
  std::optional<Sections> parsed;
  try {
    parsed.emplace(Sections::parse(metadata, is_metadata_section));
  } catch (const LorvaneError& error) {
    throw format_error("metadata: " + error.display());
  }
  const Sections& sections = *parsed;
  if (!sections.rest().empty()) throw format_error("metadata has trailing bytes");
  // The name is needed first, since the defaults for the stored parameters depend on it.
  const std::string name(sections.str("objective"));
  const StoredObjectiveParams params =
      native::read_objective_params(sections, StoredObjectiveParams::defaults_for(name));
  const std::uint64_t num_class = sections.u64("num_class");
  ModelObjective objective = ModelObjective::from_stored(name, params, num_class);
  const std::uint64_t n_targets = sections.u64("n_targets");
  const std::uint64_t num_parallel_tree = sections.u64("num_parallel_tree");
  return Meta{std::move(objective), params.max_delta_step, num_class, n_targets, num_parallel_tree,
              native::read_shrinkage(sections)};
}

// Builds a `CompactModel` field by field; the only code that fills one.
class Decoder {
 public:
  // With `owned` set, `input` is a view of that same vector, which is moved into the model;
  // otherwise the bytes are copied.
  static CompactModel run(ByteView input, Bytes* owned) {
    const auto [metadata, stream] = split_frame(input);
    Meta meta = decode_meta(metadata);
    // Both counts are used as factors of the trees per iteration, by which `read_header` and
    // `check_shrinkage` divide, so zero has to be refused before the stream is read.
    if (meta.n_targets == 0) throw format_error("n_targets must be positive");
    if (meta.num_parallel_tree == 0) throw format_error("num_parallel_tree must be positive");

    if (input.size() > kMaxFileBytes) throw format_error("model is too large");
    const std::uint64_t stream_start = (kFrameBytes + metadata.size()) * 8;
    const std::uint64_t limit = input.size() * std::uint64_t{8};
    CompactModel model(std::move(meta));
    if (owned != nullptr) {
      model.bytes_ = std::move(*owned);
      // Growing the vector may move its storage and leave `input` and `metadata` dangling. The
      // stream start and limit are therefore computed earlier, and the reader takes its pointer
      // from the model afterwards.
      model.bytes_.resize(model.bytes_.size() + 8, 0);
    } else {
      model.bytes_.reserve(input.size() + 8);
      model.bytes_.assign(input.begin(), input.end());
      model.bytes_.resize(input.size() + 8, 0);
    }
    // The limit leaves out the 8 padding bytes: they serve the 64-bit loads but do not count as
    // data.
    Decoder decoder(model, BitReader(model.bytes_.data(), limit, stream_start));
    decoder.read_all();
    // Checking every tree of a large model takes a while: stop between trees
    // once the process exits.
    std::vector<std::uint64_t> set_bytes(model.layouts_.size());
    for (std::size_t t = 0; t < model.layouts_.size(); ++t) {
      check_abandoned();
      set_bytes[t] = model.validate_tree(t);
    }
    // The block cut works from the category set bytes that validation returned for each tree.
    model.tree_blocks_ = tree::cut_tree_blocks(set_bytes);
    return model;
  }

 private:
  Decoder(CompactModel& model, BitReader reader) : model_(model), reader_(reader) {}

  void read_all() {
    const Header header = read_header();
    check_shrinkage(header);
    // Widths follow from the table sizes: 5 leaf values need index_bits(5) = 3 bits, while a
    // single one needs 0 bits and takes no room in the slots. The feature map already reads with
    // `threshold_bits`, so this has to precede it.
    SlotWidths& widths = model_.widths_;
    widths.entry_bits = index_bits(header.n_entries);
    widths.threshold_bits = index_bits(header.max_dictionary);
    widths.leaf_bits = index_bits(header.n_leaves);
    widths.default_bits = header.mode == 2 ? 1 : 0;
    widths.mode = header.mode;
    model_.n_features_ = static_cast<std::size_t>(header.n_features);
    model_.base_score_ = header.base_score;
    model_.tree_weights_ = header.tree_weights;

    const std::vector<MapSpec> specs = read_feature_map(header);
    read_dictionaries(specs);
    model_.build_walk_tables();
    model_.leaf_values_ = reader_.read_finite_f32s(header.n_leaves, "leaf value");
    read_tree_layouts(header);
  }

  Header read_header() {
    const Meta& meta = model_.meta_;
    Header header;
    header.n_features = reader_.read(32);
    const std::uint64_t n_outputs = reader_.read(32);
    if (header.n_features == 0 || n_outputs == 0) throw format_error("feature and output counts must be positive");
    if (meta.num_class >= 2 && n_outputs != meta.num_class) throw format_error("output count does not match num_class");
    check_objective_width(meta.objective, meta.num_class, meta.n_targets, n_outputs, meta.max_delta_step);
    header.base_score = reader_.read_finite_f32s(n_outputs, "base score");
    header.n_trees = reader_.read(32);
    // Not zero, as the output count was checked above and `num_parallel_tree` in `run`. With 3
    // outputs and 2 parallel trees it is 6, so 12 trees pass and 13 are refused.
    std::uint64_t per_iteration = 0;
    if (__builtin_mul_overflow(n_outputs, meta.num_parallel_tree, &per_iteration)) {
      throw format_error("trees per iteration overflow");
    }
    if (header.n_trees % per_iteration != 0) {
      throw format_error("tree count is not a multiple of the trees per iteration");
    }
    // Each tree takes at least the one bit that tells its layout kind, so this bounds the tree
    // count before `read_tree_layouts` reserves by it.
    reader_.ensure_fits(header.n_trees, 1, "tree");
    if (reader_.read_bool()) header.tree_weights = reader_.read_finite_f32s(header.n_trees, "tree weight");
    header.mode = reader_.read(2);
    if (header.mode == 3) throw format_error("invalid default-direction mode");
    header.n_entries = reader_.read(32);
    header.max_dictionary = reader_.read(32);
    header.n_leaves = reader_.read(32);
    header.depth_width = reader_.read(6);
    header.count_width = reader_.read(6);
    // Entries name strictly ascending features, so there cannot be more of them than features. The
    // dictionary maximum is 0 exactly when there are no entries.
    if (header.n_entries > header.n_features || (header.n_entries == 0) != (header.max_dictionary == 0)) {
      throw format_error("inconsistent feature map counts");
    }
    return header;
  }

  // A model without a shrinkage record passes unchecked. Otherwise the record must first fit the
  // iteration and output counts, then agree with the tree weights and base scores in the stream.
  void check_shrinkage(const Header& header) const {
    const Meta& meta = model_.meta_;
    if (!meta.shrinkage) return;
    // Cannot overflow: `base_score` has one value per output, and `read_header` has already
    // checked this product.
    const std::uint64_t per_iteration = header.base_score.size() * meta.num_parallel_tree;
    try {
      meta.shrinkage->validate(static_cast<std::size_t>(header.n_trees / per_iteration), header.base_score.size());
    } catch (const LorvaneError& error) {
      throw format_error(error.display());
    }
    const TreeWeights weights{header.tree_weights};
    if (!meta.shrinkage->matches(static_cast<std::size_t>(per_iteration), weights, header.base_score)) {
      throw format_error("the tree weights and intercepts do not match the shrinkage record");
    }
  }

  std::vector<MapSpec> read_feature_map(const Header& header) {
    // 5 bits is the least an entry can take: 2 for the value type and 3 for the width code. The
    // feature and size fields may have width 0.
    reader_.ensure_fits(header.n_entries, 5, "used feature");
    const std::uint32_t feature_bits = index_bits(header.n_features);
    std::vector<MapSpec> specs;
    specs.reserve(static_cast<std::size_t>(header.n_entries));
    for (std::uint64_t e = 0; e < header.n_entries; ++e) {
      MapSpec spec;
      const std::uint64_t feature = reader_.read(feature_bits);
      spec.value_type = static_cast<std::uint8_t>(reader_.read(2));
      spec.width_code = static_cast<std::uint8_t>(reader_.read(3));
      if (spec.width_code > 5) throw format_error("threshold width code exceeds 5");
      // Codes 0 to 5 give 1, 2, 4, 8, 16 and 32 bits; a larger code would pass the reader's 32-bit
      // limit.
      spec.value_bits = 1U << spec.width_code;
      const std::uint64_t size_minus_one = reader_.read(model_.widths_.threshold_bits);
      // Sizes are stored minus one, so no dictionary is empty. The field can hold more than the
      // maximum allows: with a maximum of 5 it has 3 bits, and a stored 5, 6 or 7 is refused.
      if (size_minus_one >= header.max_dictionary) throw format_error("dictionary larger than its declared maximum");
      spec.size = size_minus_one + 1;
      if (spec.value_type == kCategorySets) {
        spec.set_length_bits = reader_.read(6);
        // With 0 bits per length, `ensure_fits` would accept whatever number of sets is declared,
        // and the reserve after it would have no bound.
        if (spec.set_length_bits == 0 || spec.set_length_bits > 32) {
          throw format_error("category set lengths need 1 to 32 bits");
        }
      }
      // Strict ascent also rules out duplicates. The range test is needed because an index field
      // can exceed its table: 5 features take 3 bits, which reach 7.
      if (feature >= header.n_features || (!specs.empty() && feature <= specs.back().feature)) {
        throw format_error("feature map entries must ascend");
      }
      spec.feature = static_cast<std::size_t>(feature);
      specs.push_back(spec);
    }
    return specs;
  }

  // Keeps the order of the map, so position e in `features_` is the entry that a slot's index e
  // refers to. Each entry fills either its thresholds or its category sets.
  void read_dictionaries(const std::vector<MapSpec>& specs) {
    std::vector<FeatureEntry>& entries = model_.features_;
    entries.reserve(specs.size());
    for (const MapSpec& spec : specs) {
      FeatureEntry entry;
      entry.feature = spec.feature;
      entry.value_type = spec.value_type;
      entry.width_code = spec.width_code;
      if (spec.value_type == kCategorySets) {
        reader_.ensure_fits(spec.size, spec.set_length_bits, "category set");
        entry.category_sets.reserve(static_cast<std::size_t>(spec.size));
        // A categorical feature's sets may hold millions of ids: stop between
        // sets once the process exits.
        for (std::uint64_t s = 0; s < spec.size; ++s) {
          check_abandoned();
          const std::uint64_t length = reader_.read(spec.set_length_bits);
          // `value_bits` is at least 1, so the bits left bound the length before memory is
          // reserved for it.
          reader_.ensure_fits(length, spec.value_bits, "category");
          std::vector<std::uint32_t> ids;
          ids.reserve(static_cast<std::size_t>(length));
          for (std::uint64_t i = 0; i < length; ++i) {
            const std::uint32_t id = reader_.read(spec.value_bits);
            // Equal neighbours are accepted: 3, 3, 7 passes, while 3, 2 throws.
            if (!ids.empty() && id < ids.back()) throw format_error("category sets must be sorted");
            ids.push_back(id);
          }
          entry.category_sets.push_back(std::move(ids));
        }
      } else {
        reader_.ensure_fits(spec.size, spec.value_bits, "threshold");
        entry.thresholds.reserve(static_cast<std::size_t>(spec.size));
        for (std::uint64_t s = 0; s < spec.size; ++s) {
          entry.thresholds.push_back(read_threshold(spec));
        }
      }
      entries.push_back(std::move(entry));
    }
  }

  float read_threshold(const MapSpec& spec) {
    const std::uint32_t bits = spec.value_bits;
    const std::uint32_t raw = reader_.read(bits);
    float value = 0.0f;
    switch (spec.value_type) {
      case kUnsignedThresholds:
        value = static_cast<float>(raw);
        break;
      case kSignedThresholds: {
        std::int64_t signed_value = raw;
        // Two's complement: a 4-bit 13 has its top bit set and becomes 13 − 16 = −3. The 64-bit
        // type leaves room to subtract 2^32 for 32-bit values.
        if ((raw >> (bits - 1)) & 1U) signed_value -= std::int64_t{1} << bits;
        value = static_cast<float>(signed_value);
        break;
      }
      default:
        // Category sets never get here, as `read_dictionaries` handles them itself. Floats exist
        // only as binary16 or binary32, so the narrower widths are refused.
        if (bits == 16) {
          value = half_to_float(static_cast<std::uint16_t>(raw));
        } else if (bits == 32) {
          value = std::bit_cast<float>(raw);
        } else {
          throw format_error(format("invalid {}-bit float threshold", bits));
        }
    }
    if (!std::isfinite(value)) throw format_error("thresholds must be finite");
    return value;
  }

  // Records each tree's start bit and shape without looking into its slots; `validate_tree` does
  // that once all layouts are known.
  void read_tree_layouts(const Header& header) {
    const SlotWidths& widths = model_.widths_;
    std::vector<TreeLayout>& layouts = model_.layouts_;
    layouts.reserve(static_cast<std::size_t>(header.n_trees));
    for (std::uint64_t t = 0; t < header.n_trees; ++t) {
      TreeLayout layout;
      // Held in 128 bits so that the slot products can be compared with the bits left without
      // wrapping.
      unsigned __int128 bits = 0;
      if (reader_.read_bool()) {
        const std::uint32_t count = reader_.read(header.count_width);
        // The count is stored minus one, so a preorder tree has at least one node; adding 1 to the
        // largest value would wrap to 0.
        if (count == UINT32_MAX) throw format_error("preorder node count overflow");
        layout.preorder = 1;
        layout.count = count + 1;
        bits = static_cast<unsigned __int128>(layout.count) * widths.preorder_slot(layout.count);
      } else {
        const std::uint32_t depth = reader_.read(header.depth_width);
        // Must come before the shift below, which is undefined for a depth of 64 or more.
        if (depth > kMaxHeapDepth) throw format_error(format("heap tree deeper than {}", kMaxHeapDepth));
        layout.count = depth;
        layout.complete = reader_.read_bool() ? 1 : 0;
        // Depth 3 gives 7 internal positions and 8 in the bottom level, each with a slot even when
        // an incomplete tree does not reach it.
        const std::uint64_t internal = (std::uint64_t{1} << depth) - 1;
        bits = static_cast<unsigned __int128>(widths.heap_internal(layout.complete != 0)) * internal +
               static_cast<unsigned __int128>(widths.leaf_bits) * (internal + 1);
      }
      if (bits > reader_.remaining()) throw format_error("truncated tree");
      layout.start = reader_.position();
      reader_.skip(static_cast<std::uint64_t>(bits));
      layouts.push_back(layout);
    }
    // Only the padding to a whole byte may remain: up to 7 bits, all zero. Testing the size first
    // keeps the cast and the read in range; with nothing left, a width of 0 reads as 0.
    const std::uint64_t left = reader_.remaining();
    if (left > 7 || reader_.read(static_cast<std::uint32_t>(left)) != 0) {
      throw format_error("trailing data after the last tree");
    }
  }

  CompactModel& model_;
  BitReader reader_;
};

CompactModel CompactModel::decode(ByteView bytes) { return Decoder::run(bytes, nullptr); }

CompactModel CompactModel::decode(Bytes bytes) {
  const ByteView view(bytes);
  // `run` reads the frame through the view before it takes the vector over.
  return Decoder::run(view, &bytes);
}

// --- Validation -------------------------------------------------------------------

std::uint64_t CompactModel::check_slot_refs(std::size_t tree, const DecodedSlot& slot) const {
  // Returns 4 bytes per unit of the referenced set's length, and 0 for leaves and numeric splits.
  // The range tests are needed because an index field can hold values past the end of its table;
  // in an empty table even index 0 fails.
  if (slot.is_leaf) {
    if (slot.leaf_index >= leaf_values_.size()) {
      throw format_error(format("tree {}: leaf reference out of range", tree));
    }
    return 0;
  }
  if (slot.entry >= features_.size()) throw format_error(format("tree {}: feature reference out of range", tree));
  // The threshold width comes from the largest dictionary of the model, so an index that suits one
  // feature may be too large for another. The entry test above has to pass before `features_` is
  // indexed here.
  if (slot.threshold >= features_[slot.entry].size()) {
    throw format_error(format("tree {}: threshold reference out of range", tree));
  }
  const EntryRef& ref = entry_refs_[slot.entry];
  if (ref.categorical == 0) return 0;
  return std::uint64_t{4} * category_sets_[ref.set_offset + slot.threshold].set.length;
}

// Checks the slots of one tree according to its layout and returns the sum of their category set
// bytes. It relies on the dictionaries, lookup tables and leaf values being in place, so `run`
// calls it after `read_all`.
std::uint64_t CompactModel::validate_tree(std::size_t tree) const {
  const TreeLayout& layout = layouts_[tree];
  std::uint64_t set_bytes = 0;
  if (layout.preorder != 0) {
    const std::uint64_t n = layout.count;
    for (std::uint64_t i = 0; i < n; ++i) {
      const DecodedSlot decoded = slot(layout, i, false);
      // The left child is the next slot and the right child lies `right_offset` slots ahead.
      // Offsets below 2 would hit the node itself or its left child. With n = 5 and i = 2 only
      // offset 2 is valid, reaching slot 4. Children thus lie strictly ahead, so a walk cannot
      // loop.
      if (!decoded.is_leaf && (i + 1 >= n || decoded.right_offset < 2 || decoded.right_offset >= n - i)) {
        throw format_error(format("tree {}: child outside the tree", tree));
      }
      set_bytes += check_slot_refs(tree, decoded);
    }
    return set_bytes;
  }
  const std::uint64_t internal = (std::uint64_t{1} << layout.count) - 1;
  if (layout.complete != 0) {
    // Slots of width 0 all read alike: one of them stands for the rest.
    const std::uint64_t splits = widths_.split_bits() > 0 ? internal : std::min<std::uint64_t>(internal, 1);
    for (std::uint64_t i = 0; i < splits; ++i) set_bytes += check_slot_refs(tree, slot(layout, i, false));
    // The one slot checked stands for all: at depth 3 its set bytes are counted 7 times. At depth
    // 0 both counts are 0 and nothing is scaled.
    if (splits < internal) set_bytes *= internal;
    const std::uint64_t leaves = widths_.leaf_bits > 0 ? internal + 1 : 1;
    for (std::uint64_t i = 0; i < leaves; ++i) check_slot_refs(tree, slot(layout, internal + i, true));
    return set_bytes;
  }
  // Only the positions reached through splits hold nodes. The stack holds at
  // most one pending right child per level, so it stays below 2 × 25 entries.
  std::vector<std::uint64_t> stack{0};
  while (!stack.empty()) {
    const std::uint64_t position = stack.back();
    stack.pop_back();
    // Positions from `internal` on form the bottom level and are decoded as leaves, so nothing is
    // pushed beyond it and the loop ends.
    const DecodedSlot decoded = slot(layout, position, position >= internal);
    set_bytes += check_slot_refs(tree, decoded);
    if (!decoded.is_leaf) {
      // The right child goes in first so that the left subtree is finished before it is popped,
      // which keeps one pending right child per level.
      stack.push_back(2 * position + 2);
      stack.push_back(2 * position + 1);
    }
  }
  return set_bytes;
}

}  // namespace lorvane::model::compact
