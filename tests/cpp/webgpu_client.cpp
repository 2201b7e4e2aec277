// Every test program uses the WebGPU client that the build found in the
// installed wgpu package (the Python module finds it at run time instead).
#include "backend/wgpu_api.h"

namespace {

const bool client_named = [] {
  lorvane::backend::set_client_library(LORVANE_TEST_WGPU_LIBRARY);
  return true;
}();

}  // namespace
