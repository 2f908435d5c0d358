// Reads what a demo run left in its folder and reports what the service
// received: seconds per channel against connected time, connections, the
// statistics messages, the echo reduction measured on the received `You`
// channel and how much near-end voice survived. Writes the data and a gnuplot
// script for the demo's plot. With --check, exits 1 when a figure is off.
//
// With --captions it also shows the receiver's captions per channel and
// counts, from the recogniser's transcripts, the far end's word pairs that
// reached `You` and the near end's content words that `You` kept, each
// against the raw microphone; --you-wav transcribes another recording in
// place of the received `You` (the raw microphone or silence, to see the
// checks fail).
//
//   demo-report --dir DIR [--convergence SECONDS]
//               [--check --min-erle DB --tolerance FRACTION]
//               [--captions [--you-wav FILE] [--max-far-pairs N
//                --min-raw-far-pairs N --min-near-words N
//                --near-words-margin N]]
//
// DIR holds the receiver's You.wav, Them.wav, aec_stats.csv and summary.txt
// (and captions.txt), and the demo's far.wav, near.wav (the played tracks)
// and raw_mic.wav.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/caption_check.hpp"
#include "common/diag.hpp"
#include "common/meeting_analysis.hpp"
#include "common/transcript_words.hpp"
#include "common/wav.hpp"
#include "speech/recogniser.hpp"

namespace {

using vrn::Result;
using vrn::tools::CaptionFigures;
using vrn::tools::MeetingFigures;

// More than a couple of 16 kHz samples of movement means the rig's delay
// changed; a steady rig measures within one sample.
constexpr double kMaxEchoPathMoveMs = 2.0;

// The defaults apply to flags that are not given. min_erle_db, tolerance and caption_limits come
// into play only with --check, while convergence_s also shapes the plain report.
struct Options {
  std::string dir;
  double convergence_s = 3.0;
  bool check = false;
  double min_erle_db = 0;
  double tolerance = 0.1;
  bool captions = false;
  std::string you_wav;  // empty: the receiver's captions of `You`
  vrn::tools::CaptionLimits caption_limits;
};

// Goes through the arguments once. --check and --captions stand alone, and any other flag takes
// the next argument as its value, even one that starts with dashes. A flag given twice keeps its
// last value.
Result<Options> parse_options(int argc, char** argv) {
  Options options;
  // The whole text has to be a number: "3.5" is taken, while "3.5s" and an empty value are
  // refused.
  auto number = [](std::string_view text, double& out) {
    auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), out);
    return status == std::errc() && end == text.data() + text.size();
  };
  // emplace makes the limit present before its text is parsed. After a bad value it would hold 0,
  // but the caller then gives up with an error and drops the options.
  auto limit = [&number](std::string_view text, std::optional<double>& out) {
    return number(text, out.emplace());
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--check" || flag == "--captions") {
      (flag == "--check" ? options.check : options.captions) = true;
      continue;
    }
    if (i + 1 >= argc)
      return vrn::fail("missing value after " + std::string(flag));
    const std::string_view value = argv[++i];
    // These tables tie each flag to the field it fills, so a new numeric option needs one entry
    // here or in limit_options. The second table points at optionals, which keeps a limit that was
    // never given apart from a limit of 0.
    const std::pair<std::string_view, double*> numbers[] = {
        {"--convergence", &options.convergence_s},
        {"--min-erle", &options.min_erle_db},
        {"--tolerance", &options.tolerance},
    };
    auto& limits = options.caption_limits;
    const std::pair<std::string_view, std::optional<double>*> limit_options[] = {
        {"--max-far-pairs", &limits.max_far_pairs},
        {"--min-raw-far-pairs", &limits.min_raw_far_pairs},
        {"--min-near-words", &limits.min_near_words},
        {"--near-words-margin", &limits.near_words_margin},
    };
    auto named = [&flag](const auto& entry) { return entry.first == flag; };
    bool ok = true;
    if (flag == "--dir") {
      options.dir = value;
    } else if (flag == "--you-wav") {
      options.you_wav = value;
    } else if (auto found = std::find_if(std::begin(numbers), std::end(numbers), named);
               found != std::end(numbers)) {
      ok = number(value, *found->second);
    } else if (auto found_limit =
                   std::find_if(std::begin(limit_options), std::end(limit_options), named);
               found_limit != std::end(limit_options)) {
      ok = limit(value, *found_limit->second);
    } else {
      return vrn::fail("unknown option " + std::string(flag));
    }
    if (!ok)
      return vrn::fail("bad value for " + std::string(flag) + ": " + std::string(value));
  }
  // Checked after the loop, since --dir may stand anywhere among the arguments.
  if (options.dir.empty()) {
    return vrn::fail(
        "usage: demo-report --dir DIR [--convergence S] [--check --min-erle DB "
        "--tolerance FRACTION] [--captions [--you-wav FILE] [--max-far-pairs N "
        "--min-raw-far-pairs N --min-near-words N --near-words-margin N]]");
  }
  return options;
}

// Splits each line at its first ": ", so a value may itself contain that sequence. Lines without
// it are skipped, and a repeated key keeps its last value. A file that cannot be opened gives an
// empty map, which main reports as a missing summary.
std::map<std::string, std::string> read_summary(const std::string& path) {
  std::map<std::string, std::string> summary;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos)
      summary[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return summary;
}

// Returns 0 for a missing key and for text that does not start with a number. An absent
// seconds_you thus reads as nothing received.
double number_of(const std::map<std::string, std::string>& summary, const std::string& key) {
  auto found = summary.find(key);
  return found == summary.end() ? 0 : std::strtod(found->second.c_str(), nullptr);
}

// A file that cannot be opened gives no lines, the same as an empty one.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The recordings are 16-bit; the WAV reader hands them over as floats.
Result<std::vector<std::int16_t>> read_mono_16k(const std::string& path) {
  // Another sample rate or a second channel is an error here. Nothing is resampled or mixed down.
  return vrn::tools::read_mono_i16(path, vrn::tools::kAnalysisRateHz);
}

// One decimal place, as in "23.5 dB". A figure that could not be measured prints as "n/a", so it
// cannot be mistaken for 0 dB.
std::string db(const std::optional<double>& value) {
  if (!value)
    return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f dB", *value);
  return text;
}

// Writes levels.dat with one line per row and plot.gp, which draws levels above and ERLE below.
// The script names its files without a folder, so gnuplot has to run inside dir.
void write_plot_files(const std::string& dir, const MeetingFigures& figures) {
  std::ofstream data(dir + "/levels.dat");
  // The script picks columns by number, so this order and the "using" clauses below must change
  // together.
  data << "# seconds them_dbfs raw_mic_dbfs you_dbfs erle_db\n";
  for (const auto& row : figures.rows) {
    data << row.seconds << ' ' << row.them_dbfs << ' ' << row.raw_mic_dbfs << ' ' << row.you_dbfs
         << ' ';
    // A row without ERLE still gets a fifth column. gnuplot draws no point for NaN, and the other
    // four columns stay in place.
    if (row.erle_db) {
      data << *row.erle_db << '\n';
    } else {
      data << "NaN\n";
    }
  }
  std::ofstream plot(dir + "/plot.gp");
  plot << "set terminal pngcairo size 1200,800 noenhanced\n"
          "set output 'demo.png'\n"
          "set multiplot layout 2,1 title 'Meeting demo: what the service received'\n"
          "set grid\nset xlabel 'seconds (meeting tracks)'\n"
          "set ylabel 'level (dBFS, 50 ms)'\nset yrange [-100:0]\n"
          "set key below\n"
          "plot 'levels.dat' using 1:2 with lines lw 1.5 title 'Them (far end)', \\\n"
          "     'levels.dat' using 1:3 with lines lw 1 dt 2 title 'microphone before AEC', \\\n"
          "     'levels.dat' using 1:4 with lines lw 1.5 title 'You (sent)'\n"
          "set ylabel 'ERLE (dB)'\nset yrange [0:*]\n"
          "set key below\n";
  // The overall ERLE is written as a constant, which gnuplot draws as a horizontal line across the
  // window points. Without that figure only the points are plotted.
  if (figures.erle_db) {
    plot
        << "plot 'levels.dat' using 1:5 with points pt 7 ps 0.5 title 'ERLE per echo-only window', "
        << *figures.erle_db << " with lines lw 2 title 'ERLE over echo-only stretches (after "
        << "convergence)'\n";
  } else {
    plot << "plot 'levels.dat' using 1:5 with points pt 7 ps 0.5 title 'ERLE per echo-only "
            "window'\n";
  }
  plot << "unset multiplot\n";
}

// The echo path itself, from the speakers' monitor to the raw microphone, as
// recorded beside the helper: its delay should not move during the meeting,
// or the canceller has to find it again. Returns how far it moved, in ms.
std::optional<double> report_echo_path_stability(const std::string& dir,
                                                 const std::vector<std::int16_t>& raw_mic) {
  // Without a readable recording of the speakers the path is left unmeasured and nothing is
  // printed. Under --check main counts that as a failure.
  auto speakers = read_mono_16k(dir + "/raw_speakers.wav");
  if (!speakers)
    return std::nullopt;
  constexpr std::size_t kWindow = 3 * vrn::tools::kAnalysisRateHz;
  constexpr double kEchoOnlyCorrelation = 0.9;
  std::string lags;
  std::optional<std::int64_t> first, low, high;
  // The windows follow one another without overlap, and a tail shorter than a window is left out:
  // 10 s of recording gives windows at 0, 3 and 6 s.
  for (std::size_t from = 0; from + kWindow <= speakers->size(); from += kWindow) {
    const vrn::tools::Samples window(speakers->data() + from, kWindow);
    auto found =
        vrn::tools::find_offset(window, raw_mic, static_cast<std::int64_t>(raw_mic.size()));
    // Windows with near-end speech can match anywhere; the echo-only ones
    // match the echo as a near copy.
    if (!found || found->correlation < kEchoOnlyCorrelation)
      continue;
    // The distance from where the window was played to where the microphone has it. A window from
    // sample 48000 found at 48320 has a lag of 320 samples, or 20 ms. It includes any difference
    // in when the two recordings began, which is why only changes in lag are reported.
    const std::int64_t lag = found->offset - static_cast<std::int64_t>(from);
    // The first accepted window sets the reference for the printed list as well as both ends of
    // the range, so a single usable window gives a movement of 0.
    if (!first)
      first = low = high = lag;
    low = std::min(*low, lag);
    high = std::max(*high, lag);
    char entry[48];
    std::snprintf(entry, sizeof entry, " %.0f s: %+.1f ms;",
                  static_cast<double>(from) / vrn::tools::kAnalysisRateHz,
                  static_cast<double>(lag - *first) / 16.0);
    lags += entry;
  }
  // No window matched well enough, which is different from a path that did not move.
  if (!first)
    return std::nullopt;
  // The full spread, not last against first, so a path that shifts and comes back still counts.
  // Lags of 320, 352 and 304 samples spread over 48, which is 3.0 ms at 16 samples per millisecond
  // and above kMaxEchoPathMoveMs.
  const double moved_ms = static_cast<double>(*high - *low) / 16.0;
  std::printf(
      "echo path delay moved by %.1f ms during the meeting (per 3 s window against the "
      "first:%s)\n",
      moved_ms, lags.c_str());
  return moved_ms;
}

// Caption lines as the receiver writes them: "[mm:ss] Channel: words".
std::vector<std::string> caption_lines(const std::string& dir, std::string_view channel) {
  std::vector<std::string> lines;
  const std::string marker = "] " + std::string(channel) + ": ";
  for (const std::string& line : read_lines(dir + "/captions.txt")) {
    // The marker includes the bracket that closes the time, so a channel name merely spoken in a
    // caption does not select the line.
    if (line.starts_with('[') && line.find(marker) != std::string::npos)
      lines.push_back(line);
  }
  return lines;
}

// Cuts at the first ": ". The colon inside the time has no space after it, so "[00:12] You: hello
// there" gives "hello there". Lines must contain that separator, as those from caption_lines do.
std::vector<std::string> words_after_channel(const std::vector<std::string>& lines) {
  std::vector<std::string> words;
  for (const std::string& line : lines)
    words.push_back(line.substr(line.find(": ") + 2));
  return words;
}

// Each recording gets a recogniser of its own, as each channel does in the
// receiver: what it adapted to in one recording must not colour the next.
Result<std::vector<std::string>> transcript_of(const std::string& path) {
  auto recogniser = vrn::tools::speech::make_recogniser();
  if (!recogniser)
    return vrn::fail(recogniser.error());
  auto captions = vrn::tools::speech::transcribe_wav(**recogniser, path);
  if (!captions)
    return vrn::fail(captions.error());
  // Only the text of each caption is kept, one line per caption in the order the recogniser gave
  // them.
  std::vector<std::string> lines;
  for (const auto& caption : *captions)
    lines.push_back(caption.text);
  return lines;
}

// The captions section and the word figures.
Result<CaptionFigures> report_captions(const Options& options) {
  constexpr std::size_t kLinesShown = 6;
  std::printf("== captions (the receiver's recogniser, as the service would caption)\n");
  vrn::tools::Transcripts transcripts;
  // Both channels are shown, but only the words of You are kept for measuring. What the far end
  // said is taken from a transcript of far.wav instead.
  for (const std::string_view channel : {"You", "Them"}) {
    const auto lines = caption_lines(options.dir, channel);
    for (std::size_t i = 0; i < std::min(lines.size(), kLinesShown); ++i)
      std::printf("  %s\n", lines[i].c_str());
    if (lines.size() > kLinesShown)
      std::printf("  ... %zu more %s line(s)\n", lines.size() - kLinesShown,
                  std::string(channel).c_str());
    if (lines.empty())
      std::printf("  (no %s captions)\n", std::string(channel).c_str());
    if (channel == "You")
      transcripts.you = words_after_channel(lines);
  }
  // Each name is both the stem of the file to transcribe and the label of the transcript it fills
  // through the pointer. One failed transcription ends the report without figures, since every
  // count is compared against the others.
  for (auto [name, lines] :
       {std::pair{"far", &transcripts.far}, std::pair{"near", &transcripts.near},
        std::pair{"raw_mic", &transcripts.raw_mic}}) {
    auto transcript = transcript_of(options.dir + "/" + name + ".wav");
    if (!transcript)
      return vrn::fail(transcript.error());
    *lines = std::move(*transcript);
  }
  // Replaces the words gathered from captions.txt above. The caption lines already printed are
  // still the receiver's own, hence the note.
  if (!options.you_wav.empty()) {
    auto transcript = transcript_of(options.you_wav);
    if (!transcript)
      return vrn::fail(transcript.error());
    transcripts.you = std::move(*transcript);
    std::printf("(You transcribed from %s instead of the receiver's captions)\n",
                options.you_wav.c_str());
  }
  const CaptionFigures figures = vrn::tools::measure_captions(transcripts);
  std::printf("far-end word pairs in You: %zu of %zu (raw microphone: %zu of %zu)\n",
              figures.far_pairs_in_you.found, figures.far_pairs_in_you.of,
              figures.far_pairs_in_raw_mic.found, figures.far_pairs_in_raw_mic.of);
  std::printf("near-end words kept in You: %zu of %zu (raw microphone: %zu of %zu)\n",
              figures.near_words_in_you.found, figures.near_words_in_you.of,
              figures.near_words_in_raw_mic.found, figures.near_words_in_raw_mic.of);
  std::printf(
      "(far end: distinct word pairs of the far-end track's transcript; near end: distinct "
      "words of three letters or more of the near-end track's transcript; each less what "
      "the other track's transcript also has)\n");
  return figures;
}

}  // namespace

// Prints the report in full before judging it. The exit status is 2 for bad arguments, 1 for a
// missing summary, an unreadable recording or a failed check, and 0 otherwise.
int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    vrn::diag::line(options.error());
    return 2;
  }
  const std::string& dir = options->dir;
  const auto summary = read_summary(dir + "/summary.txt");
  if (summary.empty()) {
    vrn::diag::line("no receiver summary in " + dir);
    return 1;
  }
  std::vector<std::vector<std::int16_t>> wavs;
  // The order here fixes the indices used below: 0 far, 1 near, 2 Them, 3 You, 4 raw microphone.
  // All five are needed, and the first that cannot be read ends the run.
  for (const char* name : {"far.wav", "near.wav", "Them.wav", "You.wav", "raw_mic.wav"}) {
    auto wav = read_mono_16k(dir + "/" + name);
    if (!wav) {
      vrn::diag::line(wav.error());
      return 1;
    }
    wavs.push_back(std::move(*wav));
  }

  const double connected_s = number_of(summary, "connected_seconds");
  const double you_s = number_of(summary, "seconds_you");
  const double them_s = number_of(summary, "seconds_them");
  const double connections = number_of(summary, "connections");
  const double stats_messages = number_of(summary, "stats_messages");
  // With no connected time the share is given as 0 instead of dividing by zero.
  auto percent = [connected_s](double seconds) {
    return connected_s > 0 ? 100 * seconds / connected_s : 0.0;
  };
  std::printf("== demo summary\n");
  // The first connection is not a reconnect: three connections count as two reconnects, and none
  // as zero.
  std::printf("connected: %.1f s over %.0f connection(s), %.0f reconnect(s)\n", connected_s,
              connections, connections > 0 ? connections - 1 : 0);
  std::printf("received You: %.1f s (%.1f %% of connected time), Them: %.1f s (%.1f %%)\n", you_s,
              percent(you_s), them_s, percent(them_s));
  std::printf(
      "missing at the service (time without frames, less what arrived late): You %.3f s "
      "with %.0f wait(s) over 1 s, Them %.3f s with %.0f\n",
      number_of(summary, "missing_seconds_you"), number_of(summary, "long_waits_you"),
      number_of(summary, "missing_seconds_them"), number_of(summary, "long_waits_them"));
  // at() needs the key to be in the summary and throws when it is not, unlike number_of. The text
  // is printed as the receiver wrote it.
  std::printf("malformed messages: %s, refused upgrades: %.0f\n",
              summary.at("malformed_messages").c_str(),
              number_of(summary, "refused_401") + number_of(summary, "refused_404") +
                  number_of(summary, "refused_other"));
  std::printf(
      "aec_stats messages: %.0f; last counters: gap fills %s, aec resets %s, route "
      "rebuilds %s\n",
      stats_messages, summary.at("last_gap_fills").c_str(), summary.at("last_resets").c_str(),
      summary.at("last_route_rebuilds").c_str());
  for (const std::string& line : read_lines(dir + "/aec_stats.csv")) {
    std::printf("  %s\n", line.c_str());
  }

  // Filled by position, so the five recordings must stay in the order they were loaded.
  vrn::tools::MeetingInput input{wavs[0], wavs[1], wavs[2],
                                 wavs[3], wavs[4], options->convergence_s};
  auto figures = vrn::tools::analyse_meeting(input);
  std::vector<std::string> failures;
  std::optional<double> echo_path_moved_ms;
  // A failed analysis is noted but does not end the run, so captions can still be reported. The
  // echo path is then not measured either, and --check lists both failures.
  if (!figures) {
    std::printf("analysis: %s\n", figures.error().c_str());
    failures.push_back("analysis failed");
  } else {
    // Offsets are counted in samples: at 16 kHz one lasts 0.0625 ms, so an offset of 1600 prints
    // as 100.0 ms.
    const double ms_per_sample = 1000.0 / vrn::tools::kAnalysisRateHz;
    std::printf(
        "alignment: track start at Them %.1f ms, You %.1f ms, raw microphone %.1f ms "
        "into each recording\n",
        static_cast<double>(figures->them_offset) * ms_per_sample,
        static_cast<double>(figures->you_offset) * ms_per_sample,
        static_cast<double>(figures->raw_mic_offset) * ms_per_sample);
    std::printf("echo path (raw microphone against Them, echo only): %s\n",
                db(figures->echo_path_db).c_str());
    std::printf(
        "ERLE of You in echo-only stretches: %s over %.1f s (after %.1f s of convergence); "
        "%s including convergence\n",
        db(figures->erle_db).c_str(), figures->echo_only_seconds, options->convergence_s,
        db(figures->erle_all_db).c_str());
    std::printf("near-end voice kept in You: %s alone, %s in double talk (%.1f s)\n",
                db(figures->near_kept_db).c_str(), db(figures->double_talk_kept_db).c_str(),
                figures->double_talk_seconds);
    write_plot_files(dir, *figures);
    echo_path_moved_ms = report_echo_path_stability(dir, wavs[4]);
  }

  // Three states are kept apart: empty when captions were not asked for, an error when they could
  // not be measured, and figures otherwise. Only the last two matter to the checks.
  std::optional<Result<CaptionFigures>> caption_figures;
  if (options->captions) {
    caption_figures = report_captions(*options);
    if (!*caption_figures)
      std::printf("captions: %s\n", caption_figures->error().c_str());
  }

  // Without --check the report is informative only: a failure noted so far does not change the
  // exit status.
  if (!options->check)
    return 0;
  if (you_s <= 0 || them_s <= 0)
    failures.push_back("a channel received nothing");
  for (const auto& [name, seconds] : {std::pair{"You", you_s}, std::pair{"Them", them_s}}) {
    // The tolerance is a fraction of connected time and works both ways. With 60 s connected and
    // the default 0.1, a channel passes from 54 to 66 s.
    if (std::fabs(seconds - connected_s) > options->tolerance * connected_s) {
      failures.push_back(std::string(name) +
                         " duration off connected time by more than the tolerance");
    }
  }
  if (number_of(summary, "malformed_messages") > 0)
    failures.push_back("malformed messages");
  if (stats_messages < 1)
    failures.push_back("no aec_stats message");
  if (number_of(summary, "last_gap_fills") > 0)
    failures.push_back("gap fills on a healthy run");
  // A rig whose echo path moved measures the rig, not the canceller.
  if (!echo_path_moved_ms) {
    // A path that could not be measured fails as well, since the ERLE figure would otherwise be
    // accepted without knowing that the rig held still.
    failures.push_back("the rig's echo path could not be measured");
  } else if (*echo_path_moved_ms > kMaxEchoPathMoveMs) {
    char text[96];
    std::snprintf(text, sizeof text, "the rig's echo path moved by %.1f ms: not a canceller figure",
                  *echo_path_moved_ms);
    failures.push_back(text);
  }
  // A missing ERLE fails just like one that is too low. When the analysis itself failed this is
  // skipped, as that failure is already on the list.
  if (figures && !(figures->erle_db && *figures->erle_db >= options->min_erle_db)) {
    failures.push_back("ERLE below " + std::to_string(options->min_erle_db) + " dB");
  }
  // Caption limits are judged only when --captions was given. A captions report that ended in an
  // error counts as one failure, with its reason.
  if (caption_figures) {
    if (*caption_figures) {
      for (std::string& failure :
           vrn::tools::caption_check_failures(**caption_figures, options->caption_limits))
        failures.push_back(std::move(failure));
    } else {
      failures.push_back("captions: " + caption_figures->error());
    }
  }
  // Every failure is listed, not just the first, so one run shows all that was off.
  for (const std::string& failure : failures)
    std::printf("check failed: %s\n", failure.c_str());
  if (failures.empty())
    std::printf("checks passed\n");
  return failures.empty() ? 0 : 1;
}
