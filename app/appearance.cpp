#include "app/appearance.h"

namespace app::look {
namespace {

struct Colours {
    const char* background;
    const char* text;
    const char* borderStyle;  // empty: no border line is drawn
    const char* border;
};

struct ButtonLook {
    Colours normal;
    Colours hover;
};

constexpr char kOrange[] = "#ffa500";
constexpr char kNavy[] = "#272f46";
constexpr char kPeach[] = "#ffe0cc";
constexpr char kCoral[] = "#f67556";

constexpr ButtonLook kOrangeLook{{kOrange, kNavy, "solid", kCoral},
                                 {"transparent", kNavy, "solid", kNavy}};
constexpr ButtonLook kNavyLook{{kNavy, kPeach, "solid", kNavy},
                               {"transparent", kNavy, "solid", kNavy}};
constexpr ButtonLook kToggleLook{{"transparent", kNavy, "", kNavy},
                                 {kOrange, kNavy, "solid", kCoral}};

QString rule(const QString& selector, const Colours& colours, bool centred)
{
    QString body = QStringLiteral("background-color: %1;\ncolor: %2;\nborder-color: %3;\n")
                       .arg(QLatin1String(colours.background), QLatin1String(colours.text),
                            QLatin1String(colours.border));
    if (*colours.borderStyle)
        body += QStringLiteral("border-style: %1;\n").arg(QLatin1String(colours.borderStyle));
    // Width, radius and weight are the same in both states, so hovering
    // never changes a button's size.
    body += QStringLiteral("border-width: 1px;\nborder-radius: 5px;\nfont: bold;\n");
    if (centred)
        body += QStringLiteral("text-align: center;\n");
    return selector + QStringLiteral(" {\n") + body + QStringLiteral("}\n");
}

}  // namespace

QString buttonStyle(Button look, const QString& objectName)
{
    const ButtonLook& colours =
        look == Button::Orange ? kOrangeLook : look == Button::Navy ? kNavyLook : kToggleLook;
    const bool centred = look != Button::Toggle;
    const QString selector = QStringLiteral("QPushButton#") + objectName;
    return rule(selector, colours.normal, centred)
         + rule(selector + QStringLiteral(":hover"), colours.hover, centred);
}

QString tableStyle()
{
    return QStringLiteral(
        "QTableWidget {\n"
        "color: #ffe0cc;\n"
        "border: 3px solid #323232;\n"
        "border-radius: 5px;\n"
        "background-color: #323232;\n"
        "}\n"
        "QTableWidget::item {\n"
        "background-color: #363636;\n"
        "color: #ffe0cc;\n"
        "}\n"
        "QTableWidget::item:alternate {\n"
        "background-color: #323232;\n"
        "}\n"
        "QTableWidget::item:selected {\n"
        "background-color: #f67556;\n"
        "}\n");
}

}  // namespace app::look
