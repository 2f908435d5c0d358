// Application start-up on the main thread, and what a second start of the
// program does in the running instance.
#pragma once

#include "common/result.hpp"
#include "platform/shell/single_instance.hpp"

namespace vrn::conductor {

struct App;

// The setup hook, run once when the event loop starts: tray, idle clock,
// tick loop, open-URL handler, then the launch links. An error is fatal.
Result<void> setup(App& app);

// Of a second start's arguments, the first that is at least 6 bytes long
// and begins with "vrn://" is taken; if it parses as a URL it is posted to
// the main thread as a one-link list for pair_from_urls. No later argument
// is tried; the working directory is ignored. A start without any such
// argument is the user opening the helper again: on_reopen is posted.
void forward_second_start(App& app, const platform::shell::SecondStart& start);

}  // namespace vrn::conductor
