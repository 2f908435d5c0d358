// How well a captured signal matches what was played: the best normalized
// correlation of the reference against the capture, searched around the
// point where both start to sound.
#pragma once

#include <span>

namespace vrn::test {

double best_correlation(std::span<const float> captured, std::span<const float> reference);

}  // namespace vrn::test
