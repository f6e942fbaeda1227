// The store's own encodings read from a file that may be damaged: a
// record's packed fields, the order of the records, a list of texts and a
// time. The first byte picks the decoder, the rest is its input. Nothing
// crashes; what decodes encodes back to what decodes the same, and a time
// is only its one written form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "sync/recipient_store/codec.hpp"

namespace {

namespace store = service::sync::recipient_store::detail;
using service::sync::github_ingest::Recipient;

void check_fields(std::string_view bytes) {
  Recipient record;
  if (!store::unpack_fields(bytes, record)) return;
  Recipient again;
  FUZZ_CHECK(store::unpack_fields(store::pack_fields(record), again));
  FUZZ_CHECK(again == record);
}

void check_order(std::string_view bytes) {
  const auto ids = store::decode_order(bytes);
  if (!ids) return;
  FUZZ_CHECK(store::decode_order(store::encode_order(*ids)) == ids);
}

void check_list(std::string_view text) {
  const auto items = store::decode_list(text);
  if (!items) return;
  FUZZ_CHECK(store::decode_list(store::encode_list(*items)) == items);
}

void check_time(std::string_view text) {
  const auto time = store::parse_time(text);
  if (!time) return;
  FUZZ_CHECK(store::format_time(*time) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  switch (data[0] % 4) {
    case 0:
      check_fields(rest);
      break;
    case 1:
      check_order(rest);
      break;
    case 2:
      check_list(rest);
      break;
    default:
      check_time(rest);
      break;
  }
  return 0;
}
