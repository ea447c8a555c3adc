/*
 * Two Qt style sheets with the same button metrics: teal for ordinary actions, dark red for the
 * Winsock repair, each with a lighter hover shade and a darker pressed one.
 */
#include "diag/diag_styles.h"

const char *const diag_btn_style = R"(
QPushButton { background-color: #0d7377; color: #ffffff; font-size: 13px; font-weight: bold; border: none; padding: 10px 16px; border-radius: 4px; text-align: center; }
QPushButton:hover { background-color: #14a085; }
QPushButton:pressed { background-color: #0a5558; }
)";

const char *const winsock_btn_style = R"(
QPushButton { background-color: #8B0000; color: #ffffff; font-size: 13px; font-weight: bold; border: none; padding: 10px 16px; border-radius: 4px; text-align: center; }
QPushButton:hover { background-color: #cc0000; }
QPushButton:pressed { background-color: #600000; }
)";
