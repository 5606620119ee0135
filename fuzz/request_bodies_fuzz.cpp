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

#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "config/json_forms.hpp"
#include "fuzz_check.hpp"
#include "server/bodies.hpp"

namespace {

using namespace vantorelle;
using nlohmann::ordered_json;

template <class T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json();
}
ordered_json opt(const std::optional<Ipv4>& v) { return v ? ordered_json(v->to_string()) : ordered_json(); }

// The object form of each request record, every member written.
ordered_json form(const AddSourceRequest& v) {
  return {{"name", v.name}, {"protocol", v.protocol ? ordered_json(*v.protocol) : ordered_json()},
          {"ndi_source_name", opt(v.ndi_source_name)}};
}
ordered_json form(const AddDestinationRequest& v) {
  return {{"name", v.name},
          {"host", v.host.to_string()},
          {"protocol", v.protocol ? ordered_json(*v.protocol) : ordered_json()},
          {"dest_port", opt(v.dest_port)},
          {"dest_path", opt(v.dest_path)},
          {"ndi_output_name", opt(v.ndi_output_name)},
          {"ndi_output_width", opt(v.ndi_output_width)},
          {"ndi_output_height", opt(v.ndi_output_height)}};
}
ordered_json form(const SetDestinationPortsRequest& v) {
  return {{"slot_base_port", opt(v.slot_base_port)}, {"program_out_port", opt(v.program_out_port)}};
}
ordered_json form(const SetSrtConfigRequest& v) {
  return {{"latency_ms", opt(v.latency_ms)}, {"passphrase", opt(v.passphrase)}};
}
ordered_json form(const SetGatewayRequest& v) { return {{"addr", opt(v.addr)}}; }
ordered_json form(const RouteRequest& v) {
  return {{"station_id", v.station_id}, {"slot", v.slot}, {"source", ordered_json(v.source)}};
}
ordered_json form(const SetCredentialsRequest& v) {
  return {{"client_id", v.client_id}, {"client_secret", v.client_secret}};
}
ordered_json form(const SetDeviceSubnetRequest& v) { return {{"device_sn", v.device_sn}, {"cidr", v.cidr}}; }
ordered_json form(const FeedSource& v) { return v; }
ordered_json form(const Preset& v) { return v; }

template <class T>
void check_record(std::string_view text, bool well_formed_first_value) {
  const auto body = read_body<T>(text);
  if (body) {
    std::string written;
    try {
      written = form(*body).dump();
    } catch (const ordered_json::exception& e) {
      vantorelle::fuzz::property_failed("a record taken from a body cannot be written back", e.what());
    }
    const auto again = read_body<T>(written);
    FUZZ_CHECK(again.has_value(), written + ": " + again.error().text_with_path());
    FUZZ_CHECK(form(*again) == form(*body), written);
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
