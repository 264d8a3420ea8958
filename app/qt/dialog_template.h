// The main dialog's template (res/dialog_layout.h, which the Windows resource script compiles
// too): its size, caption, font and controls in dialog units, and their conversion to pixels
// with the base units of the font, as the platform lays out a dialog.
#pragma once

#include <QFont>
#include <QRect>
#include <QString>
#include <vector>

#include "res/dialog_layout.h"

enum class ControlKind { PushButton, Edit, Progress, Static };

struct ControlTemplate {
    int id;
    const char* name;  // the identifier's name, kept as the widget's objectName
    ControlKind kind;
    const char* text;
    int x, y, cx, cy;  // dialog units
    bool tabStop;
    bool multiLine;  // a push button whose text wraps
};

inline constexpr int DIALOG_CX = DIALOG_LAYOUT_CX;
inline constexpr int DIALOG_CY = DIALOG_LAYOUT_CY;
inline constexpr const char* DIALOG_CAPTION = DIALOG_LAYOUT_CAPTION;
inline constexpr const char* TEMPLATE_FONT = DIALOG_LAYOUT_FONT;
inline constexpr int TEMPLATE_FONT_POINTS = DIALOG_LAYOUT_FONT_POINTS;

// The controls in template order, which is also the tab order: the resource template's lines.
const std::vector<ControlTemplate>& DialogControls();

struct BaseUnits {
    int x;
    int y;
};

// baseY is the font's height; baseX the average width of the 52 letters A..Z a..z, rounded as
// the platform does ((width / 26 + 1) / 2). Not the font's own average width, which a font
// with wide CJK glyphs inflates.
BaseUnits DialogBaseUnits(const QFont& font);

// a * b / c rounded to the nearest, halves away from zero.
int MulDiv(int a, int b, int c);

QRect DialogUnitsToPixels(const BaseUnits& units, int x, int y, int cx, int cy);

// The template's font when the system has it, otherwise the desktop's sans, at 9 points.
QFont DialogFont();
