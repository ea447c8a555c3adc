/*
 * The dialog, alert and open calls look first at a replaceable std::function and use Qt's own
 * static call only when it is empty. These functions are globals that start empty and are read
 * afresh on every call, so a replacement counts from the next call until it is overwritten or
 * reset() runs.
 */
#include "ui/ui_hooks.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

namespace ui_hooks {

MessageFn message_box;
QuestionFn question_box;
PathFn open_file_name;
PathsFn open_file_names;
PathFn existing_directory;
AlertFn alert_window;
OpenUrlFn open_url_handler;

void warning(QWidget *parent, const QString &title, const QString &text)
{
    // warning() and critical() share this one hook; only the icon argument tells it which was
    // called.
    if (message_box)
        message_box(parent, QMessageBox::Warning, title, text);
    else
        QMessageBox::warning(parent, title, text);
}

void critical(QWidget *parent, const QString &title, const QString &text)
{
    if (message_box)
        message_box(parent, QMessageBox::Critical, title, text);
    else
        QMessageBox::critical(parent, title, text);
}

QMessageBox::StandardButton question(QWidget *parent, const QString &title, const QString &text)
{
    if (question_box)
        return question_box(parent, title, text);
    // Qt's box offers just Yes and No, so a hook should answer with one of these.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No);
}

QString get_open_file_name(QWidget *parent, const QString &caption)
{
    if (open_file_name)
        return open_file_name(parent, caption, QString());
    return QFileDialog::getOpenFileName(parent, caption);
}

QStringList get_open_file_names(QWidget *parent, const QString &caption)
{
    if (open_file_names)
        return open_file_names(parent, caption, QString());
    if (open_file_name) {
        const QString path = open_file_name(parent, caption, QString());
        // An empty path becomes an empty list, not a list holding one empty name, so it looks like
        // Qt's cancelled dialog; "a.txt" gives a list of one.
        return path.isEmpty() ? QStringList() : QStringList{path};
    }
    return QFileDialog::getOpenFileNames(parent, caption);
}

QString get_existing_directory(QWidget *parent, const QString &caption, const QString &dir)
{
    if (existing_directory)
        return existing_directory(parent, caption, dir);
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

void alert(QWidget *window)
{
    if (alert_window)
        alert_window(window);
    else
        QApplication::alert(window);
}

bool open_url(const QUrl &url)
{
    if (open_url_handler)
        return open_url_handler(url);
    return QDesktopServices::openUrl(url);
}

void reset()
{
    // Assigning nullptr empties a std::function, so the checks above fall through to Qt again. A
    // new hook needs its line here too.
    open_url_handler = nullptr;
    message_box = nullptr;
    question_box = nullptr;
    open_file_name = nullptr;
    open_file_names = nullptr;
    existing_directory = nullptr;
    alert_window = nullptr;
}

} // namespace ui_hooks
