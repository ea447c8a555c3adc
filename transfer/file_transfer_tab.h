#pragma once

#include <QString>
#include <QWidget>

class QLineEdit;
class QPushButton;
class TransfersTable;

// The File Transfer tab: the download folder, the file to send, and the transfers table.
class FileTransferTab : public QWidget {
    Q_OBJECT
public:
    explicit FileTransferTab(const QString &download_directory, QWidget *parent = nullptr);

    void show_download_folder(const QString &folder);
    // Shows the chosen file's name and size, or why its size cannot be read.
    void show_chosen_file(const QString &path);
    void set_send_enabled(bool enabled);

    TransfersTable *transfers() const { return table; }
    QLineEdit *download_path_input() const { return download_path; }
    QLineEdit *file_path_input() const { return file_path; }
    QPushButton *send_file_button() const { return send_button; }

signals:
    void browse_download_clicked();
    void browse_file_clicked();
    void send_clicked();

private:
    QWidget *build_download_group();
    QWidget *build_send_group();

    QLineEdit *download_path;
    QLineEdit *file_path;
    QPushButton *send_button;
    TransfersTable *table;
};
