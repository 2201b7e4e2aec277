// Decoding of single dictionary values into `Flat` members.
#include "config/xgboost/schema.h"

#include <nlohmann/json.hpp>

#include "json/messages.h"
#include "json/value.h"

namespace lorvane::config::xgboost {

namespace {

// An enumeration value is its name, or a map with one entry whose key is the
// name and whose value is null; the objective's reader judges both forms.
template <class E, std::size_t N>
E read_enum(const Json& value, const std::array<std::string_view, N>& names) {
  // The result is cast straight to `E`, so `names` must list the names in the order of the
  // enumerators, which must count up from 0. In `kFlatBoosterNames`, for example, "dart" sits at
  // index 1, as `FlatBooster::dart` does. Reordering one without the other would silently decode
  // to a wrong enumerator.
  return static_cast<E>(objective::read_unit_variant(value, names));
}

// One reader per member form.
using Reader = void (*)(Flat& flat, const Json& value);

// The member is a template argument, so each instantiation is a plain function with the `Reader`
// signature and can sit in a constant table without captured state. The conversion runs before the
// assignment, so a value that throws leaves the member absent.
template <auto Member>
void number(Flat& flat, const Json& value) {
  flat.*Member = json::as_f64(value);
}

// Counts and seeds are both stored as 64-bit unsigned integers but go through different JSON
// conversions, so the two readers are not interchangeable.
template <auto Member>
void count(Flat& flat, const Json& value) {
  flat.*Member = json::as_usize(value);
}

template <auto Member>
void seed(Flat& flat, const Json& value) {
  flat.*Member = json::as_u64(value);
}

template <auto Member>
void boolean(Flat& flat, const Json& value) {
  flat.*Member = json::as_bool(value);
}

// Null has to store an engaged member holding an empty `NullableNumber`. Assigning an empty
// optional instead would make the key look absent to `given`, and both the explicit null and the
// duplicate check would be lost.
template <auto Member>
void nullable_number(Flat& flat, const Json& value) {
  flat.*Member = value.is_null() ? NullableNumber{} : NullableNumber{json::as_f64(value)};
}

template <auto Member>
void switch_number(Flat& flat, const Json& value) {
  // Zero of either sign compares equal to 0.0 and gives an engaged member with no number inside;
  // 0.1 is kept as 0.1. NaN compares unequal to everything, so it is kept as a value too. Null
  // gets no special case here, unlike in `nullable_number`.
  const double x = json::as_f64(value);
  flat.*Member = x == 0.0 ? SwitchNumber{} : SwitchNumber{x};
}

template <auto Member>
void number_list(Flat& flat, const Json& value) {
  // The list is built locally and moved in only after the last entry has decoded, so a bad entry
  // never leaves a half-filled member behind. An empty array still sets the member, to an empty
  // list.
  std::vector<double> out;
  for (const Json& entry : json::as_array(value)) out.push_back(json::as_f64(entry));
  flat.*Member = std::move(out);
}

// `Names` is a reference template parameter, so the array it binds to needs static storage; the
// `inline constexpr` name tables meet this. Binding it at compile time keeps the function free of
// extra arguments, as `Reader` demands.
template <auto Member, class E, const auto& Names>
void enumeration(Flat& flat, const Json& value) {
  flat.*Member = read_enum<E>(value, Names);
}

// The name is stored as text without being compared with a list of names here, unlike the
// enumeration members.
void objective_name(Flat& flat, const Json& value) { flat.objective = json::as_string(value); }

void eval_metric(Flat& flat, const Json& value) {
  std::vector<std::string> out;
  for (const Json& entry : json::as_array(value)) out.push_back(json::as_string(entry));
  flat.eval_metric = std::move(out);
}

// This and the two readers below hand the whole value to the objective module, which owns these
// types and their JSON forms.
void aft_loss_distribution(Flat& flat, const Json& value) {
  flat.aft_loss_distribution = objective::aft_distribution_from_json(value);
}

void dist_gradient(Flat& flat, const Json& value) { flat.dist_gradient = objective::dist_gradient_from_json(value); }

void dist_split_direction(Flat& flat, const Json& value) {
  flat.dist_split_direction = objective::dist_split_direction_from_json(value);
}

void monotone_constraints(Flat& flat, const Json& value) {
  std::vector<Monotone> out;
  // Each entry is decoded as an enumeration value, so it may take either form that `read_enum`
  // accepts.
  for (const Json& entry : json::as_array(value)) out.push_back(read_enum<Monotone>(entry, kMonotoneNames));
  flat.monotone_constraints = std::move(out);
}

// Decodes a list of lists of 32-bit feature indices. Group order, index order, repeated indices
// and empty groups are all kept: [[0, 2], []] gives two groups, the second one empty.
void interaction_constraints(Flat& flat, const Json& value) {
  std::vector<std::vector<std::uint32_t>> groups;
  for (const Json& group : json::as_array(value)) {
    std::vector<std::uint32_t> features;
    for (const Json& index : json::as_array(group)) features.push_back(json::as_u32(index));
    groups.push_back(std::move(features));
  }
  flat.interaction_constraints = std::move(groups);
}

// One row of the dispatch table, tying a key to the two operations that `Flat` needs by name:
// testing whether its member is present and decoding a value into it.
struct Member {
  std::string_view key;
  bool (*given)(const Flat& flat);
  Reader read;
};

// Looks only at the outer optional, so a member given as null or as a switched-off 0 counts as
// given although its inner value is empty.
template <auto M>
bool given(const Flat& flat) {
  return (flat.*M).has_value();
}

// The key text and the presence test both come from `name`, so they cannot disagree. The reader
// names its member separately and must name the same one, which the order assertion does not
// check. Readers with several template arguments need the extra parentheses, because the
// preprocessor would otherwise split them at their commas.
#define LORVANE_MEMBER(name, reader) Member{#name, given<&Flat::name>, reader}

// In `KEYS` order, which the assertion below enforces.
constexpr std::array<Member, 70> kMembers{
    LORVANE_MEMBER(booster, (enumeration<&Flat::booster, FlatBooster, kFlatBoosterNames>)),
    LORVANE_MEMBER(nthread, count<&Flat::nthread>),
    LORVANE_MEMBER(seed, seed<&Flat::seed>),
    LORVANE_MEMBER(device, (enumeration<&Flat::device, Device, kDeviceNames>)),
    LORVANE_MEMBER(objective, objective_name),
    LORVANE_MEMBER(num_class, count<&Flat::num_class>),
    LORVANE_MEMBER(base_score, nullable_number<&Flat::base_score>),
    LORVANE_MEMBER(eval_metric, eval_metric),
    LORVANE_MEMBER(tweedie_variance_power, number<&Flat::tweedie_variance_power>),
    LORVANE_MEMBER(huber_slope, number<&Flat::huber_slope>),
    LORVANE_MEMBER(lambdarank_num_pair_per_sample, count<&Flat::lambdarank_num_pair_per_sample>),
    LORVANE_MEMBER(quantile_alpha, number_list<&Flat::quantile_alpha>),
    LORVANE_MEMBER(expectile_alpha, number_list<&Flat::expectile_alpha>),
    LORVANE_MEMBER(aft_loss_distribution, aft_loss_distribution),
    LORVANE_MEMBER(aft_loss_distribution_scale, number<&Flat::aft_loss_distribution_scale>),
    LORVANE_MEMBER(dist_gradient, dist_gradient),
    LORVANE_MEMBER(dist_split_direction, dist_split_direction),
    LORVANE_MEMBER(eta, number<&Flat::eta>),
    LORVANE_MEMBER(gamma, number<&Flat::gamma>),
    LORVANE_MEMBER(max_depth, count<&Flat::max_depth>),
    LORVANE_MEMBER(max_leaves, count<&Flat::max_leaves>),
    LORVANE_MEMBER(min_child_weight, number<&Flat::min_child_weight>),
    LORVANE_MEMBER(max_delta_step, nullable_number<&Flat::max_delta_step>),
    LORVANE_MEMBER(subsample, number<&Flat::subsample>),
    LORVANE_MEMBER(colsample_bytree, number<&Flat::colsample_bytree>),
    LORVANE_MEMBER(colsample_bylevel, number<&Flat::colsample_bylevel>),
    LORVANE_MEMBER(colsample_bynode, number<&Flat::colsample_bynode>),
    LORVANE_MEMBER(lambda, number<&Flat::lambda>),
    LORVANE_MEMBER(alpha, number<&Flat::alpha>),
    LORVANE_MEMBER(scale_pos_weight, number<&Flat::scale_pos_weight>),
    LORVANE_MEMBER(tree_method, (enumeration<&Flat::tree_method, TreeMethod, kTreeMethodNames>)),
    LORVANE_MEMBER(grow_policy, (enumeration<&Flat::grow_policy, GrowPolicy, kGrowPolicyNames>)),
    LORVANE_MEMBER(max_bin, count<&Flat::max_bin>),
    LORVANE_MEMBER(monotone_constraints, monotone_constraints),
    LORVANE_MEMBER(interaction_constraints, interaction_constraints),
    LORVANE_MEMBER(num_parallel_tree, count<&Flat::num_parallel_tree>),
    LORVANE_MEMBER(sampling_method,
                   (enumeration<&Flat::sampling_method, SamplingMethod, kSamplingMethodNames>)),
    LORVANE_MEMBER(pos_bagging_fraction, number<&Flat::pos_bagging_fraction>),
    LORVANE_MEMBER(neg_bagging_fraction, number<&Flat::neg_bagging_fraction>),
    LORVANE_MEMBER(bagging_by_query, boolean<&Flat::bagging_by_query>),
    LORVANE_MEMBER(multi_strategy, (enumeration<&Flat::multi_strategy, MultiStrategy, kMultiStrategyNames>)),
    LORVANE_MEMBER(process_type, (enumeration<&Flat::process_type, FlatProcess, kFlatProcessNames>)),
    LORVANE_MEMBER(refresh_leaf, boolean<&Flat::refresh_leaf>),
    LORVANE_MEMBER(extra_trees, boolean<&Flat::extra_trees>),
    LORVANE_MEMBER(extra_seed, seed<&Flat::extra_seed>),
    LORVANE_MEMBER(path_smooth, number<&Flat::path_smooth>),
    LORVANE_MEMBER(linear_tree, boolean<&Flat::linear_tree>),
    LORVANE_MEMBER(linear_lambda, number<&Flat::linear_lambda>),
    LORVANE_MEMBER(use_quantized_grad, boolean<&Flat::use_quantized_grad>),
    LORVANE_MEMBER(num_grad_quant_bins, count<&Flat::num_grad_quant_bins>),
    LORVANE_MEMBER(stochastic_rounding, boolean<&Flat::stochastic_rounding>),
    LORVANE_MEMBER(quant_train_renew_leaf, boolean<&Flat::quant_train_renew_leaf>),
    LORVANE_MEMBER(rate_drop, number<&Flat::rate_drop>),
    LORVANE_MEMBER(skip_drop, number<&Flat::skip_drop>),
    LORVANE_MEMBER(one_drop, boolean<&Flat::one_drop>),
    LORVANE_MEMBER(toad_penalty_feature, number<&Flat::toad_penalty_feature>),
    LORVANE_MEMBER(toad_penalty_threshold, number<&Flat::toad_penalty_threshold>),
    LORVANE_MEMBER(langevin, boolean<&Flat::langevin>),
    LORVANE_MEMBER(diffusion_temperature, number<&Flat::diffusion_temperature>),
    LORVANE_MEMBER(model_shrink_rate, switch_number<&Flat::model_shrink_rate>),
    LORVANE_MEMBER(model_shrink_mode,
                   (enumeration<&Flat::model_shrink_mode, ModelShrinkMode, kModelShrinkModeNames>)),
    LORVANE_MEMBER(posterior_sampling, boolean<&Flat::posterior_sampling>),
    LORVANE_MEMBER(boulevard_dropout, number<&Flat::boulevard_dropout>),
    LORVANE_MEMBER(boulevard_truncation, switch_number<&Flat::boulevard_truncation>),
    LORVANE_MEMBER(ebm_interactions, count<&Flat::ebm_interactions>),
    LORVANE_MEMBER(ebm_outer_bags, count<&Flat::ebm_outer_bags>),
    LORVANE_MEMBER(ebm_bag_fraction, number<&Flat::ebm_bag_fraction>),
    LORVANE_MEMBER(ebm_boulevard, boolean<&Flat::ebm_boulevard>),
    LORVANE_MEMBER(ebm_early_stopping_rounds, count<&Flat::ebm_early_stopping_rounds>),
    LORVANE_MEMBER(ebm_early_stopping_tolerance, number<&Flat::ebm_early_stopping_tolerance>),
};

#undef LORVANE_MEMBER

// Compares the two tables position by position during compilation. A table with fewer rows than
// its declared size would end in rows with empty keys, which match no entry of `KEYS`, so a
// forgotten row is caught as well as a misplaced one.
constexpr bool members_follow_keys() {
  for (std::size_t i = 0; i < KEYS.size(); ++i)
    if (kMembers[i].key != KEYS[i]) return false;
  return true;
}
// Adding a key therefore means extending `KEYS`, `Flat` and the member table together, along with
// both array sizes.
static_assert(members_follow_keys(), "the member table must list the keys in `KEYS` order");

// Linear search by exact text; aliases are not resolved, so callers pass canonical keys. The
// returned pointer refers to the static table and stays valid for the whole program.
const Member* find_member(std::string_view key) {
  for (const Member& member : kMembers)
    if (member.key == key) return &member;
  return nullptr;
}

}  // namespace

bool Flat::is_set(std::string_view key) const {
  const Member* member = find_member(key);
  // The null test comes first, so a key without a table row yields false rather than a
  // dereference.
  return member != nullptr && member->given(*this);
}

void Flat::present(std::string_view key, const Json& value) {
  const Member* member = find_member(key);
  // An unknown key is refused before anything is decoded, and the error receives the full key
  // list.
  if (!member) throw json::unknown_field(key, KEYS);
  // The duplicate check precedes the read, so a second occurrence is refused whatever its value
  // and the first one stays untouched. A key first given as null counts here as well.
  if (member->given(*this)) throw json::duplicate_field(member->key);
  member->read(*this, value);
}

}  // namespace lorvane::config::xgboost
