#include "ui/enter_presses_buttons.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>

namespace {

class EnterPressesButtons : public QObject {
public:
    explicit EnterPressesButtons(QWidget *owner) : QObject(owner), window(owner) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto *button = qobject_cast<QPushButton *>(watched);
        if (!button || button->window() != window || !button->isEnabled())
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        button->click();
        return true;
    }

private:
    QWidget *window;
};

} // namespace

void enter_presses_buttons(QWidget *window)
{
    // On the application: key events go to whichever button has the focus, also to the
    // rows' buttons that the transfers table makes later.
    qApp->installEventFilter(new EnterPressesButtons(window));
}
