// Which answer an upgrade request's target gets: the meeting's audio socket
// is /ws/meeting/<session>?role=audio&token=<token>, nothing else.
#pragma once

#include <string>
#include <string_view>

namespace vrn::tools::receiver {

enum class TargetVerdict { Accept, NotFound, Unauthorized };

// `session` and `token` are the expected values, decoded. The session is
// compared after percent-decoding its path segment, the token after
// form-decoding the query value.
TargetVerdict judge_target(std::string_view target, std::string_view session,
                           std::string_view token);

}  // namespace vrn::tools::receiver
