#include "aec/error_names.hpp"

#include <modules/audio_processing/include/audio_processing.h>

namespace vrn::aec {

std::string_view error_name(int status) {
  using Apm = webrtc::AudioProcessing;
  switch (status) {
    case Apm::kCreationFailedError:
      return "InitializationFailed";
    case Apm::kUnsupportedComponentError:
      return "UnsupportedComponent";
    case Apm::kUnsupportedFunctionError:
      return "UnsupportedFunction";
    case Apm::kNullPointerError:
      return "NullPointer";
    case Apm::kBadParameterError:
      return "BadParameter";
    case Apm::kBadSampleRateError:
      return "BadSampleRate";
    case Apm::kBadDataLengthError:
      return "BadDataLength";
    case Apm::kBadNumberChannelsError:
      return "BadNumberChannels";
    case Apm::kFileError:
      return "File";
    case Apm::kStreamParameterNotSetError:
      return "StreamParameterNotSet";
    case Apm::kNotEnabledError:
      return "NotEnabled";
    default:  // kUnspecifiedError, the warnings, and codes this version lacks
      return "Unspecified";
  }
}

}  // namespace vrn::aec
