#include "parallel.h"

#include <mutex>

#include <tbb/global_control.h>

namespace lorvane::parallel {

void configure_pool() {
  // Deep trees and SHAP walks run on pool threads; give them room.
  static std::once_flag once;
  static tbb::global_control* stack_size = nullptr;
  std::call_once(once, [] {
    stack_size = new tbb::global_control(tbb::global_control::thread_stack_size, 8u << 20);
  });
}

}  // namespace lorvane::parallel
