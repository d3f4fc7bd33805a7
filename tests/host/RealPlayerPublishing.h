// The real player linked into the shell, created on the null audio device and running, with a clean table of
// attachments around each test: the fixture of the publishing suites over the real player.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "player/ffi.h"
#include "player/player.h"
#include "player/publish.h"

namespace tavrin::host_test {

class RealPlayerPublishing : public testing::Test {
 protected:
  void SetUp() override {
    shell::player::publish::stop_every(nullptr);
    shell::player::PlayerState::Init init;
    init.entry = &shell::player::ffi::player_entry_points();
    state_ = std::make_shared<shell::player::PlayerState>(std::move(init));
    auto created = shell::player::create_player(*state_, true, std::nullopt, 0);
    ASSERT_TRUE(created.ok()) << created.error();
    created_ = std::move(*created);
    std::lock_guard lock(state_->running_mutex);
    state_->running_player = created_->native;
  }
  void TearDown() override {
    shell::player::publish::stop_every(nullptr);
    {
      std::lock_guard lock(state_->running_mutex);
      state_->running_player.reset();
    }
    created_.reset();
  }
  // What the player told so far, without waiting: its warnings say why a frame never came.
  std::string events() {
    std::string told;
    bool ended = false;
    while (auto text = created_->events.recv_for(std::chrono::milliseconds(0), ended)) told += *text + "\n";
    return told;
  }
  std::string report() {
    auto text = created_->native->publish_report();
    return text ? *text : text.error();
  }

  std::shared_ptr<shell::player::PlayerState> state_;
  std::optional<shell::player::Created> created_;
};

}  // namespace tavrin::host_test
