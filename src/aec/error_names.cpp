/*
 * Maps a status code to a string literal, so the returned view stays valid for the whole run.
 * Zero, positive codes, -1 and anything below -12 give "Unspecified", so success must be tested
 * beforehand.
 */
#include "aec/error_names.hpp"

namespace vrn::aec {

std::string_view error_name(int status) {
  switch (status) {
    case -2:
      return "InitializationFailed";
    case -3:
      return "UnsupportedComponent";
    case -4:
      return "UnsupportedFunction";
    case -5:
      return "NullPointer";
    case -6:
      return "BadParameter";
    case -7:
      return "BadSampleRate";
    case -8:
      return "BadDataLength";
    case -9:
      return "BadNumberChannels";
    case -10:
      return "File";
    case -11:
      return "StreamParameterNotSet";
    case -12:
      return "NotEnabled";
    default:
      return "Unspecified";
  }
}

}  // namespace vrn::aec
