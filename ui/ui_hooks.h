#pragma once

#include <functional>

#include <QMessageBox>
#include <QString>

class QWidget;

// Modal dialogs and attention requests go through these functions. The program uses Qt's own
// dialogs; tests install replacements so that nothing blocks.
namespace ui_hooks {

using MessageFn = std::function<void(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                     const QString &text)>;
using QuestionFn = std::function<QMessageBox::StandardButton(QWidget *parent, const QString &title,
                                                             const QString &text)>;
using PathFn = std::function<QString(QWidget *parent, const QString &caption, const QString &dir)>;
using AlertFn = std::function<void(QWidget *window)>;

extern MessageFn message_box;
extern QuestionFn question_box;
extern PathFn open_file_name;
extern PathFn existing_directory;
extern AlertFn alert_window;

void warning(QWidget *parent, const QString &title, const QString &text);
void critical(QWidget *parent, const QString &title, const QString &text);
QMessageBox::StandardButton question(QWidget *parent, const QString &title, const QString &text);
QString get_open_file_name(QWidget *parent, const QString &caption);
QString get_existing_directory(QWidget *parent, const QString &caption, const QString &dir);
// Asks for the user's attention (taskbar entry); Qt does nothing for an active window.
void alert(QWidget *window);

// Back to Qt's dialogs.
void reset();

} // namespace ui_hooks
