/*
 * Scores an unsplit node using the same helpers `loss_chg` applies to children.
 */
#include "tree/gain.h"

namespace lorvane::tree {

float node_gain(const SplitRegularisers& params, double grad, double hess, double lower, double upper) {
  if (hess <= 0.0) return 0.0f;
  const float w = clamped_weight(params, grad, hess, to_f32(lower), to_f32(upper));
  // Unclamped G=4, H=3, lambda=1, alpha=0: w=-1, loss 4-8=-4, gain 4.
  return -side_loss(params, grad, hess, w);
}

}  // namespace lorvane::tree
