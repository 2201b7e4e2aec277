#include "core/saved.h"

#include <cstdint>
#include <span>
#include <utility>
#include <variant>

namespace lorvane::py {

Ref bytes_object(model::EncodedModel&& encoded) {
  if (const model::Bytes* bytes = std::get_if<model::Bytes>(&encoded))
    return Ref::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                                  static_cast<Py_ssize_t>(bytes->size())));
  model::TextPieces& text = std::get<model::TextPieces>(encoded);
  const std::size_t size = text.size();
  Ref out = Ref::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  // A new object that no other thread can reach yet: its buffer is written
  // without the interpreter, and no Python object is touched meanwhile.
  const std::span<std::uint8_t> target(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.get())), size);
  {
    Detached detached;
    std::move(text).copy_into(target);
  }
  return out;
}

}  // namespace lorvane::py
