// A transfer rate smoothed over a window of a few seconds. The agent's own
// meters count one second at a time while its download budget opens a
// window every two seconds, so a reader sampling them sees the rate swing
// between zero and twice its mean; the growth of a byte total over several
// seconds does not swing. Samples are (milliseconds, total bytes) pairs in
// time order; a total that shrinks (a restarted task) starts over.
#pragma once

#include <cstdint>
#include <deque>

class rate_window {
 public:
  static const int64_t default_span_ms = 5000;

  explicit rate_window(int64_t span_ms = default_span_ms) : span(span_ms) {}

  void add(int64_t at_ms, int64_t total);
  // Bytes per second over the samples kept; 0 until they span at least a
  // second, so that one early sample cannot show a wild figure.
  int64_t rate() const;
  void clear() { samples.clear(); }

 private:
  struct sample {
    int64_t at;
    int64_t total;
  };
  int64_t span;
  std::deque<sample> samples;
};
