// `GradStats`: the gradient and hessian sums of one histogram bin, one node or
// one child of a split.
//
// A row contributes its 32-bit `GradPair` widened to 64 bits; statistics are
// then combined field by field in 64-bit arithmetic and never narrowed back, so
// a sum depends only on the order in which its rows were added.
#pragma once

#include "objective/grad_pair.h"

namespace lorvane::tree {

struct GradStats {
  double grad = 0.0;
  double hess = 0.0;

  void add(const objective::GradPair& pair) {
    grad += static_cast<double>(pair.grad);
    hess += static_cast<double>(pair.hess);
  }
  GradStats& operator+=(const GradStats& other) {
    grad += other.grad;
    hess += other.hess;
    return *this;
  }
  GradStats& operator-=(const GradStats& other) {
    grad -= other.grad;
    hess -= other.hess;
    return *this;
  }
  friend GradStats operator+(GradStats a, const GradStats& b) { return a += b; }
  friend GradStats operator-(GradStats a, const GradStats& b) { return a -= b; }
  bool operator==(const GradStats&) const = default;
};

// The histogram walks update `grad` and `hess` as one 16-byte pair.
static_assert(sizeof(GradStats) == 2 * sizeof(double));

}  // namespace lorvane::tree
