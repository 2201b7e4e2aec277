// Dropping JSON values without allocating.
//
// The value model's destructor takes a non-empty array or object apart
// through a work list as long as its members. When memory has run out, that
// allocation fails inside a destructor, which ends the process: while an
// exception unwinds, or in any destructor, since destructors may not throw.
// Every value that may be dropped once memory is short (the documents of the
// model formats, while they are read or written) is released first:
//
//   1. a value that is read or written and then dropped lives in an `Owned`;
//   2. a value being built and returned is guarded by an `OnUnwind` that
//      releases it when an exception leaves the builder;
//   3. a container never grows with a call's result held in a temporary
//      (`push_back(make())`, and `object["key"] = make()`, whose right side
//      is made first): when the growth fails the temporary is dropped whole.
//      Room is made first (`emplace_back()`, `reserve`, the member) and the
//      result moved into it:
//
//        Json& slot = object["key"];
//        slot = make();
#pragma once

#include <exception>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/value.h"

namespace lorvane::json {

// Empties every array and object in `value`, innermost first, leaving a
// scalar or an empty container, whose destruction allocates nothing.
// Recursive: nesting is bounded (`kMaxDepth` for values read from text or
// bytes, a few levels for those built here).
void release(Json& value) noexcept;

// Calls `release_all` when an exception leaves the scope; otherwise nothing:
//
//   Json array(Json::value_t::array);
//   const json::OnUnwind released([&] { json::release(array); });
template <class ReleaseAll>
class OnUnwind {
 public:
  explicit OnUnwind(ReleaseAll release_all) : release_all_(std::move(release_all)) {}
  OnUnwind(const OnUnwind&) = delete;
  OnUnwind& operator=(const OnUnwind&) = delete;
  ~OnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) release_all_();
  }

 private:
  ReleaseAll release_all_;
  int exceptions_ = std::uncaught_exceptions();
};

// Makes `slot`, a null member of a value guarded as above, an object of the
// string members given, in that order.
void assign_strings(Json& slot, std::initializer_list<std::pair<std::string_view, std::string_view>> members);

// A value released when it ends, however its scope ends.
class Owned {
 public:
  Owned() = default;
  explicit Owned(Json value) noexcept : value_(std::move(value)) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { release(value_); }

  Json& operator*() noexcept { return value_; }
  const Json& operator*() const noexcept { return value_; }
  Json* operator->() noexcept { return &value_; }
  const Json* operator->() const noexcept { return &value_; }

 private:
  Json value_;
};

}  // namespace lorvane::json
