// The receiver over a real WebSocket: which upgrades it accepts, how it
// records good messages and counts bad ones, and its scheduled closes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/wav.hpp"
#include "common/wire_check.hpp"
#include "receiver_under_test.hpp"

namespace vrn::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A blocking client for one connection: each call returns when its step is done, so nothing ever
// runs `io`. The socket is built from `io`, and members are initialised in declaration order, so
// `io` has to stay above it.
struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> socket{io};

  // The HTTP status the upgrade got: 101 when the socket is open.
  unsigned open(unsigned port, const std::string& target) {
    tcp::resolver resolver(io);
    asio::connect(socket.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    websocket::response_type response;
    // A refused upgrade sets `error`, where the overload without it would throw. The code itself
    // is dropped, because the status in `response` tells the outcome; a failed TCP connect still
    // throws from the line above.
    beast::error_code error;
    socket.handshake(response, "127.0.0.1:" + std::to_string(port), target, error);
    return response.result_int();
  }

  void send(const std::string& text) {
    socket.text(true);
    socket.write(asio::buffer(text));
  }
};

// Builds one audio message: the samples as 16-bit little-endian bytes, in base64, inside a JSON
// object. `channel` goes in unescaped and unchecked, which lets a test send a wrong name on
// purpose.
std::string audio_message(std::string_view channel, const std::vector<std::int16_t>& samples) {
  std::vector<unsigned char> bytes;
  for (std::int16_t sample : samples) {
    bytes.push_back(static_cast<unsigned char>(sample));
    // The low byte goes first. Going through the unsigned type makes the shift work on the bit
    // pattern: -2 is 0xFFFE, sent as FE FF.
    bytes.push_back(static_cast<unsigned char>(static_cast<std::uint16_t>(sample) >> 8));
  }
  // Base64 takes 4 characters for every 3 bytes begun: 100 samples are 200 bytes, so 4 * 67 = 268
  // characters. EVP_EncodeBlock also writes a closing zero, which lands on the string's own
  // terminator.
  std::string data(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(data.data()), bytes.data(),
                  static_cast<int>(bytes.size()));
  return "{\"type\":\"audio_ch\",\"channel\":\"" + std::string(channel) + "\",\"data\":\"" + data +
         "\"}";
}

// One full frame of a sawtooth that climbs by 7 from start - 3500 to start + 3493 and begins again
// every 1000 samples. Different starts give different frames, so a recording shows which one it
// holds. `start` has to stay within -29268 and 29274, or samples wrap round.
std::vector<std::int16_t> ramp(std::int16_t start) {
  std::vector<std::int16_t> samples(tools::kFrameSamples);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(start + static_cast<int>(i % 1000) * 7 - 3500);
  }
  return samples;
}

TEST(Receiver, AnswersUpgradesByPathAndToken) {
  const auto receiver = start_receiver("demo 1", "t/k n");
  ASSERT_NE(receiver, nullptr);
  // A plus sign and %20 both stand for the space in the token. A query with the right token still
  // gets 401 when its parameters are swapped or the token is given twice, while a wrong session or
  // path gets 404 although the token is right.
  const struct {
    const char* target;
    unsigned status;
  } cases[] = {
      {"/ws/meeting/demo%201?role=audio&token=t%2Fk+n", 101},
      {"/ws/meeting/demo%201?role=audio&token=t%2Fk%20n", 101},
      {"/ws/meeting/demo%201?role=audio&token=t%2Fk+m", 401},
      {"/ws/meeting/demo%201?role=audio&token=", 401},
      {"/ws/meeting/demo%201?role=audio", 401},
      {"/ws/meeting/demo%201?token=t%2Fk+n&role=audio", 401},
      {"/ws/meeting/demo%201?role=audio&token=t%2Fk+n&token=x", 401},
      {"/ws/meeting/demo%201", 401},
      {"/ws/meeting/demo%202?role=audio&token=t%2Fk+n", 404},
      {"/ws/meeting/demo%201/x?role=audio&token=t%2Fk+n", 404},
      {"/ws/other/demo%201?role=audio&token=t%2Fk+n", 404},
  };
  for (const auto& c : cases) {
    // A new client for each case, as a stream serves one connection. It is dropped without a
    // closing handshake, and the totals below add up to the 11 cases.
    Client client;
    EXPECT_EQ(client.open(receiver->port(), c.target), c.status) << c.target;
  }
  auto summary = stop_receiver(*receiver);
  EXPECT_EQ(summary["connections"], "2");
  EXPECT_EQ(summary["refused_401"], "6");
  EXPECT_EQ(summary["refused_404"], "3");
}

// Time that passed without a channel's frames, less what arrived late in a
// burst, is what the service misses; the summary tells it per channel.
TEST(Receiver, SummaryTellsAudioMissingPerChannel) {
  const auto receiver = start_receiver("s", "tok");
  ASSERT_NE(receiver, nullptr);
  {
    Client client;
    ASSERT_EQ(client.open(receiver->port(), "/ws/meeting/s?role=audio&token=tok"), 101u);
    client.send(audio_message("You", ramp(0)));
    // A frame is 0.256 s of audio, so these eight hold 2.048 s, more than the pause that follows.
    for (int i = 0; i < 8; ++i)  // a backlog: 2 s of audio at once
      client.send(audio_message("Them", ramp(0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    client.send(audio_message("You", ramp(0)));
    client.socket.close(websocket::close_code::normal);
  }
  auto summary = stop_receiver(*receiver);
  // The two You frames are 1.5 s apart and the second brings 0.256 s of audio, so at least 1.244 s
  // is missing. The upper bound leaves a second for a slow machine. An absent key reads as an
  // empty string, on which std::stod throws, and that fails the test too.
  const double missing_you = std::stod(summary["missing_seconds_you"]);
  EXPECT_GE(missing_you, 1.5 - 0.256);
  EXPECT_LT(missing_you, 1.5 + 1.0);
  EXPECT_EQ(summary["long_waits_you"], "1");
  EXPECT_EQ(summary["missing_seconds_them"], "0.000");
  EXPECT_EQ(summary["long_waits_them"], "0");
}

TEST(Receiver, RecordsGoodMessagesAndCountsBadOnes) {
  const auto receiver = start_receiver("s", "tok");
  ASSERT_NE(receiver, nullptr);
  const std::string stats =
      "{\"type\":\"aec_stats\",\"erle\":31.250,\"erl\":-2.000,\"delay_ms\":48,\"residual\":0.010,"
      "\"residual_max\":null,\"resets\":0,\"gap_fills\":2,\"route_rebuilds\":1}";
  // Three different ramps, so a frame that is lost, swapped or written to the other channel's file
  // changes the samples compared below.
  const auto you1 = ramp(0), you2 = ramp(100), them1 = ramp(-200);
  {
    Client client;
    ASSERT_EQ(client.open(receiver->port(), "/ws/meeting/s?role=audio&token=tok"), 101u);
    client.send(audio_message("You", you1));
    client.send(audio_message("Them", them1));
    // The first of four messages that must count as malformed; the others are the text that is no
    // JSON, the lower-case channel and the binary message. Good messages are mixed in between to
    // show that a bad one neither ends the connection nor spoils what follows.
    client.send(audio_message("You", std::vector<std::int16_t>(100)));  // short frame
    client.send("not json");
    client.send(stats);
    client.send(audio_message("you", you1));  // wrong case
    // The stream keeps this setting until the next `send` switches it back to text.
    client.socket.binary(true);
    client.socket.write(asio::buffer(std::string("\x01\x02")));
    client.send(audio_message("You", you2));
    // The close frame travels behind the messages, and the call waits for the receiver's own close
    // frame, so everything sent above has been read by then.
    client.socket.close(websocket::close_code::normal);
  }
  // Stopping waits for the process to exit, so the recordings and the CSV file are complete when
  // they are read below. Their folder lasts as long as `receiver` does.
  auto summary = stop_receiver(*receiver);
  EXPECT_EQ(summary["connections"], "1");
  EXPECT_EQ(summary["malformed_messages"], "4");
  EXPECT_EQ(summary["frames_you"], "2");
  EXPECT_EQ(summary["frames_them"], "1");
  EXPECT_EQ(summary["stats_messages"], "1");
  EXPECT_EQ(summary["last_gap_fills"], "2");
  EXPECT_EQ(summary["client_closes_with_code"], "1");

  const struct {
    const char* file;
    std::vector<std::vector<std::int16_t>> frames;
  } recordings[] = {{"You.wav", {you1, you2}}, {"Them.wav", {them1}}};
  for (const auto& recording : recordings) {
    auto wav = tools::read_wav(receiver->out_dir() + "/" + recording.file);
    ASSERT_TRUE(wav.ok()) << wav.error();
    EXPECT_EQ(wav->rate_hz, 16000u);
    EXPECT_EQ(wav->channels, 1u);
    std::vector<float> expected;
    // The frames are expected back to back, with nothing in the file for the rejected ones.
    // Dividing a 16-bit sample by 32768 is exact in a float (-3500 gives -0.1068115234375), so the
    // vectors can be compared for equality.
    for (const auto& frame : recording.frames) {
      for (std::int16_t sample : frame)
        expected.push_back(sample / 32768.0f);
    }
    EXPECT_EQ(wav->samples, expected) << recording.file;
  }

  std::ifstream csv(receiver->out_dir() + "/aec_stats.csv");
  std::string header, row, extra;
  std::getline(csv, header);
  std::getline(csv, row);
  // A third line would mean that something other than the one good statistics message was
  // recorded.
  EXPECT_FALSE(std::getline(csv, extra));
  EXPECT_EQ(header,
            "seconds,connection,erle,erl,delay_ms,residual,residual_max,resets,gap_fills,"
            "route_rebuilds");
  // The seconds vary from run to run, so the comparison starts at the first comma; the 1 after it
  // is the connection's number. Without a row `substr` would throw, as there is no comma to find.
  EXPECT_EQ(row.substr(row.find(',')), ",1,31.250,-2.000,48,0.010,null,0,2,1");
}

TEST(Receiver, ClosesTheFirstConnectionsWithTheChosenCode) {
  const auto receiver = start_receiver(
      "s", "tok", {"--close-after", "0.2", "--close-code", "4001", "--close-times", "1"});
  ASSERT_NE(receiver, nullptr);
  Client first;
  ASSERT_EQ(first.open(receiver->port(), "/ws/meeting/s?role=audio&token=tok"), 101u);
  beast::flat_buffer buffer;
  beast::error_code error;
  // Blocks until the receiver closes the connection. Beast reports that as an error and keeps the
  // code it received in `reason()`.
  first.socket.read(buffer, error);
  EXPECT_EQ(error, websocket::error::closed);
  EXPECT_EQ(first.socket.reason().code, 4001);

  // The second connection is left open: a message sent after the close delay
  // still arrives.
  Client second;
  ASSERT_EQ(second.open(receiver->port(), "/ws/meeting/s?role=audio&token=tok"), 101u);
  // Twice the close delay: had the receiver scheduled a close for this connection too, it would
  // have come before the message is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  second.send(audio_message("Them", ramp(0)));
  // Sends a close frame that carries no code, so it counts as a client close but not as one with a
  // code. The first client's reply to the receiver's close is not counted as either.
  second.socket.close(websocket::close_code::none);
  auto summary = stop_receiver(*receiver);
  EXPECT_EQ(summary["connections"], "2");
  EXPECT_EQ(summary["server_closes"], "1");
  EXPECT_EQ(summary["frames_them"], "1");
  EXPECT_EQ(summary["client_closes"], "1");
  EXPECT_EQ(summary["client_closes_with_code"], "0");
}

// Spoken words made by espeak-ng, as 16 kHz mono samples.
std::vector<std::int16_t> speech(const std::string& text, const std::string& dir) {
  const std::string raw = dir + "/speech-22k.wav", wav = dir + "/speech.wav";
  // Both strings stand in single quotes in a shell command, so neither may contain an apostrophe.
  // The conversion runs only if the speech was made, and a failure of either program, or of
  // reading the result, comes back as an empty vector.
  const std::string command = "espeak-ng -v en-us+f2 -s 150 -w '" + raw + "' '" + text +
                              "' && sox -V1 '" + raw + "' -r 16000 -c 1 -b 16 '" + wav + "'";
  if (std::system(command.c_str()) != 0)
    return {};
  auto samples = tools::read_mono_i16(wav, 16000);
  return samples ? *samples : std::vector<std::int16_t>{};
}

// Cuts the samples into full frames, since the receiver counts a short one as malformed. No
// samples send nothing, and an exact multiple of the frame size adds no extra frame.
void send_in_frames(Client& client, std::string_view channel,
                    const std::vector<std::int16_t>& samples) {
  for (std::size_t at = 0; at < samples.size(); at += tools::kFrameSamples) {
    std::vector<std::int16_t> frame(tools::kFrameSamples);  // the last one padded with silence
    // The end is capped at the samples there are: with 4096 to a frame, 10000 samples make a third
    // frame of 1808 samples and 2288 zeros.
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(at),
              samples.begin() +
                  static_cast<std::ptrdiff_t>(std::min(samples.size(), at + tools::kFrameSamples)),
              frame.begin());
    client.send(audio_message(channel, frame));
  }
}

// With --captions, a channel's speech becomes a caption line that names the
// channel and where in its audio the speech began; silence makes none, and
// the summary tells how fast the recogniser ran. Without the option there
// are no captions at all.
TEST(Receiver, CaptionsEachChannelOnlyWhenAsked) {
  for (const bool captions : {true, false}) {
    SCOPED_TRACE(captions ? "--captions" : "plain");
    const auto receiver = start_receiver(
        "s", "tok", captions ? std::vector<std::string>{"--captions"} : std::vector<std::string>{});
    ASSERT_NE(receiver, nullptr);
    const auto words =
        speech("the build for the new version is ready for testing", receiver->out_dir());
    ASSERT_FALSE(words.empty()) << "espeak-ng or sox failed";
    // 3.072 s of silence, the words, then a second of silence to end them.
    std::vector<std::int16_t> you(12 * tools::kFrameSamples);
    you.insert(you.end(), words.begin(), words.end());
    you.resize(you.size() + 16000);
    {
      Client client;
      ASSERT_EQ(client.open(receiver->port(), "/ws/meeting/s?role=audio&token=tok"), 101u);
      send_in_frames(client, "You", you);
      // As much silence as You has audio, so that Them is heard for just as long and still yields
      // no caption.
      send_in_frames(client, "Them", std::vector<std::int16_t>(you.size()));
      client.socket.close(websocket::close_code::normal);
    }
    auto summary = stop_receiver(*receiver);
    EXPECT_EQ(summary["malformed_messages"], "0");
    std::ifstream file(receiver->out_dir() + "/captions.txt");
    if (!captions) {
      EXPECT_FALSE(file.is_open());
      // `count` looks a key up without adding it, and tells an absent key from an empty value.
      EXPECT_EQ(summary.count("caption_lines_you"), 0u);
      continue;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
      lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    // The words start after 3.072 s of silence, which shows as 00:03 in whole seconds. What the
    // recogniser heard is not compared, only that some text follows the prefix.
    EXPECT_TRUE(lines[0].starts_with("[00:03] You: ")) << lines[0];
    EXPECT_GT(lines[0].size(), std::string("[00:03] You: ").size());
    for (const std::string& line : lines)
      EXPECT_EQ(line.find(" Them: "), std::string::npos) << line;
    EXPECT_EQ(summary["caption_lines_you"], std::to_string(lines.size()));
    EXPECT_EQ(summary["caption_lines_them"], "0");
    EXPECT_GT(std::stod(summary["captions_real_time_factor_you"]), 0.0);
    // For the silent channel only the presence of the figure is checked, not its value.
    EXPECT_EQ(summary.count("captions_real_time_factor_them"), 1u);
  }
}

}  // namespace
}  // namespace vrn::test
