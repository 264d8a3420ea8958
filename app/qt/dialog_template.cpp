#include "app/qt/dialog_template.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QStringList>
#include <cstdint>
#include <cstdlib>

#include "app/resource.h"

const std::vector<ControlTemplate>& DialogControls() {
    static const std::vector<ControlTemplate> controls = {
        {IDC_BIN_FILE_LOAD, "IDC_BIN_FILE_LOAD", ControlKind::PushButton, "Bin File Load", 18, 68,
         54, 16, true, false},
        {IDC_BIN_PATH, "IDC_BIN_PATH", ControlKind::Edit, "", 78, 68, 157, 16, true, false},
        {IDC_START, "IDC_START", ControlKind::PushButton, "Start", 78, 100, 98, 16, true, false},
        {IDC_PROGRESS, "IDC_PROGRESS", ControlKind::Progress, "Progress1", 18, 129, 217, 7, false,
         false},
        {IDC_STATIC, "IDC_STATIC", ControlKind::Static, "DB File Version", 18, 41, 54, 17, false,
         false},
        {IDC_PRODUCT_DB_VERSION, "IDC_PRODUCT_DB_VERSION", ControlKind::PushButton,
         "Product DB Version", 18, 12, 54, 19, true, true},
        {IDC_FILE_DB_VERSION, "IDC_FILE_DB_VERSION", ControlKind::Static, "", 78, 41, 157, 17,
         false, false},
        {IDC_DEVICE_DB_VERSION, "IDC_DEVICE_DB_VERSION", ControlKind::Static, "", 78, 12, 157, 19,
         false, false},
    };
    return controls;
}

BaseUnits DialogBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(letters / 26 + 1) / 2, metrics.height()};
}

int MulDiv(int a, int b, int c) {
    const std::int64_t product = std::int64_t{a} * b;
    const std::int64_t half = std::llabs(c) / 2;
    const std::int64_t rounded = (product >= 0) == (c >= 0)
                                     ? (std::llabs(product) + half) / std::llabs(c)
                                     : -((std::llabs(product) + half) / std::llabs(c));
    return static_cast<int>(rounded);
}

QRect DialogUnitsToPixels(const BaseUnits& units, int x, int y, int cx, int cy) {
    return QRect(MulDiv(x, units.x, 4), MulDiv(y, units.y, 8), MulDiv(cx, units.x, 4),
                 MulDiv(cy, units.y, 8));
}

QFont DialogFont() {
    const QString wanted = QString::fromUtf8(TEMPLATE_FONT);
    if (QFontDatabase::families().contains(wanted)) {
        QFont font(wanted);
        font.setPointSize(TEMPLATE_FONT_POINTS);
        return font;
    }
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(TEMPLATE_FONT_POINTS);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}
