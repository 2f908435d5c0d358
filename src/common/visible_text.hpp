// Text from outside made safe to show in a dialog: without the characters
// that draw nothing yet change what the reader sees (bidirectional
// controls that reorder the text around them, zero-width joiners and
// spaces, tag characters, line and paragraph separators).
#pragma once

#include <string>
#include <string_view>

namespace vrn {

// `utf8` without Unicode format characters (category Cf), C1 control
// characters and the line and paragraph separators. A byte that is not part
// of valid UTF-8 becomes U+FFFD, so what is shown is what was judged.
std::string strip_invisible(std::string_view utf8);

}  // namespace vrn
