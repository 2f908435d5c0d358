// Artwork compiled into the executable (generated from bundle/icons).
#pragma once

#include <span>

namespace vrn::bundle {

// 44 x 44 RGBA PNG, black on transparency: the tray's template image.
std::span<const unsigned char> tray_icon_png();

// 512 x 512 RGBA PNG: the application's default icon.
std::span<const unsigned char> app_icon_png();

}  // namespace vrn::bundle
