// Writes the dashboard's TypeScript types of the API's records to the file
// it is given, from the same tables that read and write them in the gateway. The
// build runs it and holds web/src/records.ts to what it writes, so the
// dashboard's type check meets the records the gateway really sends.
//
// It needs the tables, which live in headers, and the few sources that write
// a record: it links nothing else of the gateway, so it can run before the
// dashboard is built into the gateway.

#include <fstream>
#include <iostream>
#include <string>

#include "common/json_typescript.hpp"
#include "common/json_writer.hpp"
#include "config/event_log.hpp"
#include "config/json_forms.hpp"
#include "config/model.hpp"
#include "server/bodies.hpp"
#include "server/peplink.hpp"

namespace {

// A function that gives what a default-made T holds, every member at its
// initial value, so that the dashboard's tests build a whole record and name
// only the members they mean, whatever members the table gains.
template <class T>
std::string blank_record() {
  const std::string name(vantorelle::json::Describe<T>::type_name);
  std::string literal = vantorelle::json_text(T{}, 2).value();
  for (std::size_t at = literal.find('\n'); at != std::string::npos; at = literal.find('\n', at + 3)) {
    literal.replace(at, 1, "\n  ");
  }
  return "// Every member of " + name + " at the value a new one holds.\n"
         "export function blank" + name + "(): " + name + " {\n  return " + literal + ";\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: dashboard_types OUTPUT.ts\n";
    return 2;
  }
  using namespace vantorelle;
  using json::TsForm;
  json::TypeScriptModule ts;

  // What the gateway sends: the state, on /ws and GET /api/state, and the
  // replies of the other routes.
  ts.define<MatrixState>();
  ts.define<EventEntry>();
  ts.define<InterfaceEntry>();
  ts.define<ExternalIpResponse>();
  ts.define<VersionInfo>();
  ts.define<UpdateCheckResponse>();
  ts.define<IngestStatus>();
  ts.define<PeplinkStatus>();
  ts.add(blank_record<Source>());
  ts.add(blank_record<Destination>());

  // What the gateway takes as request bodies (with FeedSource and Preset).
  ts.define<AddSourceRequest>(TsForm::Accepted);
  ts.define<AddDestinationRequest>(TsForm::Accepted);
  ts.define<SetDestinationPortsRequest>(TsForm::Accepted);
  ts.define<SetSrtConfigRequest>(TsForm::Accepted);
  ts.define<SetGatewayRequest>(TsForm::Accepted);
  ts.define<RouteRequest>(TsForm::Accepted);
  ts.define<SetCredentialsRequest>(TsForm::Accepted);
  ts.define<SetDeviceSubnetRequest>(TsForm::Accepted);

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// The gateway's API records, written by tools/dashboard_types.cpp from the\n"
               "// record tables of the gateway's C++ code. Do not edit: change the table, and\n"
               "// the build says how to bring this file along.\n"
               "//\n"
               "// A record the gateway sends has every member, an unset one as null; in a\n"
               "// request body, a member marked with ? may be left out.\n\n"
            << ts.text();
  out.close();
  if (!out) {
    std::cerr << "dashboard_types: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
