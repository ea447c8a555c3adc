/*
 * Builds a page without a parent, so the caller must take ownership, stacking the download, send
 * and transfers groups in that order.
 */
#include "app/quillmoor.h"

#include <QGroupBox>
#include <QVBoxLayout>
#include <QWidget>

#include "transfer/transfer_groups.h"

QWidget *Quillmoor::build_file_transfer_tab()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->addWidget(build_download_group(*this));
    layout->addWidget(build_send_group(*this));
    layout->addWidget(build_transfers_group(*this));
    layout->addStretch();
    return page;
}
