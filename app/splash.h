#pragma once

#include <memory>

#include <QSplashScreen>
#include <QStringList>

// The start-up splash: "splash.png" scaled into 800 x 600, or a plain dark canvas, with the
// application's and the organisation's names painted on it. Nothing when the image cannot be
// read ("Splash error: ..." on the console).
std::unique_ptr<QSplashScreen> create_splash();

// The six start-up messages, in order.
QStringList splash_messages();
