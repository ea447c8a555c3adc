/*
 * Builds the start-up picture in memory and wraps it in a splash screen. A standard exception on
 * the way costs only the splash: the caller gets null, which it must test for, and the start can
 * go on.
 */
#include "app/splash.h"

#include <exception>
#include <stdexcept>

#include <QColor>
#include <QFileInfo>
#include <QFont>
#include <QPainter>
#include <QPixmap>

#include "app/app_constants.h"
#include "app/resources.h"
#include "common/console.h"

// QPixmap needs a running QGuiApplication, so this cannot be called before that is created.
std::unique_ptr<QSplashScreen> create_splash()
{
    try {
        const QString path = resource_path(QStringLiteral("splash.png"));
        QPixmap pixmap;
        if (QFileInfo::exists(path)) {
            pixmap.load(path);
            // A failed load shows only as a null pixmap. An absent file is no error and takes the
            // plain canvas below.
            if (pixmap.isNull())
                throw std::runtime_error("Null pixmap");
            pixmap = pixmap.scaled(800, 600, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        } else {
            pixmap = QPixmap(800, 600);
            pixmap.fill(QColor(20, 20, 20));
        }

        QPainter painter(&pixmap);
        painter.setPen(QColor(255, 255, 255));
        // Read after scaling, because the aspect ratio is kept: a square image becomes 600 x 600,
        // not 800 x 600.
        const int width = pixmap.width();
        const int height = pixmap.height();
        // Qt rectangles include both edges: top 40 and bottom 100 make a height of 61.
        painter.setFont(QFont(QStringLiteral("Courier"), 38, QFont::Bold));
        painter.drawText(QRect(0, 40, width, 61), Qt::AlignCenter | Qt::AlignVCenter, APP_NAME);
        painter.setFont(QFont(QStringLiteral("Courier"), 14, QFont::Bold));
        // On a canvas 600 high this band runs from y 500 to 550.
        painter.drawText(QRect(0, height - 100, width, 51), Qt::AlignCenter | Qt::AlignVCenter,
                         ORG_NAME);
        // Painting has to end before the pixmap is handed to the splash screen.
        painter.end();

        return std::make_unique<QSplashScreen>(pixmap, Qt::WindowStaysOnTopHint);
    } catch (const std::exception &e) {
        console_line(std::string("Splash error: ") + e.what());
        return nullptr;
    }
}

QStringList splash_messages()
{
    return {QStringLiteral("Initializing Quillmoor v3.6..."),
            QStringLiteral("Detecting all local network interfaces..."),
            QStringLiteral("Configuring direct peer-to-peer connections..."),
            QStringLiteral("Loading connection reliability engine..."),
            QStringLiteral("Starting server listener..."),
            QStringLiteral("System ready!")};
}
