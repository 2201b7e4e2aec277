#include "parallel.h"

#include <tbb/global_control.h>

namespace lorvane::parallel {

void configure_pool() {
  // Deep trees and SHAP walks run on pool threads; give them room.
  static const tbb::global_control stack_size(tbb::global_control::thread_stack_size, 8u << 20);
  (void)stack_size;
}

}  // namespace lorvane::parallel
