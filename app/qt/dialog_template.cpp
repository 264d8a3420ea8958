/*
 * Builds the dialog's control list from the shared layout macro and turns dialog units into pixels
 * from a font's metrics. DialogControls expands DIALOG_LAYOUT_CONTROLS once into a static vector,
 * reducing each line's style to a tab-stop flag and a multiline flag. DialogBaseUnits measures the
 * font. DialogUnitsToPixels scales horizontal values by base x over 4 and vertical values by base
 * y over 8, rounding through MulDiv.
 */
#include "app/qt/dialog_template.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QStringList>
#include <cstdint>
#include <cstdlib>

#include "app/resource.h"

namespace {

// The platform's numbers of the styles that the template's lines name; the window reads the tab
// stops and the wrapping button from them.
constexpr unsigned WS_TABSTOP = 0x00010000;
// Of these styles, MakeControl tests only WS_TABSTOP and BS_MULTILINE.
constexpr unsigned WS_GROUP = 0x00020000;
constexpr unsigned WS_BORDER = 0x00800000;
constexpr unsigned BS_PUSHBUTTON = 0x0000;
constexpr unsigned BS_CENTER = 0x0300;
constexpr unsigned BS_VCENTER = 0x0C00;
constexpr unsigned BS_MULTILINE = 0x2000;
constexpr unsigned ES_AUTOHSCROLL = 0x0080;
constexpr unsigned SS_CENTER = 0x0001;
constexpr unsigned SS_CENTERIMAGE = 0x0200;

// The macro pastes the layout's class name onto KIND_, so a line naming BUTTON maps to
// KIND_BUTTON.
constexpr ControlKind KIND_BUTTON = ControlKind::PushButton;
constexpr ControlKind KIND_EDIT = ControlKind::Edit;
constexpr ControlKind KIND_PROGRESS = ControlKind::Progress;
constexpr ControlKind KIND_STATIC = ControlKind::Static;

constexpr ControlTemplate MakeControl(int id, const char* name, ControlKind kind, const char* text,
                                      unsigned style, int x, int y, int cx, int cy) {
    const bool tabStop = (style & WS_TABSTOP) != 0;
    // The multiline bit counts only on push buttons; on any other kind it is ignored.
    const bool multiLine = kind == ControlKind::PushButton && (style & BS_MULTILINE) != 0;
    return {id, name, kind, text, x, y, cx, cy, tabStop, multiLine};
}

}  // namespace

const std::vector<ControlTemplate>& DialogControls() {
#define DBLOADER_CONTROL(id, name, cls, text, style, x, y, cx, cy) \
    MakeControl(id, #name, KIND_##cls, text, style, x, y, cx, cy),
    // The vector is built on the first call and shared after that; each expanded line ends in a
    // comma, which the brace list accepts.
    static const std::vector<ControlTemplate> controls = {DIALOG_LAYOUT_CONTROLS(DBLOADER_CONTROL)};
#undef DBLOADER_CONTROL
    return controls;
}

BaseUnits DialogBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // If the 52 letters measure 364 pixels, 364 / 26 = 14 and (14 + 1) / 2 = 7.
    return {(letters / 26 + 1) / 2, metrics.height()};
}

int MulDiv(int a, int b, int c) {
    // The product is taken in 64 bits so that two large ints cannot overflow before the division.
    const std::int64_t product = std::int64_t{a} * b;
    const std::int64_t half = std::llabs(c) / 2;
    // For example, MulDiv(10, 7, 4) gives (70 + 2) / 4 = 18, and MulDiv(-5, 3, 4) gives -((15 + 2)
    // / 4) = -4.
    const std::int64_t rounded = (product >= 0) == (c >= 0)
                                     ? (std::llabs(product) + half) / std::llabs(c)
                                     : -((std::llabs(product) + half) / std::llabs(c));
    return static_cast<int>(rounded);
}

QRect DialogUnitsToPixels(const BaseUnits& units, int x, int y, int cx, int cy) {
    // With a base x of 7, a width of 50 units gives 350 / 4 = 87.5, rounded to 88 pixels.
    return QRect(MulDiv(x, units.x, 4), MulDiv(y, units.y, 8), MulDiv(cx, units.x, 4),
                 MulDiv(cy, units.y, 8));
}

QFont DialogFont() {
    const QString wanted = QString::fromUtf8(TEMPLATE_FONT);
    // The family must match the template's name exactly.
    if (QFontDatabase::families().contains(wanted)) {
        QFont font(wanted);
        font.setPointSize(TEMPLATE_FONT_POINTS);
        return font;
    }
    // The fallback forces the template's point size, normal weight and no italic onto the
    // desktop's general font.
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(TEMPLATE_FONT_POINTS);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}
