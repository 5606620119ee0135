#pragma once
// NDI discovery: the gateway's one NDI source finder, shared by the HTTP
// handlers (the source list the dashboard offers) and the NDI ingests (the
// source a site names). Start-up creates it once; when it cannot be created
// the gateway runs without NDI for the whole run.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/thread_annotations.hpp"
#include "platform/ndi.hpp"

namespace vantorelle {

struct NdiDiscoveryError {
  enum class Step { Initialize, FindCreate };
  Step step = Step::Initialize;
  std::string cause;  // the runtime's own text, for diagnostics; not part of display()

  // "Failed to initialize the NDI runtime: NDIlib_initialize failed" or
  // "... NDIlib_find_create_v2 failed".
  std::string display() const;
};

class NdiDiscovery {
 public:
  // Takes a runtime handle on the platform installed for the process
  // (ndi_platform()) and creates a finder that also shows local sources.
  static Expected<std::shared_ptr<NdiDiscovery>, NdiDiscoveryError> create();
  static Expected<std::shared_ptr<NdiDiscovery>, NdiDiscoveryError> create(NdiPlatform& platform);

  // The sources the finder knows right now, in the runtime's order. Never
  // waits and never fails: a list that cannot be read is empty, and a source
  // whose name is not UTF-8 is left out.
  std::vector<NdiSource> current_sources() const;

  // The first current source whose name equals `name` byte for byte (case
  // and spaces count), or none. Never waits or retries.
  std::optional<NdiSource> find_source(std::string_view name) const;

  NdiDiscovery(std::shared_ptr<NdiRuntime> runtime, std::unique_ptr<NdiFinder> finder);

 private:
  std::shared_ptr<NdiRuntime> runtime_;  // declared first: outlives the finder
  std::unique_ptr<NdiFinder> finder_ VANTORELLE_PT_GUARDED_BY(finder_mutex_);
  // A runtime need not allow two readers of one finder at once.
  mutable Mutex finder_mutex_;
};

// The names of the current sources behind GET /api/ndi/sources, in the
// finder's order, duplicates kept; empty without discovery.
std::vector<std::string> ndi_source_names(const NdiDiscovery* discovery);

// "ndi: failed to initialize discovery: {}" with the error's display text.
std::string ndi_discovery_failed_line(const NdiDiscoveryError& error);

// The start-up step: the discovery, or (after logging the failed line) none.
std::shared_ptr<NdiDiscovery> init_ndi_discovery(NdiPlatform& platform);
std::shared_ptr<NdiDiscovery> init_ndi_discovery();

}  // namespace vantorelle
