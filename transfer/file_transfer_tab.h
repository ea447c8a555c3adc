#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class QCheckBox;
class QEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;
class TransfersTable;

// The File Transfer tab: the download folder, the file to send, and the transfers table.
class FileTransferTab : public QWidget {
    Q_OBJECT
public:
    explicit FileTransferTab(const QString &download_directory, bool ask_before_receiving = false,
                             bool accept_from_verified = false, QWidget *parent = nullptr);

    // "Ask before receiving files": a FILE_START waits for Accept or Decline in its row.
    bool ask_before_receiving() const;
    QCheckBox *ask_before_receiving_box() const { return ask_box; }
    // "Accept from verified peers": with "Ask before receiving files", the files of a peer
    // marked verified are taken without asking. Offered only while asking is on.
    bool accept_from_verified() const;
    QCheckBox *accept_from_verified_box() const { return verified_box; }

    // Shows the folder, and beside it whether it is missing.
    void show_download_folder(const QString &folder);
    // Checks the folder shown again; the text of what is wrong, or empty.
    QString check_download_folder();
    // A file could not be received for want of the folder: shows so beside it. True the
    // first time since the folder was chosen or last worked, so that it is said once.
    bool report_download_folder_problem();
    // A file was created in the folder: it is there.
    void download_folder_works();
    // Shows the chosen file's name and size, or why its size cannot be read.
    void show_chosen_file(const QString &path);
    // Several files: "{n} files ({total size})"; one file as above; none: the field is empty.
    void show_chosen_files(const QStringList &paths);
    // Opens the download folder with the system's file manager.
    void open_download_folder();
    void set_send_enabled(bool enabled);
    // The line above the transfers table while a queue runs; hidden when `text` is empty.
    void show_queue_summary(const QString &text);
    // "Accept all" is on: every file offered is taken until it is turned off.
    void show_accept_all(bool on);
    // How many files wait for an answer; "Accept all" is offered while one does.
    void show_waiting(int count);
    // The tab's title, which shows a waiting file from every tab: "File Transfer (1)".
    static QString title(int waiting);

    TransfersTable *transfers() const { return table; }
    QLineEdit *download_path_input() const { return download_path; }
    QLabel *download_folder_warning() const { return download_warning; }
    QLineEdit *file_path_input() const { return file_path; }
    QPushButton *send_file_button() const { return send_button; }
    QLabel *queue_summary_label() const { return queue_line; }
    QPushButton *accept_all_button() const { return accept_all; }

protected:
    // The folder may have been made or removed outside the program meanwhile: it is looked
    // at again when the tab is shown and when its window is activated (the window passes
    // WindowActivate on to its visible children).
    void showEvent(QShowEvent *event) override;
    bool event(QEvent *event) override;

signals:
    void browse_download_clicked();
    void browse_file_clicked();
    void browse_folder_clicked();
    void send_clicked();
    void ask_before_receiving_changed(bool ask);
    void accept_from_verified_changed(bool accept);
    // The user turned "Accept all" on or off.
    void accept_all_toggled(bool on);
    // Something could not be opened: "Could not open {path}: {reason}", or what is wrong
    // with the download folder.
    void open_failed(const QString &text);

private:
    // "Could not open {path}: {reason}", the reason read from the file system.
    static QString could_not_open_text(const QString &path);
    QWidget *build_download_group();
    QWidget *build_send_group();

    QString download_folder;
    QLineEdit *download_path;
    QLabel *download_warning;
    QCheckBox *ask_box;
    QCheckBox *verified_box;
    QPushButton *accept_all;
    int waiting_count = 0;
    QLabel *queue_line;
    bool download_problem_said = false;
    QLineEdit *file_path;
    QPushButton *send_button;
    TransfersTable *table;
};
