// Fresh arrays of megabytes, backed by huge pages where the system offers them.
//
// Writing a freshly allocated array for the first time is mostly page faults:
// one per 4 KiB page, each of which has the kernel find, charge and zero a
// page. For an array of megabytes that costs more than the writing itself,
// and the faults all land on the thread that zero-initialises the array.
// Advised before that first touch, the kernel backs every whole, aligned
// 2 MiB stretch of the array with one huge page: one fault where there were
// 512. The advice changes no value; where the kernel has no transparent huge
// pages, or outside Linux, it is a no-op.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace lorvane {

// Advises huge pages for the whole 2 MiB stretches inside [begin, begin +
// bytes); nothing else of the address space is touched. Never fails.
void advise_huge_pages(const void* begin, std::size_t bytes) noexcept;

// `n` zeros, as `std::vector<T>(n)` gives them, in memory advised for huge
// pages before it is first written.
template <class T>
std::vector<T> zeroed_array(std::size_t n) {
  static_assert(std::is_trivially_copyable_v<T>, "for arrays of plain numbers");
  std::vector<T> out;
  out.reserve(n);
  advise_huge_pages(out.data(), n * sizeof(T));
  out.resize(n);
  return out;
}

}  // namespace lorvane
