// libFuzzer target for the model decoders: every input must give a model or a
// `LorvaneError`; a crash, a hang, an internal error or an outsized allocation
// is a finding. Not part of the default build. With clang:
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     tests/fuzz/model_decoders_fuzz.cpp <lorvane_core built with the same sanitizers> \
//     -ltbb -lzstd -lxxhash -o model_decoders_fuzz
//   ./model_decoders_fuzz -rss_limit_mb=4096 -max_len=65536 corpus/
//
// The first byte picks the decoder; the rest is its input. Seed the corpus with
// saved models (native sealed and raw, JSON documents, XGBoost UBJSON files),
// each prefixed with its selector byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "json/reader.h"
#include "model/container.h"
#include "model/io.h"
#include "model/json_document.h"
#include "model/native.h"
#include "model/sections.h"
#include "model/ubjson.h"

namespace {

using namespace lorvane;
using namespace lorvane::model;

bool any_name(std::string_view) { return true; }

void run(std::uint8_t selector, ByteView input) {
  switch (selector % 9) {
    case 0:  // native bytes, sealed or raw, then validation
      decode(input);
      break;
    case 1:  // the JSON model document
      from_json_text(as_text(input));
      break;
    case 2:  // UBJSON documents
      ubjson::decode(input);
      break;
    case 3: {  // a bare section table with every accessor
      const Sections sections = Sections::parse(input, any_name);
      for (const auto& [name, payload] : sections.entries()) {
        try {
          sections.array<double>(name);
        } catch (const LorvaneError&) {
        }
        try {
          sections.str(name);
        } catch (const LorvaneError&) {
        }
      }
      break;
    }
    case 4:  // zstd and the container frame
      section_table(unpack(input).bytes(), kNativeModelContainer, native::kKind);
      break;
    case 5: {  // a packed model list: a count of lengths, the lengths, then the blob
      if (input.size() < 1) return;
      const std::size_t count = std::min<std::size_t>(input[0], (input.size() - 1) / 8);
      std::vector<std::uint64_t> lengths(count);
      for (std::size_t k = 0; k < count; ++k) lengths[k] = le::load<std::uint64_t>(input.data() + 1 + 8 * k);
      native::read_models(lengths, input.subspan(1 + 8 * count), "lengths", "blob");
      break;
    }
    case 6:  // format detection, then the matching reader where one exists
      if (const auto format = detect(input); format == ModelFormat::Binary || format == ModelFormat::Json) {
        decode_as(input, *format);
      }
      break;
    case 7: {  // a native frame without its digest, which is appended here so
               // that mutations reach the section parser and the model reader
      Bytes frame(input.begin(), input.end());
      le::append(frame, xxh64(frame));
      decode(frame);
      break;
    }
    default: {  // a list of nested documents
      json::Reader in(as_text(input));
      read_model_list(in);
      in.finish();
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  try {
    run(data[0], ByteView(data + 1, size - 1));
  } catch (const LorvaneError&) {
    // A clean refusal is the expected outcome for malformed input.
  }
  // Any other exception (an internal error) escapes and is reported by the fuzzer.
  return 0;
}
