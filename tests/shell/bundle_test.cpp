/*
 * Checks the files that make the helper an installed application on macOS and Linux, some read
 * from the build folder and others from the source folder, and the icons embedded in the program.
 * Text files go through read_file and are searched as plain text or by regular expression, not
 * parsed, so their layout matters to some checks. Images are decoded with QImage and judged by
 * size and alpha. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <fstream>
#include <regex>
#include <sstream>

#include "bundle/assets.hpp"
#include "common/identity.hpp"

namespace {

// Gives an empty string for a file that can't be opened, so a check that something is absent needs
// another beside it that fails on empty text. Binary mode keeps line ends as they are, which the
// byte count of the empty page relies on.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The <string> value following <key>name</key> in a property list.
std::string plist_string(const std::string& plist, const std::string& key) {
  std::smatch match;
  // The key goes into the pattern unescaped, so it must hold no regex characters. A missing key
  // and an empty value both give an empty string.
  const std::regex pattern("<key>" + key + "</key>\\s*<string>([^<]*)</string>");
  return std::regex_search(plist, match, pattern) ? match[1].str() : "";
}

TEST(Bundle, InfoPlistCarriesIdentityVersionAndScheme) {
  const std::string plist = read_file(BUNDLE_BINARY_DIR "/Info.plist");
  ASSERT_FALSE(plist.empty());
  EXPECT_EQ(plist_string(plist, "CFBundleIdentifier"), vrn::identity::bundle_identifier());
  EXPECT_EQ(plist_string(plist, "CFBundleName"), "Corvane");
  EXPECT_EQ(plist_string(plist, "CFBundleExecutable"), "vrn-helper");
  EXPECT_EQ(plist_string(plist, "CFBundleShortVersionString"), VRN_VERSION);
  EXPECT_EQ(plist_string(plist, "CFBundleVersion"), VRN_VERSION);
  EXPECT_EQ(plist_string(plist, "CFBundleIconFile"), "icon.icns");
  // Matches the indentation too: the array must hold vrn and nothing else, and reindenting the
  // property list fails this.
  EXPECT_NE(
      plist.find("<key>CFBundleURLSchemes</key>\n      <array>\n        <string>vrn</string>\n"
                 "      </array>"),
      std::string::npos);
  EXPECT_TRUE(std::regex_search(plist, std::regex("<key>LSUIElement</key>\\s*<true/>")));
  EXPECT_FALSE(plist_string(plist, "NSMicrophoneUsageDescription").empty());
  EXPECT_FALSE(plist_string(plist, "NSAudioCaptureUsageDescription").empty());
  EXPECT_EQ(plist.find('@'), std::string::npos);  // every placeholder substituted
}

TEST(Bundle, EntitlementsHoldOnlyAudioInput) {
  const std::string plist = read_file(BUNDLE_SOURCE_DIR "/macos/entitlements.plist");
  const std::regex key("<key>([^<]*)</key>");
  std::vector<std::string> keys;
  for (auto it = std::sregex_iterator(plist.begin(), plist.end(), key);
       it != std::sregex_iterator(); ++it) {
    keys.push_back((*it)[1].str());
  }
  // Comparing the whole list makes an additional entitlement fail, not just a missing one.
  EXPECT_EQ(keys, std::vector<std::string>{"com.apple.security.device.audio-input"});
  EXPECT_TRUE(std::regex_search(plist, std::regex("audio-input</key>\\s*<true/>")));
}

// Shown in the application list: opening it there while the helper runs
// shows the running helper's dialog.
TEST(Bundle, DesktopEntryClaimsTheSchemeAndIsListed) {
  const std::string entry = read_file(BUNDLE_SOURCE_DIR "/linux/vrn-helper.desktop");
  // The newlines at both ends tie a text to a whole line, so TryExec= can't pass for Exec=. The
  // group header has none in front because it may open the file.
  for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nExec=vrn-helper %u\n",
                           "\nMimeType=x-scheme-handler/vrn;\n", "\nIcon=vrn-helper\n"}) {
    EXPECT_NE(entry.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(entry.find("NoDisplay"), std::string::npos);
  EXPECT_EQ(entry.find("Hidden"), std::string::npos);
}

TEST(Bundle, MetainfoNamesTheEntryTheSchemeAndTheVersion) {
  const std::string metainfo =
      read_file(BUNDLE_BINARY_DIR "/linux/" + vrn::identity::bundle_identifier() + ".metainfo.xml");
  ASSERT_FALSE(metainfo.empty());
  // The list needs one element type, hence the std::string around the literals. The release text
  // stops after the version's closing quote, so further attributes may follow.
  for (const std::string& line :
       {"<id>" + vrn::identity::bundle_identifier() + "</id>",
        std::string("<launchable type=\"desktop-id\">vrn-helper.desktop</launchable>"),
        std::string("<mediatype>x-scheme-handler/vrn</mediatype>"),
        std::string("<release version=\"" VRN_VERSION "\"")}) {
    EXPECT_NE(metainfo.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(metainfo.find('@'), std::string::npos);  // every placeholder substituted
}

TEST(Bundle, HicolorIconsAreSquareRgbaOfTheirFolderSize) {
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string size_dir = std::to_string(size) + "x" + std::to_string(size);
    QImage image(QString::fromStdString(BUNDLE_SOURCE_DIR "/icons/hicolor/" + size_dir +
                                        "/apps/vrn-helper.png"));
    ASSERT_FALSE(image.isNull()) << size;
    EXPECT_EQ(image.width(), size);
    EXPECT_EQ(image.height(), size);
    EXPECT_TRUE(image.hasAlphaChannel()) << size;
  }
}

TEST(Bundle, EmptyPageIsOneCommentOf86Bytes) {
  const std::string page = read_file(BUNDLE_SOURCE_DIR "/dist/index.html");
  EXPECT_EQ(page.size(), 86u);
  EXPECT_TRUE(page.starts_with("<!--"));
  EXPECT_TRUE(page.ends_with("-->\n"));
  // The last four bytes are the end mark and a newline, so the mark's first occurrence must be at
  // 86 - 4 = 82.
  EXPECT_EQ(page.find("-->"), page.size() - 4);  // one comment, nothing after it
  EXPECT_EQ(page.find('<', 1), std::string::npos);
}

TEST(Bundle, EmbeddedIconsHaveTheirSizesAndTemplateColours) {
  struct Case {
    std::span<const unsigned char> png;
    int size;
    bool black_only;
  };
  for (const auto& c : {Case{vrn::bundle::tray_icon_png(), 44, true},
                        Case{vrn::bundle::app_icon_png(), 512, false}}) {
    QImage image;
    ASSERT_TRUE(image.loadFromData(c.png.data(), static_cast<int>(c.png.size()), "PNG"));
    EXPECT_EQ(image.width(), c.size);
    EXPECT_EQ(image.height(), c.size);
    EXPECT_TRUE(image.hasAlphaChannel());
    if (!c.black_only)
      continue;
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QRgb pixel = image.pixel(x, y);
        // A fully transparent pixel shows no colour, so its red, green and blue don't matter.
        if (qAlpha(pixel) == 0)
          continue;
        ++opaque;
        EXPECT_EQ(qRed(pixel) | qGreen(pixel) | qBlue(pixel), 0) << x << "," << y;
      }
    }
    // At least one visible pixel and at least one clear one among the 44 x 44 = 1936, so neither a
    // blank image nor a filled square passes.
    EXPECT_GT(opaque, 0);
    EXPECT_LT(opaque, c.size * c.size);
  }
}

}  // namespace
