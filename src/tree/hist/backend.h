// `HistogramBackend`: where a histogram tree builder gets its node histograms.
//
// A node histogram holds, for every global bin of the binned index, the
// `GradStats` sums of the node's rows whose cell falls in that bin (a missing
// cell belongs to no bin). Its length is the index's cut count.
//
// Life cycle, per tree build:
//   1. `prepare` is the builder's first call, with the tree's gradient pairs,
//      so a backend can stage them before any histogram is asked for.
//   2. `build` is then called for the root and for the smaller child of every
//      split (the other child comes from subtraction), possibly from several
//      threads at once for different nodes; `build_onto_zeros` where the
//      caller's buffer is known to be all +0.0 sums already, and
//      `build_with_sums` where the caller also needs the rows' sums. Where
//      `sums_in_list_order` holds for an index of one feature, a builder may
//      cut children's histograms from their parent's instead of building them.
// The backend is shared by reference between the tasks of one build and keeps
// no per-node state. A backend may fail by throwing; builders pass the error up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "data/ghist.h"
#include "objective/grad_pair.h"
#include "tree/gain.h"

namespace lorvane::tree::hist {

class HistogramBackend {
 public:
  virtual ~HistogramBackend() = default;

  // Overwrites every entry of `hist` (exactly the index's cut count long) with
  // the sums of the listed rows; `gpairs` holds one pair per index row. The
  // result is a pure function of the index, the pairs and the ordered rows.
  virtual void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                     std::span<const objective::GradPair> gpairs, std::span<GradStats> hist) const = 0;

  // `build` into a histogram whose every entry already holds +0.0 sums (all
  // bits zero), with the same result; a backend may then skip clearing it.
  virtual void build_onto_zeros(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                std::span<const objective::GradPair> gpairs, std::span<GradStats> hist) const {
    build(index, rows, gpairs, hist);
  }

  // `build`, and the sums of every listed row's pair widened and added in list
  // order from +0.0 (as the tree builders' `sum_rows` gives them), both from
  // one walk over the rows. A backend that cannot do so returns nothing and
  // leaves `hist` alone; the caller then builds and sums apart.
  virtual std::optional<GradStats> build_with_sums(const data::GHistIndex& index,
                                                   std::span<const std::uint32_t> rows,
                                                   std::span<const objective::GradPair> gpairs,
                                                   std::span<GradStats> hist) const {
    return std::nullopt;
  }

  // Whether every histogram this backend builds over `index` adds each bin's
  // rows one by one in list order onto +0.0 sums, whatever the list: a bin's
  // sum then depends only on the rows in it and their order, so a bin of a
  // node and the same bin of a child that takes all of its rows agree bit for
  // bit. A backend that may combine partial sums answers false.
  virtual bool sums_in_list_order(const data::GHistIndex& index) const { return false; }

  // Called once at the start of every tree build with that tree's pairs.
  virtual void prepare(const data::GHistIndex& index, std::span<const objective::GradPair> gpairs) = 0;
};

}  // namespace lorvane::tree::hist
