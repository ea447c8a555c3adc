#pragma once

// Style sheets set on the Diagnostics tab's buttons themselves, so that they keep their colours
// under either window theme.
extern const char *const diag_btn_style;
extern const char *const winsock_btn_style;
