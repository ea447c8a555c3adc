#include "ui/ui_hooks.h"

#include <QApplication>
#include <QFileDialog>

namespace ui_hooks {

MessageFn message_box;
QuestionFn question_box;
PathFn open_file_name;
PathFn existing_directory;
AlertFn alert_window;

void warning(QWidget *parent, const QString &title, const QString &text)
{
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
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No);
}

QString get_open_file_name(QWidget *parent, const QString &caption)
{
    if (open_file_name)
        return open_file_name(parent, caption, QString());
    return QFileDialog::getOpenFileName(parent, caption);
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

void reset()
{
    message_box = nullptr;
    question_box = nullptr;
    open_file_name = nullptr;
    existing_directory = nullptr;
    alert_window = nullptr;
}

} // namespace ui_hooks
