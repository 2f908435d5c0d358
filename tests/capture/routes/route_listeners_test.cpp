// Route-change listeners on the scripted hardware.
#include "capture/routes/route_listeners.hpp"

#include <gtest/gtest.h>

#include "platform/coreaudio/hardware.hpp"
#include "runtime/capture_counters.hpp"
#include "support/coreaudio/scripted_backend.hpp"
#include "support/diag_capture.hpp"

namespace vrn::capture::routes {
namespace {

using namespace platform::coreaudio;

class RouteListeners : public ::testing::Test {
 protected:
  void SetUp() override {
    install_backend(backend);
    runtime::reset_for_new_session();
  }
  void TearDown() override { install_backend(nullptr); }

  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
};

// The only test in this program that runs the process-wide install.
TEST_F(RouteListeners, AreInstalledOncePerProcess) {
  install_route_listeners();
  install_route_listeners();
  EXPECT_EQ(backend->listener_count(kAudioHardwarePropertyDefaultOutputDevice), 1);
  EXPECT_EQ(backend->listener_count(kAudioHardwarePropertyDefaultInputDevice), 1);
}

// The flag names the devices that changed, so that the rebuild replaces
// only their captures.
TEST_F(RouteListeners, EitherDefaultDeviceChangeRaisesTheFlagNamingIt) {
  register_route_listeners();
  struct Case {
    std::vector<AudioObjectPropertySelector> selectors;
    std::uint8_t routes;
  };
  for (const Case& c : std::vector<Case>{
           {{kAudioHardwarePropertyDefaultOutputDevice}, runtime::kOutputRoute},
           {{kAudioHardwarePropertyDefaultInputDevice}, runtime::kInputRoute},
           {{kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyDefaultInputDevice},
            runtime::kBothRoutes}}) {
    runtime::reset_for_new_session();
    for (auto selector : c.selectors)
      EXPECT_EQ(backend->notify(selector), 1);
    EXPECT_TRUE(runtime::ROUTE_CHANGED.load());
    EXPECT_EQ(runtime::take_route_change(), c.routes);
    EXPECT_EQ(runtime::take_route_change(), 0);  // taken once
  }
  // Raised by someone who cannot say which device changed: both.
  runtime::ROUTE_CHANGED.store(true);
  EXPECT_EQ(runtime::take_route_change(), runtime::kBothRoutes);
}

TEST_F(RouteListeners, AFailedRegistrationIsReportedOnceAndTheOtherStillRegisters) {
  struct Case {
    AudioObjectPropertySelector failing;
    OSStatus status;
    const char* line;
    AudioObjectPropertySelector registered;
  };
  const Case cases[] = {
      {kAudioHardwarePropertyDefaultOutputDevice, -1,
       "route listener install failed: OSStatus -1 (sel 0x644f7574)",
       kAudioHardwarePropertyDefaultInputDevice},
      {kAudioHardwarePropertyDefaultInputDevice, kAudioHardwareBadObjectError,
       "route listener install failed: OSStatus 560947818 (sel 0x64496e20)",
       kAudioHardwarePropertyDefaultOutputDevice},
  };
  for (const Case& c : cases) {
    backend = std::make_shared<ScriptedBackend>();
    install_backend(backend);
    backend->set_listener_status(c.failing, c.status);
    test::DiagCapture diag;
    register_route_listeners();
    EXPECT_EQ(diag.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(backend->listener_count(c.failing), 0);
    EXPECT_EQ(backend->listener_count(c.registered), 1);
  }
}

TEST_F(RouteListeners, ListenerOnlyRaisesTheFlag) {
  AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice,
                                     kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  EXPECT_EQ(route_listener(kAudioObjectSystemObject, 1, &address, nullptr), 0);
  EXPECT_TRUE(runtime::ROUTE_CHANGED.load());
  EXPECT_EQ(runtime::GAP_FILLS.load(), 0u);
  EXPECT_FALSE(runtime::AEC_RESET_REQUESTED.load());
}

}  // namespace
}  // namespace vrn::capture::routes
