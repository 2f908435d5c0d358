// Process entry: TLS set-up, the application context, single instance, then
// the Qt event loop with the conductor's setup hook.
#include <openssl/ssl.h>
#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/assets.hpp"
#include "common/diag.hpp"
#include "common/result.hpp"
#include "conductor/app.hpp"
#include "conductor/session.hpp"
#include "conductor/setup.hpp"
#include "platform/coreaudio/backends/pulse_backend.hpp"
#include "platform/shell/process_secrets.hpp"
#include "platform/shell/qt_shell.hpp"
#include "platform/shell/single_instance.hpp"
#include "platform/shell/termination_signals.hpp"
#include "runtime/runtime.hpp"

namespace {

constexpr int kExitContextFailed = 101;
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// A start-up failure the helper cannot run past: one line, then the
// process ends with the status of a failed start.
[[noreturn]] void fatal(const std::string& text) {
  vrn::diag::line(text);
  std::exit(kExitContextFailed);
}

// The compiled-in configuration the shell needs before it runs. Built
// without Qt: the thread that builds it must not become Qt's main thread.
struct AppContext {
  std::span<const unsigned char> icon_png;  // 512 x 512 RGBA
};

// Width, height and colour type from a PNG's header chunk.
struct PngHeader {
  std::uint32_t width = 0, height = 0;
  unsigned colour_type = 0;
};

std::optional<PngHeader> read_png_header(std::span<const unsigned char> png) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 33 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin()) ||
      !std::equal(png.begin() + 12, png.begin() + 16, "IHDR")) {
    return std::nullopt;
  }
  const auto be32 = [&](std::size_t at) {
    return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
           std::uint32_t{png[at + 2]} << 8 | std::uint32_t{png[at + 3]};
  };
  return PngHeader{be32(16), be32(20), png[25]};
}

vrn::Result<AppContext> build_context() {
  constexpr unsigned kRgba = 6;
  const auto png = vrn::bundle::app_icon_png();
  const auto header = read_png_header(png);
  if (!header || header->width != 512 || header->height != 512 || header->colour_type != kRgba) {
    return vrn::fail("the application icon is not a 512x512 RGBA PNG");
  }
  return AppContext{png};
}

// Builds the context on a thread of its own with an 8 MiB stack and waits
// for it.
AppContext build_context_on_big_stack() {
  struct Job {
    std::optional<vrn::Result<AppContext>> result;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* raw) -> void* {
        static_cast<Job*>(raw)->result = build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0)
    fatal("cannot create the start-up thread: error " + std::to_string(created));
  pthread_join(thread, nullptr);
  if (!*job.result) {
    vrn::diag::line("error while building the application context: " + job.result->error());
    std::exit(kExitContextFailed);
  }
  return std::move(job.result->value());
}

// A pairing token must never reach a core file; start-up ends when that
// cannot be ensured.
void forbid_core_dumps() {
  if (auto forbidden = vrn::platform::shell::forbid_core_dumps(); !forbidden)
    fatal("cannot turn off core dumps: " + forbidden.error());
}

std::string instance_dir() {
  auto dir = vrn::platform::shell::default_instance_dir();
  if (!dir)
    fatal("single instance: " + dir.error());
  return std::move(*dir);
}

// `vrn-helper --version` prints the version and ends before anything else
// runs: no TLS, no Qt, no session and no single-instance socket.
bool print_version_if_asked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      std::printf("vrn-helper %s\n", VRN_VERSION);
      return true;
    }
  }
  return false;
}

std::string working_dir() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (print_version_if_asked(argc, argv))
    return 0;
  forbid_core_dumps();
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
      1) {
    fatal("TLS library could not be initialised");
  }
  const AppContext context = build_context_on_big_stack();

  std::vector<std::string> arguments(argv + 1, argv + argc);
  const std::vector<char*> argument_memory(argv + 1, argv + argc);  // Qt reorders argv
  QApplication qt_app(argc, argv);
  // Every copy is made: the links leave the command line other users can read.
  vrn::platform::shell::erase_arguments(argument_memory);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName("Corvane Helper");
  QPixmap icon;
  if (icon.loadFromData(context.icon_png.data(), static_cast<uint>(context.icon_png.size()),
                        "PNG")) {
    QApplication::setWindowIcon(QIcon(icon));
  }

  auto runtime = std::make_unique<vrn::runtime::Runtime>();
  vrn::platform::shell::QtShell shell(arguments);
  vrn::conductor::App app(shell, *runtime);

  // A second start hands its command line to us and ends here with status 0.
  auto instance = vrn::platform::shell::claim_single_instance(
      instance_dir(), {arguments, working_dir()}, [&app](vrn::platform::shell::SecondStart start) {
        vrn::conductor::forward_second_start(app, start);
      });
  if (!instance)
    fatal("single instance: " + instance.error());
  if (!*instance)
    return 0;

  vrn::platform::coreaudio::install_backend(vrn::platform::coreaudio::make_pulse_backend());

  // SIGTERM and SIGINT do what Quit does.
  auto signals = vrn::platform::shell::TerminationSignals::install([&shell, &app] {
    vrn::conductor::stop_session(app);
    shell.exit(0);
  });
  if (!signals)
    fatal("signals: " + signals.error());

  QTimer::singleShot(0, [&app] {
    if (auto ready = vrn::conductor::setup(app); !ready)
      fatal("setup failed: " + ready.error());
  });
  const int status = QApplication::exec();
  vrn::conductor::stop_session(app);
  runtime.reset();  // the workers stop before the app and shell they post to go
  return status;
}
