/*
 * Builds a session's echo path around a fresh canceller, passing on its creation error.
 */
#include "aec/echo_path.hpp"

namespace vrn::aec {

Result<EchoPathHandle> new_echo_path() {
  auto canceller = new_processor();
  if (!canceller)
    return fail(canceller.error());
  return std::make_shared<EchoPath>(std::move(canceller).value());
}

}  // namespace vrn::aec
