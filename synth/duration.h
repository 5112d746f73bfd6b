// Spans of time, as schedules, timeouts and periods are given.
//
//   synth::Duration::Minutes(2).seconds;  // 120
#pragma once

namespace synth {

/// A span of time, in seconds.
struct Duration {
  double seconds = 0;
  static Duration Minutes(double n) { return Duration{n * 60}; }
};

}  // namespace synth
