// The site's pace: how long a job pauses before each request.
#include <algorithm>

#include "cli/cli_internal.h"

namespace qm::cli {

namespace {

// The extra wait grows by a quarter after each refusal and shrinks by a tenth after any other
// answer.
constexpr double kGrowth = 1.25;
constexpr double kShrink = 0.90;

}  // namespace

// The extra is clamped to zero through kMostExtra and kept as a double so repeated shrinking does
// not stall on integer rounding.
Pace::Pace(std::chrono::milliseconds delay, std::chrono::milliseconds extra)
    : delay_(delay),
      extra_ms_(static_cast<double>(std::clamp(extra, std::chrono::milliseconds::zero(), kMostExtra).count())) {}

std::chrono::milliseconds Pace::extra() const noexcept {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(extra_ms_));
}

std::chrono::milliseconds Pace::pause() const noexcept { return delay_ + extra(); }

// Only 429 and 503 count as refusals, and kLeastExtra floors a grown extra so zero can grow. From
// 100 ms a 429 gives 125 and a following 200 gives 112.5; below 1 ms it drops to 0. Incomplete,
// unconnected and timed-out attempts leave it unchanged.
void Pace::attempt_ended(const RequestOutcome& outcome) noexcept {
  const bool refused = outcome.kind == RequestOutcome::Kind::kAnswered &&
                       (outcome.status == 429 || outcome.status == 503);
  if (refused) {
    extra_ms_ = std::clamp(extra_ms_ * kGrowth, static_cast<double>(kLeastExtra.count()),
                           static_cast<double>(kMostExtra.count()));
  } else if (outcome.kind == RequestOutcome::Kind::kAnswered) {
    extra_ms_ *= kShrink;
    if (extra_ms_ < 1) extra_ms_ = 0;
  }
}

}  // namespace qm::cli
