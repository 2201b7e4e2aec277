#include "tree/category_sets.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "rng.h"

namespace lorvane::tree {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint32_t kTop = UINT32_MAX;

struct NamedSet {
  std::string name;
  std::vector<std::uint32_t> ids;
};

// Sets at both ends of the id range, in every shape a model file can hold.
std::vector<NamedSet> set_table() {
  std::vector<NamedSet> sets;
  std::vector<std::uint32_t> small(41);
  std::iota(small.begin(), small.end(), 0u);
  sets.push_back({"ids 0..40", small});
  sets.push_back({"word edges", {31, 32, 63, 64}});
  sets.push_back({"top ids", {0, kTop - 1, kTop}});
  sets.push_back({"largest id alone", {kTop}});
  sets.push_back({"zero and the largest id", {0, kTop}});
  // Every id of 5,000 levels but one in three.
  std::vector<std::uint32_t> dense;
  for (std::uint32_t id = 0; id < 5000; ++id) {
    if (id % 3 != 1) dense.push_back(id);
  }
  sets.push_back({"dense 5000 levels", dense});
  sets.push_back({"sparse huge ids", {7, 1000003, 123456789, 123456792, 4000000000u, kTop}});
  // 1,000 ids 4,000,000 apart: a sorted list whose search takes ten steps.
  std::vector<std::uint32_t> spread;
  for (std::uint32_t i = 0; i < 1000; ++i) spread.push_back(i * 4000000u + 3u);
  sets.push_back({"1000 spread ids", spread});
  sets.push_back({"repeats", {5, 5, 9, 9, 9, 0, 0}});
  sets.push_back({"repeated huge ids", {kTop, 16777216, kTop, 16777216}});
  sets.push_back({"unsorted", {31, 2, 64, 33, 1}});
  sets.push_back({"unsorted sparse", {4000000000u, 12, 900000, 12}});
  sets.push_back({"empty", {}});
  return sets;
}

// Values around every set's edges: below zero, both zeros, fractions, the
// largest ids as floats (4294967040 is the largest float below 2^32), values
// past 2^32 (category 2^32 - 1) and infinity.
std::vector<float> value_table() {
  std::vector<float> values = {-1.0f,
                               -0.0f,
                               0.0f,
                               std::numeric_limits<float>::denorm_min(),
                               0.5f,
                               1.0f,
                               2.9f,
                               -2.9f,
                               5.0f,
                               7.0f,
                               9.5f,
                               31.0f,
                               32.0f,
                               33.0f,
                               40.0f,
                               41.0f,
                               63.0f,
                               64.0f,
                               65.0f,
                               4998.0f,
                               4999.0f,
                               5000.0f,
                               1000003.0f,
                               16777216.0f,
                               123456789.0f,  // rounds to 123456792
                               4000000000.0f,
                               4000000003.0f,  // 4000000000 as a float
                               4294967040.0f,
                               4294967296.0f,
                               1e10f,
                               std::numeric_limits<float>::max(),
                               kInf,
                               -kInf};
  for (std::uint32_t i = 0; i < 1000; i += 97) values.push_back(static_cast<float>(i * 4000000u + 3u));
  return values;
}

// Every set laid out in one builder, behind the sets before it, and tested
// against the list scan that every walker used before.
TEST(CategoryWords, MembershipMatchesTheListScan) {
  const std::vector<NamedSet> sets = set_table();
  CategoryWords words;
  std::vector<CategorySet> laid_out;
  for (const NamedSet& set : sets) laid_out.push_back(words.add(set.ids));
  const std::uint32_t* all = words.words().data();

  std::vector<float> values = value_table();
  for (const NamedSet& set : sets) {
    for (const std::uint32_t id : set.ids) values.push_back(static_cast<float>(id));
  }
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const std::vector<std::uint32_t>& ids = sets[s].ids;
    for (const float value : values) {
      EXPECT_EQ(contains_value(all, laid_out[s], value), in_category_set(ids.data(), ids.data() + ids.size(), value))
          << sets[s].name << ", value " << value;
    }
    // Ids themselves, including those no float reaches exactly.
    for (const std::uint32_t id : {0u, 1u, 2u, 31u, 32u, 33u, 4999u, 123456789u, 123456792u, 4000000000u,
                                   4000000003u, kTop - 1, kTop}) {
      EXPECT_EQ(contains_id(all, laid_out[s], id), std::find(ids.begin(), ids.end(), id) != ids.end())
          << sets[s].name << ", id " << id;
    }
    for (const std::uint32_t id : ids) EXPECT_TRUE(contains_id(all, laid_out[s], id)) << sets[s].name << ", id " << id;
  }
}

TEST(CategoryWords, FormsAndTheirMemoryStayBoundedByTheList) {
  struct Case {
    std::vector<std::uint32_t> ids;
    SetForm form;
    std::size_t most_words;
  };
  std::vector<std::uint32_t> dense(3000);
  std::iota(dense.begin(), dense.end(), 0u);
  const Case cases[] = {
      // An id near 2^32 must not size a bitset by the id.
      {{kTop}, SetForm::Sorted, 1},
      {{0, kTop}, SetForm::Sorted, 2},
      {{kTop, kTop, kTop}, SetForm::Sorted, 1},
      {{0, 1, 2}, SetForm::Bitset, 1},
      {{127}, SetForm::Bitset, 4},  // within the slack
      {{128}, SetForm::Sorted, 1},
      {dense, SetForm::Bitset, 94},
      {{}, SetForm::Bitset, 0},
  };
  for (const Case& c : cases) {
    CategoryWords words;
    const std::vector<std::uint32_t> first = {5, 6};
    words.add(first);  // sets after the first one start behind it
    const std::size_t before = words.size();
    const CategorySet set = words.add(c.ids);
    EXPECT_EQ(set.form, c.form) << c.ids.size() << " ids";
    EXPECT_EQ(set.offset, before);
    EXPECT_LE(words.size() - before, c.most_words) << c.ids.size() << " ids";
  }
}

// A tree with a dense 3,000-level set, a sparse set of huge ids and a small
// set, under a numeric root.
RegTree high_cardinality_tree() {
  RegTree tree;
  tree.expand(0, SplitSpec::numeric(0, true, 0.5f), 0.0f, 1.0f, 0.0f, 1.0f);
  std::vector<std::uint32_t> dense;
  for (std::uint32_t id = 0; id < 3000; ++id) {
    if (id % 4 != 2) dense.push_back(id);
  }
  tree.expand(1, SplitSpec::categorical(1, false, dense), 1.0f, 1.0f, 2.0f, 1.0f);
  const std::uint32_t sparse[] = {3, 2999, 70000, 123456792, kTop};
  tree.expand(2, SplitSpec::categorical(1, true, sparse), 3.0f, 1.0f, 4.0f, 1.0f);
  const std::uint32_t small[] = {1, 2};
  tree.expand(3, SplitSpec::categorical(2, true, small), 5.0f, 1.0f, 6.0f, 1.0f);
  return tree;
}

// A tree whose 40 categorical splits name overlapping ranges of one 200-id
// list: laid out one by one they would take 20 times the list.
RegTree overlapping_ranges_tree() {
  RegTree tree;
  std::vector<std::uint32_t> list(200);
  for (std::uint32_t i = 0; i < 200; ++i) list[i] = i * 7919u;
  NodeId leaf = 0;
  for (std::uint32_t s = 0; s < 40; ++s) {
    const std::uint32_t one[] = {0};
    leaf = tree.expand(leaf, SplitSpec::categorical(1, s % 2 == 0, one), 0.0f, 1.0f, static_cast<float>(s), 1.0f)
               .first;
  }
  tree.categories = list;
  std::uint32_t s = 0;
  for (Node& node : tree.nodes) {
    if (node.is_leaf()) continue;
    node.cat_begin = s;
    node.cat_end = 200;
    ++s;
  }
  return tree;
}

std::vector<float> row_values() {
  std::vector<float> values = value_table();
  for (std::uint32_t id = 0; id < 3100; id += 3) values.push_back(static_cast<float>(id));
  for (std::uint32_t i = 0; i < 200; i += 3) values.push_back(static_cast<float>(i * 7919u));
  values.push_back(std::numeric_limits<float>::quiet_NaN());
  return values;
}

// The walks through `TreeCategories` route every value, at every split, as the
// list walks do; `predict_cells` gives the same leaf value for every row.
TEST(TreeCategories, WalksMatchTheListWalks) {
  const RegTree trees[] = {high_cardinality_tree(), overlapping_ranges_tree()};
  const std::vector<float> values = row_values();
  for (const RegTree& tree : trees) {
    const TreeCategories categories(tree);
    for (std::size_t id = 0; id < tree.nodes.size(); ++id) {
      const Node& node = tree.nodes[id];
      if (node.is_leaf()) continue;
      for (const float value : values) {
        const std::optional<float> cell = std::isnan(value) ? std::nullopt : std::optional<float>(value);
        EXPECT_EQ(goes_left(categories, static_cast<NodeId>(id), node, cell), goes_left(tree.categories, node, cell))
            << "node " << id << ", value " << value;
      }
    }
    Rng rng(11);
    for (int row = 0; row < 2000; ++row) {
      const float cells[3] = {values[rng.below(values.size())], values[rng.below(values.size())],
                              values[rng.below(values.size())]};
      auto cell = [&](std::uint32_t feature) {
        return std::isnan(cells[feature]) ? std::nullopt : std::optional<float>(cells[feature]);
      };
      EXPECT_EQ(tree.predict_cells(categories, cell), tree.predict_cells(cell))
          << cells[0] << ", " << cells[1] << ", " << cells[2];
    }
  }
}

TEST(TreeCategories, FormsAndMemoryOfWholeTrees) {
  const RegTree tree = high_cardinality_tree();
  const TreeCategories categories(tree);
  EXPECT_EQ(categories.set(0), CategorySet{});  // numeric split
  EXPECT_EQ(categories.set(1).form, SetForm::Bitset);
  EXPECT_EQ(categories.set(1).length, 94u);
  EXPECT_EQ(categories.set(2).form, SetForm::Sorted);
  EXPECT_EQ(categories.set(2).length, 5u);
  EXPECT_EQ(categories.set(3).form, SetForm::Bitset);
  EXPECT_LE(categories.words().size(), tree.categories.size());

  // Overlapping ranges share one copy of the list, whatever their number.
  const RegTree overlapping = overlapping_ranges_tree();
  const TreeCategories shared(overlapping);
  EXPECT_LE(shared.words().size(), overlapping.categories.size());
  EXPECT_EQ(shared.set(0).form, SetForm::List);

  // A tree without categorical splits keeps nothing.
  RegTree numeric;
  numeric.expand(0, SplitSpec::numeric(0, true, 0.5f), 0.0f, 1.0f, 0.0f, 1.0f);
  const TreeCategories none(numeric);
  EXPECT_TRUE(none.words().empty());
  EXPECT_EQ(none.set(0), CategorySet{});
}

TEST(TreeCategories, RangeOutsideTheListIsAnInternalError) {
  RegTree tree = high_cardinality_tree();
  tree.nodes[2].cat_end = static_cast<std::uint32_t>(tree.categories.size() + 1);
  EXPECT_THROW(TreeCategories{tree}, InternalError);
}

}  // namespace
}  // namespace lorvane::tree
