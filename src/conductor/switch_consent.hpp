// The question asked before a pairing link replaces a live meeting. Any web
// page can open a pairing link, so only the user may move a running meeting
// elsewhere.
#pragma once

#include <string_view>

#include "platform/shell/shell.hpp"
#include "protocol/pair_link.hpp"

namespace vrn::conductor {

struct App;

inline constexpr std::string_view kSwitchButton = "Switch meeting";
inline constexpr std::string_view kKeepButton = "Keep current meeting";

// The dialog naming the new meeting and its host and the current meeting.
// Escape, closing it and Return all keep the current meeting.
platform::shell::AlertContent switch_question(std::string_view current_session,
                                              const protocol::PairParams& next);

// Main thread; blocks until answered. True only when the user chose to
// switch; any other outcome keeps the current meeting.
bool ask_to_switch(App& app, std::string_view current_session, const protocol::PairParams& next);

}  // namespace vrn::conductor
