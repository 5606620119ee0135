/*
 * Tests NDI discovery against a simulated NDI network that the fixture creates fresh for each
 * test. The tests cover a failed runtime start, a failed finder, the runtime shared between live
 * discoveries, the current source list, exact-name lookup and the start-up path through the
 * installed platform. A test that installs a platform has it removed again in TearDown. Several
 * tests compare the complete log, so each one expects exactly the lines it causes.
 */
#include "server/ndi.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/data_dir.hpp"
#include "support/scoped_program_data.hpp"
#include "platform/ndi_simulated.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;

class NdiDiscoveryTest : public ::testing::Test {
 protected:
  // The no-argument init_ndi_discovery() uses whatever platform is installed. Uninstalling here
  // keeps the simulated network from one test from reaching the next, so the first test still
  // meets the build's unavailable platform.
  void TearDown() override {
    install_ndi_platform(nullptr);
  }

  static std::vector<std::string> log_lines() { return test::log_lines(); }

  test::ScopedProgramData program_data_;

  // A failed creation records a non-fatal failure and returns null instead of aborting, so the
  // test that called it decides what follows.
  std::shared_ptr<NdiDiscovery> discover() {
    auto d = NdiDiscovery::create(*net_);
    EXPECT_TRUE(d.has_value());
    return d ? *d : nullptr;
  }

  std::shared_ptr<SimulatedNdiNetwork> net_ = SimulatedNdiNetwork::create();
};

TEST_F(NdiDiscoveryTest, WithoutAnNdiRuntimeDiscoveryFailsAndIsLoggedOnce) {
  auto unavailable = make_unavailable_ndi_platform();
  // The error keeps two texts apart: display() gives the top message with the failing runtime
  // call, and cause holds the platform's own text.
  auto created = NdiDiscovery::create(*unavailable);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().display(), "Failed to initialize the NDI runtime: NDIlib_initialize failed");
  EXPECT_EQ(created.error().cause, unavailable_ndi_runtime_text);

  // The platform of this build, as start-up takes it.
  EXPECT_EQ(init_ndi_discovery(), nullptr);
  // Exactly one line: the failure appears once in the log, not once per attempt.
  EXPECT_EQ(log_lines(), std::vector<std::string>{
                             "ndi: failed to initialize discovery: Failed to initialize the NDI runtime: "
                             "NDIlib_initialize failed"});
  // A null discovery lists nothing instead of failing, so callers with no NDI runtime get an empty
  // list.
  EXPECT_TRUE(ndi_source_names(nullptr).empty());
}

TEST_F(NdiDiscoveryTest, AFinderThatCannotBeCreatedReleasesTheRuntime) {
  net_->fail_finder_create("no network interfaces");
  auto created = NdiDiscovery::create(*net_);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().display(), "Failed to initialize the NDI runtime: NDIlib_find_create_v2 failed");
  EXPECT_EQ(created.error().cause, "no network interfaces");
  // The runtime started before the finder failed is not left initialised.
  EXPECT_FALSE(net_->runtime_initialized());

  EXPECT_EQ(init_ndi_discovery(*net_), nullptr);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"ndi: failed to initialize discovery: Failed to initialize the "
                                                  "NDI runtime: NDIlib_find_create_v2 failed"});
}

TEST_F(NdiDiscoveryTest, DiscoveryKeepsOneRuntimeInitialisedWhileItLives) {
  net_->add_source("CAM 1");
  auto first = discover();
  auto second = discover();
  EXPECT_EQ(net_->initialize_calls(), 1);
  EXPECT_TRUE(net_->runtime_initialized());
  first.reset();
  EXPECT_TRUE(net_->runtime_initialized());
  EXPECT_EQ(ndi_source_names(second.get()), std::vector<std::string>{"CAM 1"});
  second.reset();
  EXPECT_FALSE(net_->runtime_initialized());
}

TEST_F(NdiDiscoveryTest, ListsWhatTheRuntimeReportsNowInItsOrder) {
  auto discovery = discover();
  EXPECT_TRUE(ndi_source_names(discovery.get()).empty());

  // Sources come back in the order they were added, and duplicates of the same name are kept: Cam
  // 2, Cam 1, then Cam 2 again.
  net_->add_source("STUDIO (Cam 2)", std::string("10.0.0.2:5961"));
  auto cam1 = net_->add_source("STUDIO (Cam 1)", std::string("10.0.0.1:5961"));
  net_->add_source("STUDIO (Cam 2)", std::string("10.0.0.9:5961"));
  net_->add_source(std::string("BAD \xC3\x28 NAME"));  // not UTF-8: left out
  net_->add_source("Caf\xC3\xA9 \xE2\x80\x94 Main");
  EXPECT_EQ(ndi_source_names(discovery.get()),
            (std::vector<std::string>{"STUDIO (Cam 2)", "STUDIO (Cam 1)", "STUDIO (Cam 2)",
                                      "Caf\xC3\xA9 \xE2\x80\x94 Main"}));

  // The handle that add_source returned takes its source off the network, and the next call lists
  // what remains.
  cam1.remove();
  EXPECT_EQ(ndi_source_names(discovery.get()),
            (std::vector<std::string>{"STUDIO (Cam 2)", "STUDIO (Cam 2)", "Caf\xC3\xA9 \xE2\x80\x94 Main"}));

  // While listing fails, both the list and find_source come back empty. Once the failure is
  // cleared, the three remaining sources show up again.
  net_->fail_listing("finder lost its socket");
  EXPECT_TRUE(ndi_source_names(discovery.get()).empty());
  EXPECT_EQ(discovery->find_source("STUDIO (Cam 2)"), std::nullopt);
  net_->fail_listing(std::nullopt);
  EXPECT_EQ(ndi_source_names(discovery.get()).size(), 3u);
}

TEST_F(NdiDiscoveryTest, FindSourceMatchesTheNameByteForByte) {
  auto discovery = discover();
  net_->add_source("STUDIO (Cam 1)", std::string("10.0.0.1:5961"));
  net_->add_source("STUDIO (Cam 1)", std::string("10.0.0.7:5961"));
  net_->add_source("", std::nullopt);

  const auto found = discovery->find_source("STUDIO (Cam 1)");
  ASSERT_TRUE(found.has_value());
  // Two sources share the name, and the first one added wins.
  EXPECT_EQ(*found, (NdiSource{"STUDIO (Cam 1)", std::string("10.0.0.1:5961")}));  // the first of two

  // The lookup is case-sensitive and does not trim or match a prefix or a substring.
  for (const char* miss : {"studio (cam 1)", "STUDIO (Cam 1) ", " STUDIO (Cam 1)", "STUDIO (Cam 1", "Cam 1"}) {
    SCOPED_TRACE(miss);
    EXPECT_EQ(discovery->find_source(miss), std::nullopt);
  }
  // An empty name is a name like any other.
  EXPECT_EQ(discovery->find_source(""), (NdiSource{"", std::nullopt}));
}

TEST_F(NdiDiscoveryTest, StartUpUsesTheInstalledPlatform) {
  install_ndi_platform(net_);
  net_->add_source("CAM 1");
  auto discovery = init_ndi_discovery();
  ASSERT_NE(discovery, nullptr);
  EXPECT_EQ(ndi_source_names(discovery.get()), std::vector<std::string>{"CAM 1"});
  EXPECT_TRUE(log_lines().empty());
}

}  // namespace
}  // namespace vantorelle
