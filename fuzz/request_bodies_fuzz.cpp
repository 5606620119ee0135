// Every record the API reads from a request body, fed the same bytes:
//  - a record that is taken can be written back as JSON (its texts are
//    valid UTF-8) and reading that again gives the same record;
//  - a syntax refusal is only given to malformed JSON, a surplus array
//    element or too deep a nesting;
//  - every refusal names its position within the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "config/json_forms.hpp"
#include "fuzz_check.hpp"
#include "server/bodies.hpp"

namespace {

using namespace vantorelle;
// The object form of a record, every member written, as replies write it.
template <class T>
std::string written_form(const T& v) {
  auto text = json_text(v);
  if (!text) vantorelle::fuzz::property_failed("a record taken from a body cannot be written back", text.error());
  return std::move(*text);
}

template <class T>
void check_record(std::string_view text, bool well_formed_first_value) {
  const auto body = read_body<T>(text);
  if (body) {
    const std::string written = written_form(*body);
    const auto again = read_body<T>(written);
    FUZZ_CHECK(again.has_value(), written + ": " + again.error().text_with_path());
    FUZZ_CHECK(written_form(*again) == written, written);
    return;
  }
  const json::ReadError& e = body.error();
  FUZZ_CHECK(e.line >= 1 && !e.message.empty());
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(e.line <= lines, e.text_with_path());
  // The record is read as the text streams by, so a value that does not fit
  // may be refused before a later syntax error is reached; but well-formed
  // JSON is refused as a syntax error only for these.
  if (e.kind == json::ReadError::Kind::Syntax && well_formed_first_value) {
    FUZZ_CHECK(e.message == "trailing characters" || e.message == "trailing comma" ||
                   e.message == "recursion limit exceeded",
               e.text_with_path());
  }
}

struct Skipped {};

}  // namespace

template <>
struct vantorelle::json::Decoder<Skipped> {
  static void decode(Reader& r, Skipped&) { r.skip_value(); }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool well_formed = json::decode<Skipped>(text, {.trailing = json::Trailing::Ignore}).has_value();
  check_record<AddSourceRequest>(text, well_formed);
  check_record<AddDestinationRequest>(text, well_formed);
  check_record<SetDestinationPortsRequest>(text, well_formed);
  check_record<SetSrtConfigRequest>(text, well_formed);
  check_record<SetGatewayRequest>(text, well_formed);
  check_record<RouteRequest>(text, well_formed);
  check_record<SetCredentialsRequest>(text, well_formed);
  check_record<SetDeviceSubnetRequest>(text, well_formed);
  check_record<FeedSource>(text, well_formed);
  check_record<Preset>(text, well_formed);
  return 0;
}
