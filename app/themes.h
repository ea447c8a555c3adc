#pragma once

#include <QString>

class QWidget;

// The window-wide style sheets of the two themes and the Disconnect button's own sheets.
QString window_style_sheet(bool dark);
QString disconnect_style_sheet(bool dark);

// The window's theme: dark, as on a first run, or light.
class Theme {
public:
    bool dark() const { return is_dark; }
    void set_dark(bool dark) { is_dark = dark; }
    void toggle() { is_dark = !is_dark; }
    // Gives the window its sheet and the Disconnect button its own, which sets it apart.
    void apply(QWidget &window, QWidget &disconnect_button) const;

private:
    bool is_dark = true;
};
