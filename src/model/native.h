// The native model format ("binary"): a section container with magic "LVM\0",
// version 3 and kind "native model", whose table holds the model header, the
// optional gblinear, shrinkage, Boulevard and EBM records, the stored objective
// parameters and every tree as flat column-wise arrays (one array per node
// field over all trees, one per tree field, concatenated lists).
//
// Writing: `sections` fills a `Writer`; `BoostedModel` encoding seals it, the
// generative-model formats frame it unsealed (`write_models`).
// Reading: `read` unpacks, checks the frame, parses the table and assembles a
// model; it does not validate it. Every caller runs
// `BoostedModel::validate_structure` before the model is used (`decode` and
// `read_models` do). Reading is all or nothing; every failure is the
// `BadModelFormat` case of `LorvaneError`, and every length read from the data
// is checked before anything is sized from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/container.h"
#include "model/model.h"
#include "model/sections.h"

namespace lorvane::model::native {

inline constexpr std::string_view kKind = "native model";
inline constexpr std::string_view kWriterText = "lorvane 0.2.3";

// The 46 section names other than the objective's, in their fixed order.
extern const std::string_view kNativeSections[46];

// The names the native reader understands: the 46 above and the 12 objective sections.
bool is_known_section(std::string_view name);

// The model's section table. "model is too large for the native format" when
// the trees, their nodes or their category ids reach 2^32.
Writer sections(const BoostedModel& model);

// A model from native bytes, sealed or not. Not validated.
BoostedModel read(ByteView bytes);

// The steps of `read` that build trees and optional records from a parsed table.
std::vector<tree::RegTree> read_trees(const Sections& sections);
std::optional<inference::BoulevardInfo> read_boulevard(const Sections& sections);
std::optional<ebm::EbmInfo> read_ebm(const Sections& sections);
std::optional<Shrinkage> read_shrinkage(const Sections& sections);

// A reader's position in one concatenated array section.
template <class T>
class Cursor {
 public:
  Cursor(std::string_view name, std::vector<T> values) : name_(name), values_(std::move(values)) {}

  // The next `count` values; "section `{}` has the wrong length" when fewer are left.
  std::vector<T> take(std::uint64_t count);
  bool used_up() const { return position_ == values_.size(); }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
  std::vector<T> values_;
  std::size_t position_ = 0;
};

// A list of models packed for the generative-model formats: one unsealed native
// frame per model, concatenated, with each frame's byte length.
struct PackedModels {
  std::vector<std::uint64_t> lengths;
  Bytes blob;
};

PackedModels write_models(std::span<const BoostedModel> models);

// The models of a packed list, each read and validated. `lengths_section` and
// `blob_section` name the outer format's sections in messages. The inner frames
// are raw: a frame that starts with the zstd magic is refused.
std::vector<BoostedModel> read_models(std::span<const std::uint64_t> lengths, ByteView blob,
                                      std::string_view lengths_section, std::string_view blob_section);

}  // namespace lorvane::model::native
