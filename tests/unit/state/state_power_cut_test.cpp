// The state file against a power cut at any point of a write. The OS layer's
// durable-write operations are wrapped by a model of a machine that loses
// power: what a file held beyond its last flush is lost, and a rename that no
// flush of its directory followed is forgotten (the old file is back under
// the name, the new one under the name it had before).
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/os.h"
#include "state/storage.h"
#include "support/test_support.h"

namespace zolvane {
namespace {

namespace fs = std::filesystem;

struct PowerCut {};

// Forwards to the real operations until the `cut_at`-th call (counting from
// 1), which, and every call after it, finds the machine off.
class PowerCutModel {
 public:
  explicit PowerCutModel(int cut_at) : cut_at_(cut_at) {
    real_ = os::real_durable_write_ops();
    previous_ = os::install_durable_write_ops(wrapped());
  }
  ~PowerCutModel() { os::install_durable_write_ops(previous_); }
  PowerCutModel(const PowerCutModel&) = delete;
  PowerCutModel& operator=(const PowerCutModel&) = delete;

  bool cut() const { return calls_ >= cut_at_; }

  // What the disk holds after the power comes back.
  void restart() {
    for (auto it = pending_renames_.rbegin(); it != pending_renames_.rend(); ++it) {
      fs::rename(it->to, it->from);
      durable_size_[it->from] = durable_size_[it->to];
      durable_size_.erase(it->to);
      if (it->old_target) {
        std::ofstream(it->to, std::ios::binary | std::ios::trunc) << *it->old_target;
      }
    }
    pending_renames_.clear();
    for (const auto& [path, size] : durable_size_) {
      std::error_code ec;
      if (fs::exists(path, ec)) fs::resize_file(path, size);
    }
  }

 private:
  struct Rename {
    fs::path from, to;
    std::optional<std::string> old_target;  // a file written before the model began, durable
  };

  void step() {
    if (++calls_ >= cut_at_) throw PowerCut{};
  }

  os::DurableWriteOps wrapped() {
    return {
        .create_empty =
            [this](const fs::path& tmp) {
              step();
              intptr_t file = real_.create_empty(tmp);
              open_[file] = tmp;
              durable_size_[tmp] = 0;
              return file;
            },
        .write =
            [this](intptr_t file, const fs::path& tmp, std::string_view data) {
              step();
              real_.write(file, tmp, data);
            },
        .flush =
            [this](intptr_t file, const fs::path& tmp) {
              step();
              real_.flush(file, tmp);
              durable_size_[open_.at(file)] = fs::file_size(open_.at(file));
            },
        .close =
            [this](intptr_t file, const fs::path& tmp) {
              step();
              real_.close(file, tmp);
              open_.erase(file);
            },
        .rename =
            [this](const fs::path& tmp, const fs::path& target) {
              step();
              Rename rename{tmp, target, std::nullopt};
              std::error_code ec;
              if (fs::exists(target, ec)) rename.old_target = testing::read_file(target);
              real_.rename(tmp, target);
              durable_size_[target] = durable_size_[tmp];
              durable_size_.erase(tmp);
              pending_renames_.push_back(std::move(rename));
            },
        .flush_directory =
            [this](const fs::path& dir) {
              step();
              real_.flush_directory(dir);
              std::erase_if(pending_renames_, [&](const Rename& r) { return r.to.parent_path() == dir; });
            },
    };
  }

  int cut_at_;
  int calls_ = 0;
  os::DurableWriteOps real_;
  os::DurableWriteOps previous_;
  std::map<intptr_t, fs::path> open_;
  std::map<fs::path, std::uintmax_t> durable_size_;  // files written through the model
  std::vector<Rename> pending_renames_;
};

// The six operations of one durable write: create, write, flush, close,
// rename, flush the directory.
constexpr int kOperationsOfOneWrite = 6;

TEST(StatePowerCut, AfterACutAtAnyPointOfAWriteTheStateIsTheOldOneOrTheNewOneAndTheNewOneOnceTheWriteReturned) {
  testing::ScopedConfig scoped;
  storage::mark_registered("uid-before", Json{{"email", "member@example.com"}});
  const Json before = storage::load();
  const fs::path state_file = storage::state_path();
  const std::string before_text = testing::read_file(state_file);

  std::optional<Json> after;
  for (int cut_at = 1; cut_at <= kOperationsOfOneWrite + 1; ++cut_at) {
    SCOPED_TRACE("power cut at operation " + std::to_string(cut_at));
    storage::save(before);
    bool returned = false;
    {
      PowerCutModel machine(cut_at);
      try {
        storage::set_watermark("Chrome::Default", "2026-05-14T09:30:05.250Z");
        returned = true;
      } catch (const PowerCut&) {
      }
      EXPECT_EQ(returned, !machine.cut());
      machine.restart();
    }
    const Json state = storage::load();
    EXPECT_TRUE(state.value("registered", false)) << "the registration did not survive";
    if (returned) {
      EXPECT_EQ(state["browser_watermarks"].value("Chrome::Default", ""), "2026-05-14T09:30:05.250Z")
          << "a write that returned was lost";
      after = state;
    } else {
      EXPECT_TRUE(state == before || state["browser_watermarks"].contains("Chrome::Default")) << state.dump();
      if (state == before) {
        EXPECT_EQ(testing::read_file(state_file), before_text);
      }
    }
  }
  EXPECT_TRUE(after.has_value()) << "no write ran to its end";
}

}  // namespace
}  // namespace zolvane
