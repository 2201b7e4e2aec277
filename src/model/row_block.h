// `RowBlock`: the per-task scratch of the CPU predictor. It holds a run of
// consecutive rows of a `DMatrix` in the form that makes walking a
// `CompactForest` cheap, and walks one tree of the forest over all of them.
//
// Life cycle:
//   1. Created empty for one matrix (`for_walking`, or `for_dense_rows` for
//      callers that read rows back as floats); the form is fixed then.
//   2. Each chunk: `load(start, count)` replaces the held rows; the buffers keep
//      their storage, so a task reuses one block for all of its chunks.
//   3. Walks (`accumulate`, `accumulate_vector`, `original_leaf_ids`,
//      `leaf_positions_for_row`, ...) read the block and never change it;
//      they take all loaded rows or a run of whole groups of them, so that a
//      block of trees can go over many loaded rows, run by run, before the
//      next block.
//   A block is never shared between tasks; the forest and the matrix are read
//   by every task at once.
//
// Rows are taken in groups of 16, one row per lane. A full group is stored per
// feature as the 16 order keys (`tree::key`) of the values and the 16 keys of
// their negations (0.0 - x), so a numeric split is one unsigned comparison of
// the word at the node's split slot and the lane; missing values have key 0.
// A feature the walked forest only splits categorically
// (`CompactForest::category_code_features`) keeps its category codes
// (`tree::category_code_of_key`, or `tree::one_hot_code_of_key` when the
// forest has `one_hot_codes`) in place of the negated keys; the block
// follows the forest of its latest walk and rewrites those words when a walk
// brings another list.
// The rows after the last full group (the tail) stay floats with NaN for
// missing and are walked one at a time.
//
// Forms (fixed at creation):
//   borrowed: dense matrix whose marker is NaN; the tail is read in place.
//   copied:   any other dense matrix, or CSR with at most 4,096 features; the
//             tail is copied into a float buffer.
//   wide:     CSR with more than 4,096 features (walking blocks only); nothing
//             is copied at load. A walk writes one row's stored entries into
//             the block's row key table (two words per feature, as the
//             single-row walk reads them), walks it and clears those entries
//             again, so a row costs its stored entries plus its nodes
//             whatever the matrix's width. Such rows are best walked through
//             many trees at a time (`leaf_positions_for_row`); the per-tree
//             walks fill the table once per row and tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "tree/compact.h"

namespace lorvane::model {

class RowBlock {
 public:
  enum class Form : std::uint8_t { Borrowed, Copied, Wide };

  static constexpr std::size_t kLanes = 16;
  // Sparse matrices wider than this are walked by lookup instead of copied.
  static constexpr std::size_t kMaxCopiedSparseFeatures = 4096;

  // A block that walks trees: borrowed, copied or wide (`walking_form`).
  static RowBlock for_walking(const data::DMatrix& data);
  static Form walking_form(const data::DMatrix& data);
  // A block whose rows are read back as dense floats (`dense_row`): borrowed or
  // copied, never wide.
  static RowBlock for_dense_rows(const data::DMatrix& data);

  Form form() const { return form_; }
  std::size_t n_features() const { return n_features_; }
  // The count of the last load.
  std::size_t rows() const { return count_; }

  // Makes rows start .. start + count - 1 of the matrix the loaded rows.
  // Precondition (internal error otherwise): they exist.
  void load(std::size_t start, std::size_t count);

  // out[i × stride] += leaf × weight for every loaded row first <= i < end,
  // leaf being the scalar leaf row i reaches in tree `tree`: a 32-bit product,
  // then a 32-bit sum. `first` is a multiple of 16 and `end` is one or lies
  // past the loaded full groups (0 and `rows()` take every loaded row); `out`
  // holds every loaded row (row i at i × stride). Rows go group by group, then
  // the tail rows, each written once.
  void accumulate(const tree::CompactForest& forest, std::size_t tree, std::size_t first, std::size_t end,
                  std::span<float> out, float weight, std::size_t stride) const;

  // For a tree with vector leaves of k values: out[i × k + j] += v[j] × weight,
  // over the same rows.
  void accumulate_vector(const tree::CompactForest& forest, std::size_t tree, std::size_t first, std::size_t end,
                         std::span<float> out, float weight, std::size_t k) const;

  // out[i × stride] = the `RegTree` node id of the leaf row i reaches, over
  // the same rows.
  void original_leaf_ids(const tree::CompactForest& forest, std::size_t tree, std::size_t first, std::size_t end,
                         std::span<std::uint32_t> out, std::size_t stride) const;

  // For one loaded row (a tail row of a copied block, any row otherwise):
  // out[t] = the `RegTree` node id of the leaf the row reaches in tree t, for
  // the forest's first n trees.
  void original_leaf_ids_for_row(const tree::CompactForest& forest, std::size_t row, std::span<std::uint32_t> out,
                                 std::size_t n) const;

  // The single-row walk behind `original_leaf_ids_for_row` and the row bodies
  // of the margin paths: out[t - first] = the compact position of the leaf the
  // loaded row reaches in tree t, for trees first .. end - 1. Trees go 16 at a
  // time in lock step over the row's keys where they allow it.
  void leaf_positions_for_row(const tree::CompactForest& forest, std::size_t row, std::size_t first, std::size_t end,
                              std::span<std::uint32_t> out) const;
  // The same, into the block's own scratch, valid until the block's next
  // call of this form: a row body running on the pool needs no buffer of its
  // own.
  std::span<const std::uint32_t> leaf_positions_for_row(const tree::CompactForest& forest, std::size_t row,
                                                        std::size_t first, std::size_t end) const;

  // Loaded row `row` as n_features floats, NaN for missing: a tail row, or any
  // row of a borrowed block. A row of a full group of a copied block, and every
  // row of a wide block, is an internal error.
  std::span<const float> dense_row(std::size_t row) const;

 private:
  RowBlock(const data::DMatrix& data, Form form);
  friend struct RowBlockWalk;

  const data::DMatrix* data_;
  Form form_;
  std::size_t n_features_;
  // The dense cells of a borrowed block (n_rows × n_features).
  std::span<const float> borrowed_;
  std::size_t start_ = 0;
  std::size_t count_ = 0;
  // Groups × 32 × n_features words: group g, feature f, lane l at
  // g × 32F + 32f + l (key of x) and + 16 (key of 0.0 - x, or the category
  // code for the features of `coded_features_`). The code words are derived
  // from the keys and follow the forest being walked, so a const walk may
  // rewrite them; a block belongs to one task.
  mutable std::vector<std::uint32_t> keys_;
  mutable std::vector<std::uint32_t> coded_features_;
  // Whether those words hold one-hot codes (`tree::one_hot_code_of_key`).
  mutable bool one_hot_codes_ = false;
  // The membership frames of the loaded full groups (`tree::MembershipColumn`):
  // per group, the columns' words, then a copy of its keys whose code words
  // hold cell offsets in the tables of `frame_rows_` (one column per feature
  // holding them). Made by the first walk that needs them after a load or a
  // change of the code words.
  mutable std::vector<std::uint32_t> frames_;
  mutable std::vector<tree::MembershipColumn> frame_rows_;
  mutable bool frames_ready_ = false;
  // Copied form: the tail rows, row-major, NaN for missing.
  std::vector<float> tail_;
  // Wide form: the row key table, 2 × n_features words made on first use:
  // key(x) at 2f and key(0.0 - x) at 2f + 1, or the category code at 2f + 1
  // for the features of `row_key_codes_` (the walked forest's
  // `category_code_features`). Between walks it holds every feature as
  // missing (0, and `kMissingCategoryCode` at a code word); a walk writes one
  // row's stored entries and clears them after.
  mutable std::vector<std::uint32_t> row_keys_;
  mutable std::vector<std::uint32_t> row_key_codes_;
  // Leaf positions of the scratch form of `leaf_positions_for_row`.
  mutable std::vector<std::uint32_t> row_positions_;
  // Copied sparse blocks clear only the key words their previous load wrote
  // (the buffer is otherwise all zero): that load's first row and count.
  bool sparse_keys_dirty_ = false;
  std::size_t dirty_start_ = 0;
  std::size_t dirty_count_ = 0;
};

}  // namespace lorvane::model
