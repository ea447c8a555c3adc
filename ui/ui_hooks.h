#pragma once

#include <functional>

#include <QMessageBox>
#include <QString>
#include <QStringList>

class QUrl;
class QWidget;

// Modal dialogs and attention requests go through these functions. The program uses Qt's own
// dialogs; tests install replacements so that nothing blocks.
namespace ui_hooks {

using MessageFn = std::function<void(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                     const QString &text)>;
using QuestionFn = std::function<QMessageBox::StandardButton(QWidget *parent, const QString &title,
                                                             const QString &text)>;
using PathFn = std::function<QString(QWidget *parent, const QString &caption, const QString &dir)>;
using PathsFn =
    std::function<QStringList(QWidget *parent, const QString &caption, const QString &dir)>;
using AlertFn = std::function<void(QWidget *window)>;
using OpenUrlFn = std::function<bool(const QUrl &url)>;

extern MessageFn message_box;
extern QuestionFn question_box;
extern PathFn open_file_name;
extern PathsFn open_file_names;
extern PathFn existing_directory;
extern AlertFn alert_window;
extern OpenUrlFn open_url_handler;

void warning(QWidget *parent, const QString &title, const QString &text);
void critical(QWidget *parent, const QString &title, const QString &text);
QMessageBox::StandardButton question(QWidget *parent, const QString &title, const QString &text);
QString get_open_file_name(QWidget *parent, const QString &caption);
// Several files at once; a test's open_file_name hook answers with its one file.
QStringList get_open_file_names(QWidget *parent, const QString &caption);
QString get_existing_directory(QWidget *parent, const QString &caption, const QString &dir);
// Asks for the user's attention (taskbar entry); Qt does nothing for an active window.
void alert(QWidget *window);

// Opens a file or folder with the system's opener (QDesktopServices); false when the system
// could not, for example with no opener installed.
bool open_url(const QUrl &url);

// Back to Qt's dialogs.
void reset();

} // namespace ui_hooks
