#pragma once

#include <QStyledItemDelegate>

// Paints the transfers table's progress bars and row actions (Cancel, Accept and Decline, Retry)
// into the cells, without a widget per row, and turns a click on a painted action into
// button_clicked. A click counts only when pressed and released on the same action of the
// same transfer, so a row that moves between the two is never acted on.
class TransfersDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    enum Button { BUTTON_NONE, BUTTON_CANCEL, BUTTON_ACCEPT, BUTTON_DECLINE, BUTTON_RETRY };

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

    // Where `button` is drawn in an actions cell (`action` is the row's RowAction).
    static QRect button_rect(const QRect &cell, int action, Button button);
    static Button button_at(const QRect &cell, int action, const QPoint &at);

signals:
    void button_clicked(int transfer_id, TransfersDelegate::Button button);

protected:
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

private:
    int pressed_id = -1;
    Button pressed_button = BUTTON_NONE;
};
