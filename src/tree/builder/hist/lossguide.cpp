// Loss-guided growth: the open node with the largest gain is split first.
//
// The open nodes form a binary max-heap whose sift rules are fixed, so nodes of
// equal gain come out in a fixed order. Growth is sequential by nature; with
// look-ahead, the pool builds the children of the most promising nodes (as
// many at once as it has threads) while the calling thread commits splits in
// heap order, taking each node's children from what was built ahead, waiting
// for them, or building them itself. The promising nodes are the open nodes
// and the children already built ahead, so that a node popped right after its
// parent's split (as a child of large gain often is) has its own children
// waiting too. Plain search does not depend on a node's index and every
// built-ahead child uses the tree's feature set, so a pair built ahead equals
// the pair that would be built when its parent is popped: the tree is the same
// with look-ahead as without, whatever was built ahead and in which order.
#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "error.h"
#include "parallel.h"
#include "tree/builder/hist/grower.h"

namespace lorvane::tree::builder::growth {

namespace {

std::int64_t key_of(const NodeEntry& entry) { return gain_order_key(entry.best.gain); }

// Moves the element at `pos` up while its key is strictly greater than its
// parent's.
void sift_up(std::vector<NodeEntry>& heap, std::size_t pos) {
  NodeEntry item = std::move(heap[pos]);
  const std::int64_t key = key_of(item);
  while (pos > 0) {
    const std::size_t parent = (pos - 1) / 2;
    if (key <= key_of(heap[parent])) break;
    heap[pos] = std::move(heap[parent]);
    pos = parent;
  }
  heap[pos] = std::move(item);
}

// Moves the element at the top down to the bottom level, always to the greater
// child (the right one on equal keys), then up again.
void sift_down_to_bottom(std::vector<NodeEntry>& heap) {
  const std::size_t end = heap.size();
  std::size_t pos = 0;
  NodeEntry item = std::move(heap[0]);
  std::size_t child = 1;
  while (child + 1 < end) {
    if (key_of(heap[child]) <= key_of(heap[child + 1])) ++child;
    heap[pos] = std::move(heap[child]);
    pos = child;
    child = 2 * pos + 1;
  }
  if (child + 1 == end) {
    heap[pos] = std::move(heap[child]);
    pos = child;
  }
  heap[pos] = std::move(item);
  sift_up(heap, pos);
}

void push(std::vector<NodeEntry>& heap, NodeEntry entry) {
  heap.push_back(std::move(entry));
  sift_up(heap, heap.size() - 1);
}

NodeEntry pop(std::vector<NodeEntry>& heap) {
  NodeEntry top = std::move(heap.back());
  heap.pop_back();
  if (!heap.empty()) {
    std::swap(top, heap[0]);
    sift_down_to_bottom(heap);
  }
  return top;
}

// A work copy of an open node for building its children ahead: its histogram
// is taken (the node's own entry never needs it again), its rows taken or, when
// the entry may still be retired with its rows, copied.
NodeEntry take_for_build(NodeEntry& source, bool copy_rows) {
  NodeEntry work;
  work.rows = copy_rows ? source.rows : std::move(source.rows);
  work.hist = std::move(source.hist);
  work.hist_from_rows = source.hist_from_rows;
  work.support = std::move(source.support);
  work.best = source.best;
  work.interaction = source.interaction;
  work.node = source.node;
  work.key = source.key;
  work.depth = source.depth;
  work.bounds = source.bounds;
  work.tree_seed = source.tree_seed;
  return work;
}

}  // namespace

void Grower::release_unsplittable(ChildEntries& children) const {
  // A node that will never be split has no further use for its histogram.
  for (NodeEntry* child : {&children.first, &children.second}) {
    if (!accepts(*child, true)) builder_.pool->give(std::move(child->hist), child->support);
  }
}

std::size_t Grower::max_held_histograms() const {
  const std::size_t hist_bytes = std::max<std::size_t>(index_.cuts.total_bins() * sizeof(GradStats), 1);
  return std::max(kMinHeldHistograms, builder_.held_histogram_bytes / hist_bytes);
}

void Grower::bound_held_histograms(std::vector<NodeEntry>& heap) const {
  const std::size_t max_held = max_held_histograms();
  const std::size_t ahead = 2 * (built_ahead_.size() + building_.size());
  if (heap.size() + ahead <= max_held) return;
  std::size_t held = ahead;
  std::vector<std::size_t> droppable;
  for (std::size_t i = 0; i < heap.size(); ++i) {
    if (heap[i].hist.empty()) continue;
    ++held;
    if (heap[i].hist_from_rows && !heap[i].quant) droppable.push_back(i);
  }
  if (held <= max_held) return;
  // The nodes least likely to be split soon go first. Which ones go changes only
  // the time: a dropped histogram comes back bit for bit.
  std::stable_sort(droppable.begin(), droppable.end(),
                   [&](std::size_t a, std::size_t b) { return key_of(heap[a]) < key_of(heap[b]); });
  for (const std::size_t i : droppable) {
    if (held <= max_held) break;
    builder_.pool->give(std::move(heap[i].hist), heap[i].support);
    heap[i].hist = {};
    --held;
  }
}

void Grower::restore_histogram(NodeEntry& entry) const {
  if (!entry.hist.empty()) return;
  LORVANE_ENSURE(entry.hist_from_rows, "only histograms built from their rows are dropped");
  entry.hist = builder_.pool->take(index_.cuts.total_bins());
  builder_.backend->build(index_, entry.rows, gpairs_, entry.hist);
}

bool Grower::look_ahead_enabled() const {
  return !builder_.reuse && builder_.search.kind == SearchMode::Kind::Plain &&
         !builder_.config.params.use_quantized_grad && parallel_ && sampler_.colsample_bylevel() >= 1.0f &&
         sampler_.colsample_bynode() >= 1.0f;
}

void Grower::grow_lossguide(NodeEntry root) {
  const std::uint64_t max_leaves = builder_.config.params.max_leaves;
  const bool look_ahead = look_ahead_enabled();
  std::vector<NodeEntry> heap;
  heap.push_back(std::move(root));
  std::size_t leaves = 1;
  while (!heap.empty()) {
    NodeEntry entry = pop(heap);
    if (max_leaves != 0 && leaves >= max_leaves) {
      store_.record_leaf(std::move(entry));
      for (NodeEntry& open : heap) store_.record_leaf(std::move(open));
      heap.clear();
      break;
    }
    if (!accepts(entry, true)) {
      store_.record_leaf(std::move(entry));
      continue;
    }
    ChildEntries children;
    if (max_leaves != 0 && leaves + 1 >= max_leaves) {
      // This split makes the last leaf the tree may have: its children are never
      // split, so they get their rows but no histograms and no search. Children
      // built ahead are set aside too, so that the leaves are retired in the same
      // order whatever was built ahead. (A built-ahead node kept its rows when
      // leaf rows are recorded, and needs none otherwise.)
      if (auto found = built_ahead_.find(entry.key); found != built_ahead_.end()) {
        builder_.pool->give(std::move(found->second.first.hist), found->second.first.support);
        builder_.pool->give(std::move(found->second.second.hist), found->second.second.support);
        built_ahead_.erase(found);
      }
      std::optional<PendingSplit> split = prepare_split(std::move(entry), true);
      ++leaves;
      if (!split) continue;
      children = build_children(std::move(*split));
      push(heap, std::move(children.first));
      push(heap, std::move(children.second));
      continue;
    }
    if (look_ahead) {
      children = children_ahead(std::move(entry), heap, leaves);
    } else {
      restore_histogram(entry);
      std::optional<PendingSplit> split = prepare_split(std::move(entry));
      LORVANE_ENSURE(split.has_value(), "loss-guided splits always have children to build");
      children = build_children(std::move(*split));
    }
    release_unsplittable(children);
    push(heap, std::move(children.first));
    push(heap, std::move(children.second));
    bound_held_histograms(heap);
    ++leaves;
    if (look_ahead) speculate(heap, leaves);
  }
  finish_speculation();
}

void Grower::collect_built() {
  for (auto job = building_.begin(); job != building_.end();) {
    if (!job->second->ready()) {
      ++job;
      continue;
    }
    ChildEntries pair = job->second->take();
    pair.first.key = next_key_++;
    pair.second.key = next_key_++;
    release_unsplittable(pair);
    built_ahead_.insert_or_assign(job->first, std::move(pair));
    taken_.push_back(std::move(job->second));
    job = building_.erase(job);
  }
}

void Grower::speculate(std::vector<NodeEntry>& heap, std::size_t leaves) {
  collect_built();
  // Each pair built ahead holds one histogram more than its parent did, until
  // the parent is popped (or the tree is done): their number is bounded, and
  // they take at most half of the histograms the budget allows. Splits beyond
  // the leaf limit are never made.
  const std::uint64_t max_leaves = builder_.config.params.max_leaves;
  const std::size_t waiting = built_ahead_.size() + building_.size();
  std::size_t room = std::min(kMaxBuiltAhead, max_held_histograms() / 4);
  if (max_leaves != 0) room = std::min<std::size_t>(room, max_leaves - leaves);
  room = room > waiting ? room - waiting : 0;
  const auto threads = static_cast<std::size_t>(parallel::max_threads());
  const std::size_t start = std::min(room, threads > building_.size() ? threads - building_.size() : 0);
  if (start == 0) return;

  // The open nodes and the children built ahead, whose own children are
  // neither built nor being built. Nodes whose histograms were dropped wait
  // for their turn rather than being built again for a guess.
  std::vector<NodeEntry*> candidates;
  auto consider = [&](NodeEntry& open) {
    if (accepts(open, true) && !open.hist.empty() && !built_ahead_.contains(open.key) &&
        !building_.contains(open.key)) {
      candidates.push_back(&open);
    }
  };
  for (NodeEntry& open : heap) consider(open);
  for (auto& [key, pair] : built_ahead_) {
    consider(pair.first);
    consider(pair.second);
  }
  const std::size_t count = std::min(start, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end(),
                    [&](const NodeEntry* a, const NodeEntry* b) { return key_of(*a) > key_of(*b); });
  const bool copy_rows = store_.leaf_rows.has_value();
  for (std::size_t i = 0; i < count; ++i) {
    NodeEntry& open = *candidates[i];
    building_.emplace(open.key, std::make_unique<parallel::Deferred<ChildEntries>>(
                                    [this, split = look_ahead_split(take_for_build(open, copy_rows))]() mutable {
                                      return build_children(std::move(split));
                                    }));
  }
}

PendingSplit Grower::look_ahead_split(NodeEntry work) const {
  const auto [left_bounds, right_bounds] = child_bounds(work);
  return PendingSplit{std::move(work), FeatureSet::shared(sampler_.tree_features()),
                      FeatureSet::shared(sampler_.tree_features()), 0, 0, left_bounds, right_bounds, false};
}

ChildEntries Grower::children_ahead(NodeEntry entry, std::vector<NodeEntry>& heap, std::size_t leaves) {
  collect_built();
  ChildEntries children;
  if (auto found = built_ahead_.find(entry.key); found != built_ahead_.end()) {
    children = std::move(found->second);
    built_ahead_.erase(found);
  } else if (auto job = building_.find(entry.key); job != building_.end()) {
    children = job->second->take();
    children.first.key = next_key_++;
    children.second.key = next_key_++;
    taken_.push_back(std::move(job->second));
    building_.erase(job);
  } else {
    // Nothing ahead: the pool starts on the next candidates while this node
    // is built here.
    speculate(heap, leaves);
    restore_histogram(entry);
    children = parallel::isolated([&] { return build_children(look_ahead_split(take_for_build(entry, false))); });
    children.first.key = next_key_++;
    children.second.key = next_key_++;
  }

  std::optional<PendingSplit> split = prepare_split(std::move(entry));
  LORVANE_ENSURE(split.has_value(), "loss-guided splits always have children to build");
  children.first.node = split->left_node;
  children.second.node = split->right_node;
  return children;
}

void Grower::finish_speculation() {
  // Every computation is waited for before anything it reads goes away; the
  // first error among the unused ones is the tree's.
  std::exception_ptr error;
  for (auto& [key, job] : building_) {
    try {
      ChildEntries pair = job->take();
      for (NodeEntry* child : {&pair.first, &pair.second}) builder_.pool->give(std::move(child->hist), child->support);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  building_.clear();
  taken_.clear();
  for (auto& [parent, built] : built_ahead_) {
    builder_.pool->give(std::move(built.first.hist), built.first.support);
    builder_.pool->give(std::move(built.second.hist), built.second.support);
  }
  built_ahead_.clear();
  if (error) std::rethrow_exception(error);
}

}  // namespace lorvane::tree::builder::growth
