#include "common/ratewindow.h"

void rate_window::add(int64_t at_ms, int64_t total) {
  if (!samples.empty() && (total < samples.back().total || at_ms < samples.back().at)) {
    samples.clear();
  }
  samples.push_back({at_ms, total});
  // Keep one sample at or beyond the span, so the window always covers it.
  while (samples.size() > 2 && at_ms - samples[1].at >= span) samples.pop_front();
}

int64_t rate_window::rate() const {
  if (samples.size() < 2) return 0;
  const sample& first = samples.front();
  const sample& last = samples.back();
  int64_t ms = last.at - first.at;
  if (ms < 1000) return 0;
  return (last.total - first.total) * 1000 / ms;
}
