# Third-party libraries. Each is linked by the one module (or test, tool or
# bench program) whose sources include it, PUBLIC only where a header of that
# module includes it; nothing links them wholesale.
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
# rtkit's client side; libpulse already loads libdbus-1, so linking it adds
# no library to the process.
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
find_package(Qt6 REQUIRED COMPONENTS Widgets Network DBus)

# The echo canceller: link the static library directly (its CMake target
# pulls in ~60 shared libraries). Its headers are marked SYSTEM because they
# do not build cleanly under -Werror. Its random generator and digests call
# libcrypto.
find_path(TG_OWT_INCLUDE_DIR NAMES tg_owt/modules/audio_processing/include/audio_processing.h
          REQUIRED)
find_library(TG_OWT_LIBRARY NAMES libtg_owt.a tg_owt REQUIRED)
add_library(vrn_webrtc INTERFACE)
target_include_directories(vrn_webrtc SYSTEM INTERFACE
  ${TG_OWT_INCLUDE_DIR}/tg_owt
  ${TG_OWT_INCLUDE_DIR}/tg_owt/third_party/abseil-cpp)
target_compile_definitions(vrn_webrtc INTERFACE WEBRTC_POSIX WEBRTC_LINUX)
target_link_libraries(vrn_webrtc INTERFACE
  ${TG_OWT_LIBRARY} absl_strings absl_bad_optional_access absl_throw_delegate OpenSSL::Crypto)
