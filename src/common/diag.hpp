// Diagnostic lines on standard error: one line per event, no prefix, level or
// time stamp. Control characters are escaped so that no value taken from
// outside (a link, a host, a library's error text) can split or forge a line.
#pragma once

#include <string>
#include <string_view>

namespace vrn::diag {

// `text` with every C0 control character and DEL written as an escape
// (\n, \r, \t or \xNN). Other bytes, UTF-8 included, stay as they are.
std::string escape(std::string_view text);

// Writes `text`, escaped, followed by one newline, in a single write.
// Allocation-free, so the rare error line of an audio callback may use it.
void line(std::string_view text);

// The same, always to standard error, past any sink: for signal handlers,
// where only async-signal-safe calls may run and a sink's code is not.
void line_to_stderr(std::string_view text);

// Where lines go instead of standard error while set; for tests. The sink
// receives the escaped line without its newline. Pass nullptr to restore.
using Sink = void (*)(std::string_view escaped_line, void* context);
void set_sink(Sink sink, void* context);

}  // namespace vrn::diag
