#pragma once

#include <QString>

// The window's fixed look: style sheets and the image files, which are found
// relative to the working directory.
namespace app::look {

inline constexpr char kWindowIcon[] = "./bin/img/icon.ico";
inline constexpr char kToggleImage[] = "bin/img/1f63c6356a82ae8b06a1e4fd81028c48.jpg";

inline constexpr char kWindow[] = "background-color :#c7c9c6;";
inline constexpr char kNoticeLine[] = "color:red;\nfont:bold;";
inline constexpr char kStatusLine[] = "color:green;\nfont:bold;";
// The notice and status lines wrap their text and show at most this many
// lines of it, so that the table keeps most of the window's 300 pixels.
inline constexpr int kTextLineMaxLines = 3;

enum class Button {
    Orange,  // LOAD TOKEN, ĐÓNG TOOL: orange, plain when hovered
    Navy,    // the four other commands: navy, plain when hovered
    Toggle,  // the panel toggle: plain and borderless, orange when hovered
};

// The style sheet of one button, addressed to its object name.
QString buttonStyle(Button look, const QString& objectName);

QString tableStyle();

}  // namespace app::look
