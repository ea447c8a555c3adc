#pragma once

class QWidget;

// Enter or Return on a focused push button of `window` presses it, as Space does. Qt gives
// buttons outside dialogs only Space. Lives as long as the window.
void enter_presses_buttons(QWidget *window);
