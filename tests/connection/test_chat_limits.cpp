/*
 * Runs rows of sample text through three functions that bound or mark what a peer sends, and
 * compares the whole result with the text expected. Qt Test calls the slot ending in _data first,
 * then the slot of the same name once per row, which fetches the columns by name.
 */
#include <QtTest>

#include "connection/chat_limits.h"

using namespace chat_limits;

namespace {

// This character lies outside the 16-bit range, so the string has size 2 and tells counting
// characters from counting QString units.
const QString SMILE = QString::fromUcs4(U"\U0001F600");

QString mark(int left_out)
{
    return QStringLiteral(" [message cut: %1 more characters not shown]").arg(left_out);
}

} // namespace

class TestChatLimits : public QObject {
    Q_OBJECT
private slots:
    void peer_nickname_is_cut_to_50_data()
    {
        QTest::addColumn<QString>("received");
        QTest::addColumn<QString>("shown");
        QTest::newRow("short") << "  Bob  "
                               << "Bob";
        QTest::newRow("50") << QString(50, QLatin1Char('n')) << QString(50, QLatin1Char('n'));
        QTest::newRow("100") << QString(100, QLatin1Char('n')) << QString(50, QLatin1Char('n'));
        QTest::newRow("emoji counted as one") << SMILE.repeated(60) << SMILE.repeated(50);
        // The final x is character 64, so trimming before the cut removes nothing; the cut leaves
        // Eve and 47 blanks, which must be trimmed afterwards.
        QTest::newRow("blank after the cut")
            << QStringLiteral("Eve") + QString(60, QLatin1Char(' ')) + QStringLiteral("x") << "Eve";
        QTest::newRow("blank") << "   "
                               << "";
        QTest::newRow("line breaks become blanks")
            << QStringLiteral("Ann\nBob\u2028Eve") << QStringLiteral("Ann Bob Eve");
    }
    void peer_nickname_is_cut_to_50()
    {
        QFETCH(QString, received);
        QFETCH(QString, shown);
        QCOMPARE(peer_nickname(received), shown);
    }

    void peer_line_breaks_are_marked_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        const QString m = CONTINUATION_MARK;
        QTest::newRow("one line") << "hi"
                                  << "hi";
        QTest::newRow("LF") << "hi\nAnn: fake" << QStringLiteral("hi\n") + m + "Ann: fake";
        QTest::newRow("CR LF is one break") << "a\r\nb" << QStringLiteral("a\n") + m + "b";
        QTest::newRow("CR, NEL, separators") << QStringLiteral("a\rb\u0085c\u2028d\u2029e")
                                             << QStringLiteral("a\n%1b\n%1c\n%1d\n%1e").arg(m);
        // A break at the very end still opens a new, empty line, and that line gets its mark too.
        QTest::newRow("trailing break") << "a\n" << QStringLiteral("a\n") + m;
    }
    void peer_line_breaks_are_marked()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(marked_lines(message), shown);
    }

    void long_message_is_cut_with_a_mark_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        const QString longest(MAX_SHOWN_MESSAGE, QLatin1Char('x'));
        QTest::newRow("longest typed") << longest << longest;
        QTest::newRow("one more") << longest + QStringLiteral("y") << longest + mark(1);
        // 262144 - 229377 = 32767, the length this row expects to stay visible.
        QTest::newRow("256 KiB") << QString(262144, QLatin1Char('x')) << longest + mark(229377);
        // A character of two units that straddles the cut is left out whole.
        const QString straddling =
            QString(MAX_SHOWN_MESSAGE - 1, QLatin1Char('x')) + SMILE + QStringLiteral("z");
        // With 32767 units allowed, the pair takes units 32767 and 32768. The cut moves back to
        // 32766, and the mark counts 2 characters, the pair and z, though 3 units are dropped.
        QTest::newRow("pair at the cut")
            << straddling << QString(MAX_SHOWN_MESSAGE - 1, QLatin1Char('x')) + mark(2);
        QTest::newRow("pairs counted as characters")
            << longest + SMILE.repeated(3) << longest + mark(3);
    }
    void long_message_is_cut_with_a_mark()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(shown_message(message), shown);
    }
};

QTEST_GUILESS_MAIN(TestChatLimits)
#include "test_chat_limits.moc"
