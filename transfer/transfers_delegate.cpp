/*
 * Draws the progress and action cells of the transfers table and turns mouse clicks on the drawn
 * buttons into button_clicked signals. The buttons are not widgets: painting, clicks and tooltips
 * each work out their place from the cell's rectangle and the row's current action, through the
 * same geometry code, so what is drawn and what reacts stay aligned. A click spans two events,
 * with the pressed button and its row's id kept in the delegate between them. Other columns go to
 * the base class.
 */
#include "transfer/transfers_delegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include "transfer/transfers_model.h"

namespace {

const QColor ACCENT(0x0d, 0x73, 0x77);       // the themes' button and progress colour
const QColor CANCEL_RED(0xd3, 0x2f, 0x2f);   // as the Cancel buttons always were
const QColor WAITING_GREY(0x88, 0x88, 0x88); // an action that does not take clicks yet

// Leaves its pen, brush and clip set on the painter, so the caller must save and restore around
// it.
void paint_progress(QPainter *painter, const QStyleOptionViewItem &option, int percent)
{
    // The half pixel centres the one-pixel outline on whole pixels, which keeps its straight edges
    // sharp under antialiasing.
    const QRectF bar = QRectF(option.rect).adjusted(4.5, 4.5, -4.5, -4.5);
    painter->setPen(option.palette.color(QPalette::Mid));
    painter->setBrush(option.palette.color(QPalette::Base));
    painter->drawRoundedRect(bar, 4, 4);
    const QString text = QStringLiteral("%1%").arg(percent);
    painter->setPen(option.palette.color(QPalette::Text));
    painter->drawText(bar, Qt::AlignCenter, text);
    // At 0 the plain caption is already complete, and a negative value would give the chunk a
    // negative width.
    if (percent <= 0)
        return;
    QRectF chunk = bar.adjusted(1, 1, -1, -1);
    // Only the width is capped, not the caption: in a bar 91 wide the chunk has 89 to fill, so 50
    // gives 44.5, while 120 fills all 89 and still reads "120%".
    chunk.setWidth(chunk.width() * std::min(percent, 100) / 100.0);
    painter->setPen(Qt::NoPen);
    painter->setBrush(ACCENT);
    painter->drawRoundedRect(chunk, 3, 3);
    // The part of the text over the chunk in white, so that it reads at any value.
    painter->setClipRect(chunk);
    painter->setPen(Qt::white);
    painter->drawText(bar, Qt::AlignCenter, text);
}

void paint_button(QPainter *painter, const QRect &rect, const QColor &fill, const QString &text)
{
    painter->setPen(Qt::NoPen);
    painter->setBrush(fill);
    painter->drawRoundedRect(QRectF(rect), 3, 3);
    painter->setPen(Qt::white);
    // Eliding leaves 2 pixels free on each side: a button 45 wide gives its label 41, and a longer
    // translation or font ends in an ellipsis.
    painter->drawText(rect, Qt::AlignCenter | Qt::TextSingleLine,
                      painter->fontMetrics().elidedText(text, Qt::ElideRight, rect.width() - 4));
}

QString spoken_button(const QModelIndex &index, TransfersDelegate::Button button)
{
    // The name comes from the same row's name column, because the index passed in is that of the
    // action cell.
    const QString name = index.siblingAtColumn(TransfersModel::COL_NAME).data().toString();
    switch (button) {
    case TransfersDelegate::BUTTON_CANCEL:
        return QStringLiteral("Cancel ") + name;
    case TransfersDelegate::BUTTON_ACCEPT:
        return QStringLiteral("Accept ") + name;
    case TransfersDelegate::BUTTON_DECLINE:
        return QStringLiteral("Decline ") + name;
    case TransfersDelegate::BUTTON_RETRY:
        return QStringLiteral("Retry ") + name;
    case TransfersDelegate::BUTTON_NONE:
        break;
    }
    return QString();
}

} // namespace

void TransfersDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const
{
    const int column = index.column();
    if (column != TransfersModel::COL_PROGRESS && column != TransfersModel::COL_ACTIONS) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The cell's background, selection and focus as for any item, then what it holds.
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    // Without this the style would draw the model's own text for the cell beneath the bar or the
    // buttons.
    cell.text.clear();
    const QWidget *widget = cell.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (column == TransfersModel::COL_PROGRESS) {
        paint_progress(painter, cell, index.data(TransfersModel::PERCENT_ROLE).toInt());
    } else {
        const int action = index.data(TransfersModel::ACTION_ROLE).toInt();
        if (action == TransfersModel::ACTION_CANCEL) {
            paint_button(painter, button_rect(cell.rect, action, BUTTON_CANCEL), CANCEL_RED,
                         QStringLiteral("Cancel"));
        } else if (action == TransfersModel::ACTION_ANSWER) {
            const bool ready = index.data(TransfersModel::OFFER_READY_ROLE).toBool();
            paint_button(painter, button_rect(cell.rect, action, BUTTON_ACCEPT),
                         ready ? ACCENT : WAITING_GREY, QStringLiteral("Accept"));
            paint_button(painter, button_rect(cell.rect, action, BUTTON_DECLINE), ACCENT,
                         QStringLiteral("Decline"));
        } else if (action == TransfersModel::ACTION_RETRY) {
            paint_button(painter, button_rect(cell.rect, action, BUTTON_RETRY), ACCENT,
                         QStringLiteral("Retry"));
        }
        // An ended row offers nothing: no greyed-out button.
    }
    painter->restore();
}

// The rectangle is null for a button that the action does not show, and a null rectangle contains
// no point, so button_at() needs no check of its own.
QRect TransfersDelegate::button_rect(const QRect &cell, int action, Button button)
{
    const QRect inner = cell.adjusted(3, 3, -3, -3);
    if (action == TransfersModel::ACTION_CANCEL)
        return button == BUTTON_CANCEL ? inner : QRect();
    if (action == TransfersModel::ACTION_RETRY)
        return button == BUTTON_RETRY ? inner : QRect();
    if (action != TransfersModel::ACTION_ANSWER)
        return QRect();
    // Accept is anchored left and Decline right, so an odd pixel widens the gap, never a button. A
    // cell 100 wide leaves 94 inside: half is 45, Accept covers 3 to 47, Decline 52 to 96, with 4
    // pixels between.
    const int half = (inner.width() - 3) / 2;
    if (button == BUTTON_ACCEPT)
        return QRect(inner.left(), inner.top(), half, inner.height());
    // QRect::right() is the last pixel inside, hence the + 1.
    if (button == BUTTON_DECLINE)
        return QRect(inner.right() - half + 1, inner.top(), half, inner.height());
    return QRect();
}

TransfersDelegate::Button TransfersDelegate::button_at(const QRect &cell, int action,
                                                       const QPoint &at)
{
    // The rectangles of one action do not overlap, so the order tried here does not matter.
    for (const Button button : {BUTTON_CANCEL, BUTTON_ACCEPT, BUTTON_DECLINE, BUTTON_RETRY})
        if (button_rect(cell, action, button).contains(at))
            return button;
    return BUTTON_NONE;
}

// A button acts on release, and only if the press began on that same button in the row with the
// same id.
bool TransfersDelegate::editorEvent(QEvent *event, QAbstractItemModel *model,
                                    const QStyleOptionViewItem &option, const QModelIndex &index)
{
    if (index.column() != TransfersModel::COL_ACTIONS) {
        // A press elsewhere forgets an earlier one, so dragging from another column onto a button
        // triggers nothing.
        if (event->type() == QEvent::MouseButtonPress)
            pressed_button = BUTTON_NONE;
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
    const int action = index.data(TransfersModel::ACTION_ROLE).toInt();
    const int id = index.data(TransfersModel::ID_ROLE).toInt();
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        pressed_button = mouse->button() == Qt::LeftButton
                             ? button_at(option.rect, action, mouse->position().toPoint())
                             : BUTTON_NONE;
        // The id is kept rather than the index, since rows can move or change between press and
        // release.
        pressed_id = id;
        return false; // the press also makes the row current
    }
    case QEvent::MouseButtonDblClick:
        // The second click of a double click acts on nothing: the first one may have
        // replaced Accept by Cancel under the pointer.
        pressed_button = BUTTON_NONE;
        return true;
    case QEvent::MouseButtonRelease: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        const Button pressed = pressed_button;
        // Cleared before any return, so one press can give at most one click.
        pressed_button = BUTTON_NONE;
        // The action was read afresh for this event: if Accept was pressed and the row has since
        // turned to Cancel, button_at() finds Cancel or nothing, and the release is dropped.
        if (pressed == BUTTON_NONE || pressed_id != id || mouse->button() != Qt::LeftButton ||
            button_at(option.rect, action, mouse->position().toPoint()) != pressed)
            return false;
        emit button_clicked(id, pressed);
        return true;
    }
    default:
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
}

bool TransfersDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view,
                                  const QStyleOptionViewItem &option, const QModelIndex &index)
{
    if (event->type() == QEvent::ToolTip && index.column() == TransfersModel::COL_ACTIONS) {
        const int action = index.data(TransfersModel::ACTION_ROLE).toInt();
        const Button button = button_at(option.rect, action, event->pos());
        if (button != BUTTON_NONE) {
            // The cell's rectangle bounds the tip: it hides once the pointer leaves the cell.
            QToolTip::showText(event->globalPos(), spoken_button(index, button), view, option.rect);
            return true;
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}
