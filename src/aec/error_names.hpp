// Names of the audio-processing library's status codes, as the helper reports
// them ("AEC processor: BadSampleRate").
#pragma once

#include <string_view>

namespace vrn::aec {

std::string_view error_name(int status);

}  // namespace vrn::aec
