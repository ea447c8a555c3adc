#include "transfer/file_transfer_tab.h"

#include <exception>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/format_file_size.h"
#include "transfer/local_file.h"
#include "transfer/transfers_table.h"

FileTransferTab::FileTransferTab(const QString &download_directory, QWidget *parent)
    : QWidget(parent)
{
    // Without this a QWidget subclass ignores the themes' QWidget background.
    setAttribute(Qt::WA_StyledBackground, true);
    auto *layout = new QVBoxLayout(this);
    download_path = new QLineEdit(download_directory);
    layout->addWidget(build_download_group());
    layout->addWidget(build_send_group());
    table = new TransfersTable;
    layout->addWidget(table);
    layout->addStretch();
}

QWidget *FileTransferTab::build_download_group()
{
    auto *group = new QGroupBox(QStringLiteral("Download Folder"));
    auto *layout = new QHBoxLayout(group);
    download_path->setReadOnly(true);
    download_path->setAccessibleName(QStringLiteral("Download Folder"));
    layout->addWidget(download_path, 1);
    auto *browse = new QPushButton(QStringLiteral("Browse..."));
    connect(browse, &QPushButton::clicked, this, &FileTransferTab::browse_download_clicked);
    layout->addWidget(browse);
    return group;
}

QWidget *FileTransferTab::build_send_group()
{
    auto *group = new QGroupBox(QStringLiteral("Send File"));
    auto *layout = new QVBoxLayout(group);

    auto *file_row = new QHBoxLayout;
    file_path = new QLineEdit;
    file_path->setReadOnly(true);
    file_path->setPlaceholderText(QStringLiteral("No file selected"));
    file_path->setAccessibleName(QStringLiteral("File to Send"));
    file_row->addWidget(file_path, 1);
    auto *browse = new QPushButton(QStringLiteral("Browse..."));
    connect(browse, &QPushButton::clicked, this, &FileTransferTab::browse_file_clicked);
    file_row->addWidget(browse);
    layout->addLayout(file_row);

    send_button = new QPushButton(QStringLiteral("Send File"));
    send_button->setEnabled(false);
    connect(send_button, &QPushButton::clicked, this, &FileTransferTab::send_clicked);
    layout->addWidget(send_button);
    return group;
}

void FileTransferTab::show_download_folder(const QString &folder)
{
    download_path->setText(folder);
}

void FileTransferTab::show_chosen_file(const QString &path)
{
    QString size_text;
    try {
        size_text = format_file_size(local_file_size(path));
    } catch (const std::exception &e) {
        // Vanished right after the choice: say so; a send would fail with the same text.
        size_text = QString::fromUtf8(e.what());
    }
    file_path->setText(QStringLiteral("%1 (%2)").arg(local_file_name(path), size_text));
}

void FileTransferTab::set_send_enabled(bool enabled)
{
    send_button->setEnabled(enabled);
}
