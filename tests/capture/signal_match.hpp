// How well a captured signal matches what was played: the best normalized
// correlation of the reference against the capture, searched around the
// point where both start to sound.
#pragma once

#include <span>
#include <vector>

namespace vrn::test {

double best_correlation(std::span<const float> captured, std::span<const float> reference);

// Correlation of 16 kHz frames with a 48 kHz source. The server may start
// the capture anywhere between two 16 kHz samples (a PipeWire graph also
// moves a stream by fractions of a sample), so the source is compared at
// twelve phases of a 16 kHz sample.
double correlation_with_48k_source(const std::vector<float>& captured,
                                   const std::vector<float>& source_48k);

}  // namespace vrn::test
