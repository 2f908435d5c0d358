#include "conductor/switch_consent.hpp"

#include <string>

#include "common/diag.hpp"
#include "common/visible_text.hpp"
#include "conductor/app.hpp"
#include "conductor/status_display.hpp"

namespace vrn::conductor {
namespace {

constexpr std::size_t kShownIdBytes = 64;

// A session id as the dialog shows it: invisible characters removed, so a
// crafted id cannot read as another meeting's (right-to-left overrides
// reorder the text after them), control characters escaped, so a link
// cannot lay out the dialog's text, and cut short so it cannot push the
// buttons off the screen.
std::string shown_id(std::string_view id) {
  std::string shown = diag::escape(strip_invisible(id));
  if (shown.size() <= kShownIdBytes)
    return shown;
  std::size_t cut = kShownIdBytes;
  while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80)
    --cut;  // not inside a UTF-8 sequence
  return shown.substr(0, cut) + "\u2026";
}

}  // namespace

platform::shell::AlertContent switch_question(std::string_view current_session,
                                              const protocol::PairParams& next) {
  std::string text =
      "A pairing link asks " + std::string(kProductTitle) + " to switch to another meeting.\n\n";
  text += "New meeting: " + shown_id(next.session) + " on " + next.host + "\n";
  text += "Current meeting: " + shown_id(current_session) + "\n\n";
  text += "Switching stops the captions of the current meeting.";
  return {std::string(kProductTitle), std::move(text), std::string(kSwitchButton),
          std::string(kKeepButton), /*return_presses_other=*/true};
}

bool ask_to_switch(App& app, std::string_view current_session, const protocol::PairParams& next) {
  const auto question = switch_question(current_session, next);
  const auto answer = app.shell.alert(question);
  return answer && *answer == question.default_button;
}

}  // namespace vrn::conductor
