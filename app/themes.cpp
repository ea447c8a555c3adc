/*
 * Keeps the two themes as Qt style sheet text and puts the chosen pair on the window and its
 * Disconnect button. Each dark sheet has a light twin with the same selectors, so a switch
 * replaces the colours of the other theme completely; a selector added to one belongs in the other
 * too. Changing a Theme only flips its flag, and the widgets keep their old look until apply is
 * called again.
 */
#include "app/themes.h"

#include <QWidget>

namespace {

// The QWidget rule matches every widget class, and the plain class rules after it are equally
// specific, so the later one wins. Moved to the end, it would paint the buttons and input fields
// in the window's background colour. The zero heights in the last rule remove the arrow buttons of
// the vertical scroll bar.
const char *const DARK_SHEET = R"(
QMainWindow, QWidget { background-color: #1e1e1e; color: #ffffff; }
QGroupBox { border: 1px solid #555; border-radius: 5px; margin-top: 10px; font-weight: bold; background-color: #2d2d2d; }
QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; padding: 5px; color: #fff; }
QLineEdit, QTextEdit { background-color: #2d2d2d; border: 1px solid #555; color: #fff; padding: 5px; }
QPushButton { background-color: #0d7377; color: white; border: none; padding: 10px 18px; border-radius: 4px; }
QPushButton:hover { background-color: #14a085; }
QPushButton:disabled { background-color: #555; color: #888; }
QLabel { color: #fff; }
QProgressBar { border: 1px solid #555; border-radius: 5px; text-align: center; background-color: #2d2d2d; color: #fff; }
QProgressBar::chunk { background-color: #0d7377; }
QTabWidget::pane { border: 1px solid #555; background-color: #1e1e1e; }
QTabBar::tab { background-color: #2d2d2d; color: #fff; padding: 8px; border: 1px solid #555; }
QTabBar::tab:selected { background-color: #0d7377; }
QMenuBar { background-color: #2d2d2d; color: #fff; }
QMenuBar::item:selected { background-color: #0d7377; }
QMenu { background-color: #2d2d2d; color: #fff; }
QMenu::item:selected { background-color: #0d7377; }
QTableView { background-color: #2d2d2d; color: #fff; gridline-color: #555; }
QTableView::item { padding: 5px; }
QHeaderView::section { background-color: #3d3d3d; color: #fff; padding: 5px; border: 1px solid #555; }
QScrollBar:vertical { background-color: #2d2d2d; width: 15px; }
QScrollBar::handle:vertical { background-color: #555; min-height: 20px; border-radius: 7px; }
QScrollBar::handle:vertical:hover { background-color: #0d7377; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }
)";

// Ordinary text is black here, so the selected tab and menu items set white themselves to stay
// readable on #0d7377; the dark sheet has white there already.
const char *const LIGHT_SHEET = R"(
QMainWindow, QWidget { background-color: #fff; color: #000; }
QGroupBox { border: 1px solid #ccc; border-radius: 5px; margin-top: 10px; font-weight: bold; background-color: #f5f5f5; }
QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; padding: 5px; color: #000; }
QLineEdit, QTextEdit { background-color: #fff; border: 1px solid #ccc; color: #000; padding: 5px; }
QPushButton { background-color: #0d7377; color: white; border: none; padding: 10px 18px; border-radius: 4px; }
QPushButton:hover { background-color: #14a085; }
QPushButton:disabled { background-color: #ccc; color: #666; }
QLabel { color: #000; }
QProgressBar { border: 1px solid #ccc; border-radius: 5px; text-align: center; background-color: #fff; }
QProgressBar::chunk { background-color: #0d7377; }
QTabWidget::pane { border: 1px solid #ccc; background-color: #fff; }
QTabBar::tab { background-color: #fff; color: #000; padding: 8px; border: 1px solid #ccc; }
QTabBar::tab:selected { background-color: #0d7377; color: #fff; }
QMenuBar { background-color: #fff; color: #000; }
QMenuBar::item:selected { background-color: #0d7377; color: #fff; }
QMenu { background-color: #fff; color: #000; }
QMenu::item:selected { background-color: #0d7377; color: #fff; }
QTableView { background-color: #fff; color: #000; gridline-color: #ccc; }
QTableView::item { padding: 5px; }
QHeaderView::section { background-color: #f0f0f0; color: #000; padding: 5px; border: 1px solid #ccc; }
QScrollBar:vertical { background-color: #f0f0f0; width: 15px; }
QScrollBar::handle:vertical { background-color: #ccc; min-height: 20px; border-radius: 7px; }
QScrollBar::handle:vertical:hover { background-color: #0d7377; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }
)";

// Padding, border and radius repeat the window sheet's QPushButton rule, so this button differs in
// colour but not in shape. Its disabled greys are the window sheet's as well, which means the red
// shows only while the button can be pressed.
const char *const DARK_DISCONNECT = R"(
QPushButton { background-color: #8B0000; color: white; border: none; padding: 10px 18px; border-radius: 4px; }
QPushButton:hover { background-color: #cc0000; }
QPushButton:disabled { background-color: #555; color: #888; }
)";

// The resting red is the dark theme's hover red, and hovering brightens it further to #ff0000. The
// disabled greys are those of the light window sheet.
const char *const LIGHT_DISCONNECT = R"(
QPushButton { background-color: #cc0000; color: white; border: none; padding: 10px 18px; border-radius: 4px; }
QPushButton:hover { background-color: #ff0000; }
QPushButton:disabled { background-color: #ccc; color: #666; }
)";

} // namespace

// The text is decoded one byte per character, so the sheets have to stay plain ASCII; a UTF-8
// character of two bytes would come out as two wrong ones.
QString window_style_sheet(bool dark)
{
    return QString::fromLatin1(dark ? DARK_SHEET : LIGHT_SHEET);
}

QString disconnect_style_sheet(bool dark)
{
    return QString::fromLatin1(dark ? DARK_DISCONNECT : LIGHT_DISCONNECT);
}

void Theme::apply(QWidget &window, QWidget &disconnect_button) const
{
    window.setStyleSheet(window_style_sheet(is_dark));
    // A widget's own sheet takes precedence over one inherited from its window, so the red holds
    // against the general QPushButton rule.
    disconnect_button.setStyleSheet(disconnect_style_sheet(is_dark));
}
