/*
 * Tests that ConfigSaver writes a copy of the configuration only when its stamp is newer than the
 * last one written. Stamps come from saver.stamp(), and each save passes a copy together with the
 * stamp taken for it. A copy that arrives late with an older stamp is reported Superseded and the
 * file keeps the newer one. A failed write returns a ConfigError of kind Io and does not stop a
 * later save. In the concurrent test each stamp is taken inside the SharedConfig read callback, so
 * stamp order follows change order even though saves run outside the lock.
 */
#include "config/config_saver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "config/config_file.hpp"
#include "config/shared_config.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;

// Builds a default state with only the gateway set; make_address_v4 with a string throws on
// malformed text, so callers pass dotted literals.
MatrixState with_gateway(const std::string& addr) {
  MatrixState s;
  s.gateway_addr = boost::asio::ip::make_address_v4(addr);
  return s;
}

// Reads the saved file back through load_config. A failed load is recorded as a test failure and
// returns "none", as does a config with no gateway, so the caller's comparison fails instead of
// dereferencing an empty result.
std::string gateway_in(const fs::path& file) {
  auto loaded = load_config(file);
  EXPECT_TRUE(loaded);
  return loaded && loaded->gateway_addr ? loaded->gateway_addr->to_string() : "none";
}

TEST(ConfigSaverTest, AnEarlierCopySavedLateNeverOverwritesALaterOne) {
  test::ScopedProgramData data;
  const fs::path file = data.base() / "app_config.json";
  ConfigSaver saver(file);
  // Two stamps from one saver must be increasing, since save compares stamps to decide which copy
  // wins.
  const auto first = saver.stamp();
  const auto second = saver.stamp();
  EXPECT_LT(first, second);

  auto later = saver.save(with_gateway("10.0.0.2"), second);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, ConfigSaver::Outcome::Written);
  // Saved second but stamped first, so the saver has already written a newer stamp and refuses to
  // overwrite it with this older copy.
  auto earlier = saver.save(with_gateway("10.0.0.1"), first);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(*earlier, ConfigSaver::Outcome::Superseded);
  EXPECT_EQ(gateway_in(file), "10.0.0.2");
}

TEST(ConfigSaverTest, AFailedWriteIsReportedAndTheNextCopyIsStillWritten) {
  test::ScopedProgramData data;
  const fs::path folder = data.base() / "blocked";
  ConfigSaver saver(folder / "app_config.json");
  const auto first = saver.stamp();
  const auto failed = saver.save(with_gateway("10.0.0.1"), first);  // no such folder
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ConfigError::Kind::Io);
  // Creating the folder after the failure shows that the failed stamp left nothing behind that
  // would block a later, newer save.
  fs::create_directories(folder);
  const auto second = saver.stamp();
  auto written = saver.save(with_gateway("10.0.0.2"), second);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, ConfigSaver::Outcome::Written);
}

// Handlers change the configuration, take copies under its lock and save
// them outside it in whatever order the threads run: the file ends with
// the last change, as memory does.
TEST(ConfigSaverTest, ConcurrentSavesLeaveTheFileWithTheLastChange) {
  test::ScopedProgramData data;
  const fs::path file = data.base() / "app_config.json";
  ConfigSaver saver(file);
  SharedConfig config;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 20; ++i) {
        config.write([&](MatrixState& s) {
          s.gateway_addr = boost::asio::ip::make_address_v4("10.0." + std::to_string(t) + "." + std::to_string(i));
        });
        std::uint64_t sequence = 0;
        const MatrixState copy = config.read([&](const MatrixState& s) {
          // Taking the stamp inside the read callback ties it to the state being copied: a stamp
          // taken after the read could pair an older copy with a newer stamp than another thread's
          // later change.
          sequence = saver.stamp();
          return s;
        });
        // Spreads the saves so that older copies often come in after newer ones.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
        // Superseded is a value, not an error, so only a failed write trips this. ASSERT_TRUE in
        // the lambda returns from it, ending only this thread's loop.
        ASSERT_TRUE(saver.save(copy, sequence));
      }
    });
  }
  for (auto& t : threads) t.join();
  // After every thread has joined, the file must hold the gateway of the last write made in
  // memory, whichever thread's save ran last.
  EXPECT_EQ(gateway_in(file), config.copy().gateway_addr->to_string());
}

}  // namespace
}  // namespace vantorelle
