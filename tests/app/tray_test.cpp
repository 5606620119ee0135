/*
 * Tests spawn_tray against a fake tray backend: the menu and icon it builds, which menu ids and
 * icon events open the dashboard or the log through the given opener, how Quit and failures
 * complete the quit signal, and the single log line written for each start or run failure. The
 * last test checks the quit channel on its own: the first outcome wins, and a dropped sender
 * completes the signal as TrayEnded.
 */
#include "app/tray.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/data_dir.hpp"
#include "support/scoped_program_data.hpp"
#include "support/fake_tray.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Passed to spawn_tray and expected back from the opener unchanged.
constexpr const char* dashboard = "http://localhost:8080";

class TrayTest : public ::testing::Test {
 protected:

  static std::vector<std::string> log_lines() { return test::log_lines(); }

  test::ScopedProgramData program_data_;

  // Records what the tray asked to open; used from the tray thread.
  struct Opened {
    std::mutex m;
    std::vector<std::string> targets;
    // Returns and clears what was recorded, under the lock, so each check sees only the opens
    // since the previous take.
    std::vector<std::string> take() {
      std::lock_guard lock(m);
      return std::exchange(targets, {});
    }
  };
  // The opener captures the shared_ptr, so Opened lives as long as any copy of the opener the tray
  // keeps.
  static UrlOpener recorder(const std::shared_ptr<Opened>& opened) {
    return [opened](std::string target) {
      std::lock_guard lock(opened->m);
      opened->targets.push_back(std::move(target));
    };
  }

};

TEST_F(TrayTest, HeadlessDesktopLogsThatThereIsNoNotificationAreaAndTheGatewayServesOn) {
  // Uses the real platform backend: on a machine with no desktop, building the event loop fails,
  // spawn_tray returns no signal, and exactly one log line names the failure.
  auto signal = spawn_tray(dashboard, log_file_path(), make_platform_tray_backend(), [](std::string) {});
  EXPECT_FALSE(signal.has_value());
  EXPECT_EQ(log_lines(), std::vector<std::string>{std::string("tray: building the window event loop failed: ") +
                                                  headless_tray_text});
}

TEST_F(TrayTest, ComesUpWithItsMenuIconAndTooltip) {
  auto tray = FakeTray::create();
  auto signal = spawn_tray(dashboard, log_file_path(), tray->backend(), [](std::string) {});
  ASSERT_TRUE(signal.has_value());

  EXPECT_EQ(tray->menu(), (std::vector<std::string>{"Open dashboard", "View logs", "Quit"}));
  const auto icon = tray->icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->tooltip, "Vantorelle \xE2\x80\x94 running");
  // Counts bytes of the string, not characters.
  EXPECT_EQ(icon->tooltip.size(), 22u);
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  // 32 by 32 pixels at four RGBA bytes each gives 4096 bytes, then compared byte for byte with
  // tray_icon().
  ASSERT_EQ(icon->rgba.size(), 4096u);
  EXPECT_TRUE(std::equal(icon->rgba.begin(), icon->rgba.end(), tray_icon().begin()));
  EXPECT_TRUE(icon->menu_on_left_click);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"tray: icon created \xE2\x80\x94 check the taskbar's \"^\" overflow "
                                                  "area if it's not immediately visible"});
  // Still running: poll() has no outcome until the tray stops.
  EXPECT_FALSE(signal->poll().has_value());

  // Quit ends the loop; wait_until_dropped confirms the backend's tray was released.
  ASSERT_TRUE(tray->choose({"Quit"}));
  EXPECT_TRUE(tray->wait_until_dropped());
}

TEST_F(TrayTest, MenuEntriesAndIconClicksOpenTheDashboardOrTheLog) {
  auto tray = FakeTray::create();
  auto opened = std::make_shared<Opened>();
  auto signal = spawn_tray(dashboard, log_file_path(), tray->backend(), recorder(opened));
  ASSERT_TRUE(signal.has_value());
  const std::string log = log_file_path().string();

  ASSERT_TRUE(tray->choose({"Open dashboard"}));
  EXPECT_EQ(opened->take(), std::vector<std::string>{dashboard});

  // The log file need not exist: the opener is started on the path regardless.
  vantorelle::test::clear_log();
  ASSERT_TRUE(tray->choose({"View logs"}));
  EXPECT_EQ(opened->take(), std::vector<std::string>{log});

  // A menu id the tray never created opens nothing and does not stop the tray.
  ASSERT_TRUE(tray->send_menu_ids({"an-item-we-never-made"}));
  EXPECT_TRUE(opened->take().empty());

  using K = TrayIconEvent::Kind;
  using B = TrayMouseButton;
  using S = TrayButtonState;
  struct Case {
    TrayIconEvent event;
    bool opens;
  } cases[] = {
      {{K::Click, B::Left, S::Released}, true},  {{K::Click, B::Left, S::Pressed}, false},
      {{K::Click, B::Right, S::Released}, false}, {{K::Click, B::Middle, S::Released}, false},
      {{K::DoubleClick, B::Left, S::Released}, false}, {{K::Enter, B::Left, S::Released}, false},
      {{K::Move, B::Left, S::Released}, false},  {{K::Leave, B::Left, S::Released}, false},
  };
  for (const auto& c : cases) {
    // Packs kind, button and state into decimal digits (kind*100 + button*10 + state), so a
    // failing case can be told apart.
    SCOPED_TRACE(static_cast<int>(c.event.kind) * 100 + static_cast<int>(c.event.button) * 10 +
                 static_cast<int>(c.event.state));
    // Each event is sent alone and checked alone; only a released left click opens anything.
    ASSERT_TRUE(tray->send_icon_events({c.event}));
    EXPECT_EQ(opened->take().size(), c.opens ? 1u : 0u);
  }

  // Menu events of a batch are handled before its icon events, each in order.
  ASSERT_TRUE(tray->choose({"View logs", "Open dashboard"}));
  EXPECT_EQ(opened->take(), (std::vector<std::string>{log, dashboard}));

  EXPECT_FALSE(signal->poll().has_value());
  ASSERT_TRUE(tray->choose({"Quit"}));
  EXPECT_TRUE(tray->wait_until_dropped());
  // Nothing further was opened after Quit.
  EXPECT_TRUE(opened->take().empty());
}

TEST_F(TrayTest, QuitChosenTwiceSignalsOnceAndEndsTheLoop) {
  auto tray = FakeTray::create();
  auto signal = spawn_tray(dashboard, log_file_path(), tray->backend(), [](std::string) {});
  ASSERT_TRUE(signal.has_value());
  std::atomic<int> calls{0};
  std::atomic<bool> quit_chosen{false};
  // Must run once, for the first outcome, however many Quits follow.
  signal->on_complete([&](TrayQuitReason r) {
    ++calls;
    quit_chosen = r == TrayQuitReason::QuitChosen;
  });

  ASSERT_TRUE(tray->choose({"Quit", "Quit"}));
  EXPECT_EQ(signal->wait_for(10s), TrayQuitReason::QuitChosen);
  EXPECT_TRUE(tray->wait_until_dropped());  // the icon leaves the notification area
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(quit_chosen.load());
  EXPECT_EQ(tray->exit_requests(), 2);  // the second Quit only repeats the exit request

  // A late listener learns the outcome at once, on its own thread.
  bool late = false;
  signal->on_complete([&](TrayQuitReason r) { late = r == TrayQuitReason::QuitChosen; });
  EXPECT_TRUE(late);
}

TEST_F(TrayTest, AStartStepThatFailsLeavesNoTrayAndSaysWhich) {
  struct Case {
    const char* name;
    void (*arrange)(FakeTray&);
    const char* line;
  } cases[] = {
      {"loop", [](FakeTray& t) { t.fail_event_loop("no display"); },
       "tray: building the window event loop failed: no display"},
      {"open", [](FakeTray& t) { t.fail_append("Open dashboard", "menu full"); },
       "tray: appending the open item to the menu failed: menu full"},
      {"logs", [](FakeTray& t) { t.fail_append("View logs", "menu full"); },
       "tray: appending the logs item to the menu failed: menu full"},
      {"quit", [](FakeTray& t) { t.fail_append("Quit", "menu full"); },
       "tray: appending the quit item to the menu failed: menu full"},
      {"icon", [](FakeTray& t) { t.fail_icon("no notification area"); },
       "tray: building the tray icon failed: no notification area"},
      {"panic", [](FakeTray& t) { t.throw_at_icon("icon toolkit broke"); },
       "tray: thread panicked: icon toolkit broke"},
  };
  // Each case fails one start step and expects no signal, a released backend and exactly one log
  // line naming the step; the log is cleared first so lines from earlier cases do not count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vantorelle::test::clear_log();
    auto tray = FakeTray::create();
    c.arrange(*tray);
    auto signal = spawn_tray(dashboard, log_file_path(), tray->backend(), [](std::string) {});
    EXPECT_FALSE(signal.has_value());
    EXPECT_TRUE(tray->wait_until_dropped());
    EXPECT_EQ(log_lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(TrayTest, ATrayThatStopsAfterComingUpEndsTheWaitAfterSayingWhy) {
  struct Case {
    const char* name;
    UrlOpener opener;
    void (*act)(FakeTray&);
    const char* line;
  } cases[] = {
      {"loop error", [](std::string) {}, [](FakeTray& t) { t.break_loop("display connection lost"); },
       "tray: the event loop exited with error: display connection lost"},
      {"fatal error in a menu action", [](std::string) { throw std::runtime_error("opener exploded"); },
       [](FakeTray& t) { t.choose({"Open dashboard"}); }, "tray: thread panicked: opener exploded"},
      {"fatal error without a message", [](std::string) { throw 42; },
       [](FakeTray& t) { t.choose({"View logs"}); }, "tray: thread panicked: non-string panic payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vantorelle::test::clear_log();
    auto tray = FakeTray::create();
    // The opener differs per case: in the two fatal cases it throws from the menu action, a
    // runtime_error supplying its message and a thrown int giving the fixed non-string text.
    auto signal = spawn_tray(dashboard, log_file_path(), tray->backend(), c.opener);
    ASSERT_TRUE(signal.has_value());
    // Read the log the moment the signal completes: the reason must already be there.
    std::vector<std::string> at_signal;
    std::mutex m;
    // Runs on the tray thread, so at_signal is written under the mutex the test later takes to
    // read it.
    signal->on_complete([&](TrayQuitReason) {
      std::lock_guard lock(m);
      at_signal = log_lines();
    });
    c.act(*tray);
    EXPECT_EQ(signal->wait_for(10s), TrayQuitReason::TrayEnded);
    EXPECT_TRUE(tray->wait_until_dropped());
    std::lock_guard lock(m);
    // The start-up line comes first, then the reason; finding it in the copy taken at completion
    // shows it was logged before the signal fired.
    ASSERT_EQ(at_signal.size(), 2u);
    EXPECT_EQ(at_signal[1], c.line);
  }
}

TEST(TrayQuitSignalTest, FirstOutcomeWinsAndADroppedSenderEndsTheWait) {
  {
    auto [sender, signal] = make_tray_quit_channel();
    // A zero wait returns at once with no outcome while the sender lives.
    EXPECT_EQ(signal.wait_for(0ms), std::nullopt);
    sender.send();
    // A second send changes nothing; the first outcome stands.
    sender.send();
    EXPECT_EQ(signal.wait(), TrayQuitReason::QuitChosen);
  }
  {
    std::optional<TrayQuitSignal> kept;
    {
      auto [sender, signal] = make_tray_quit_channel();
      // The copy outlives the sender and original; the sender's destruction at the end of this
      // scope completes it with TrayEnded.
      kept = signal;
    }
    EXPECT_EQ(kept->poll(), TrayQuitReason::TrayEnded);
  }
  {
    auto [sender, signal] = make_tray_quit_channel();
    auto moved = std::move(sender);
    EXPECT_EQ(signal.poll(), std::nullopt);  // a move is no drop
    moved.send();
    EXPECT_EQ(signal.poll(), TrayQuitReason::QuitChosen);
  }
}

}  // namespace
}  // namespace vantorelle
