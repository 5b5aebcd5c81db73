#pragma once
// The allocation-failure loop: a path run with memory running out at each
// of its steps in turn, and never coming back, until a run needs no more
// than it was allowed.
#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/sinks/null_sink.h>

#include "allocation_limit.hpp"
#include "util/log.hpp"

namespace loop {

// Far more allocations than any path here makes.
inline constexpr std::size_t kMaxSteps = 20'000;

// Every line at every level is written (to nowhere): what a path logs is
// part of the path.
class EveryLine {
 public:
  EveryLine() : sink_(std::make_shared<spdlog::sinks::null_sink_mt>()) {
    sink_->set_level(spdlog::level::trace);
    orvik::log::add_sink(sink_);
  }
  ~EveryLine() { orvik::log::remove_sink(sink_); }
  EveryLine(const EveryLine&) = delete;
  EveryLine& operator=(const EveryLine&) = delete;

 private:
  std::shared_ptr<spdlog::sinks::null_sink_mt> sink_;
};

// One of `of` shares of a long loop, which run side by side: N = `index`,
// `index` + `of`, `index` + 2 `of`, ...
struct Share {
  std::size_t index = 0;
  std::size_t of = 1;
};

// The failures other than memory that a loop met where memory ran out: a
// failure is told as memory only on evidence no peer can produce, and
// memory that ran out where OpenSSL or libcurl leaves none is told as what
// failed for want of it. Counted by text, and shown as the loop ends.
class PeerErrors {
 public:
  PeerErrors() = default;
  PeerErrors(const PeerErrors&) = delete;
  PeerErrors& operator=(const PeerErrors&) = delete;
  ~PeerErrors() {
    for (const auto& [text, count] : met_) std::cout << "memory ran out, told as \"" << text << "\": " << count << "\n";
  }

  void met(const std::string& text) { ++met_[text]; }

 private:
  std::map<std::string, std::size_t> met_;
};

// Runs `run(n, ran_out)` for N = 0, 1, 2, ... (those of `share`) until a run
// needs no more than N allocations: `run` sets the budget where its path
// starts and sets `ran_out` to whether it ran out. A path that takes no
// allocation at all fails, in every share: a budget that never bites proves
// nothing. The loop stops at the first failure: the next run would wait out
// the same guards. Returns the last N.
template <class Run>
std::size_t until_through(Run run, Share share = {}) {
  for (std::size_t n = share.index; n <= kMaxSteps; n += share.of) {
    SCOPED_TRACE("memory runs out after " + std::to_string(n) + " allocations");
    bool ran_out = false;
    run(n, ran_out);
    if (::testing::Test::HasFailure()) return n;
    if (ran_out) continue;
    if (n == share.index) {
      // No run of this share ran out: a path that takes no more than N
      // allocations, or none at all. Only a run with none allowed tells.
      bool bit = false;
      if (n > 0) {
        SCOPED_TRACE("memory runs out at once");
        run(0, bit);
      }
      EXPECT_TRUE(bit) << "the path took no allocation: the budget never bit";
    }
    return n;
  }
  ADD_FAILURE() << "the path never came through";
  return kMaxSteps;
}

// Runs `path(prepare())` under every budget in turn, N = 0, 1, 2, ...:
// `prepare` runs with memory to spare. `check(outcome, ran_out)` judges what
// a run that did not throw ended with, once the budget is lifted. A path
// that takes no allocation at all fails: a budget that never bites proves
// nothing. Returns how many allocations the whole path took.
template <class Prepare, class Path, class Check>
std::size_t at_every_step(Prepare prepare, Path path, Check check) {
  return until_through([&](std::size_t n, bool& ran_out) {
    auto input = prepare();
    std::optional<decltype(path(std::move(input)))> ended;
    {
      AllocationBudget budget(n);
      try {
        ended.emplace(path(std::move(input)));
      } catch (const std::bad_alloc&) {
      }
      ran_out = budget.ran_out();
    }
    if (ended) {
      check(*ended, ran_out);
    } else {
      EXPECT_TRUE(ran_out) << "std::bad_alloc with memory to spare";
    }
  });
}

}  // namespace loop
