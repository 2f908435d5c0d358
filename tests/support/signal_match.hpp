// How well a captured signal matches what was played: the best normalized
// correlation of the reference against the capture, searched around the
// point where both start to sound.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace vrn::test {

double best_correlation(std::span<const float> captured, std::span<const float> reference);

// Correlation of 16 kHz frames with a 48 kHz source. The server may start
// the capture anywhere between two 16 kHz samples (a PipeWire graph also
// moves a stream by fractions of a sample), so the source is compared at
// twelve phases of a 16 kHz sample.
double correlation_with_48k_source(const std::vector<float>& captured,
                                   const std::vector<float>& source_48k);

// How a 16 kHz capture holds a 48 kHz source played into the server.
struct Placement {
  // Empty when the capture holds the whole source in order, with no stretch
  // lost, repeated or changed; otherwise what broke that, and where.
  std::string fault;
  // Runs of silence in the middle of the source that shifted it or took the
  // place of a piece of it: the server's own (a PipeWire graph plays a quantum
  // of silence now and then on a loaded machine). The helper's own fills are
  // counted by the gap rule, not here.
  std::size_t silences = 0;
};

// Follows the source through the capture window by window: every window
// with sound must be an exact copy of the source, and from one window to the
// next the source may only move later by at most the silence between them.
Placement placement_in_48k_source(const std::vector<float>& captured,
                                  const std::vector<float>& source_48k);

}  // namespace vrn::test

namespace vrn::test {

// How a 16 kHz capture follows a 48 kHz source that went through other
// rates on its way (a 44.1 kHz sink, a 16 kHz headset), window by window,
// and how much of the source it skipped.
struct Continuity {
  std::size_t matched_windows = 0;
  double first_ms = -1;           // where in the capture the source first sounds
  double lost_ms = 0;             // stretches of the source that never arrived
  double repeated_ms = 0;         // capture that went back in the source
  double inserted_ms = 0;         // silence put between two pieces of the source
  double last_source_ms = -1;     // how far into the source the capture got
  double worst_break_at_ms = -1;  // where in the capture the biggest break lies
};

Continuity follow_48k_source(std::span<const float> captured, const std::vector<float>& source_48k);

// The share of `captured`'s energy at `frequencies` (Hz, 16 kHz samples).
double energy_share_at(std::span<const float> captured, std::span<const double> frequencies);

}  // namespace vrn::test
