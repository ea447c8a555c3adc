/*
 * Checks, as plain string-in, string-out calls, how an announced name becomes one a file can be
 * saved under. final_component cuts off the path, safe_name replaces what the chosen platform or a
 * reader could trip over and limits the length, and candidate numbers a name that is taken. The
 * stages lean on each other: final_component may leave an empty string or "..", and safe_name
 * turns both into FALLBACK_NAME. The platform is an argument of safe_name, so the Windows and
 * POSIX rules are both checked on whatever system runs the tests.
 */
#include <QtTest>

#include "transfer/receive_names.h"

using namespace receive_names;

// A slot ending in _data fills the table for the slot of the same name, which Qt Test then runs
// once per row. The names in addColumn must match those in QFETCH, and each row streams its values
// in column order and with the column types.
class TestReceiveNames : public QObject {
    Q_OBJECT
private slots:
    // Slash and backslash both separate, whatever the system, and only the text after the last of
    // either is kept: "a\b/c\d.bin" gives "d.bin".
    void reduces_to_final_component_data()
    {
        QTest::addColumn<QString>("announced");
        QTest::addColumn<QString>("component");
        QTest::newRow("plain") << "report.pdf"
                               << "report.pdf";
        QTest::newRow("slashes") << "a/b/c.txt"
                                 << "c.txt";
        QTest::newRow("backslash climb") << "..\\x.txt"
                                         << "x.txt";
        QTest::newRow("mixed") << "a\\b/c\\d.bin"
                               << "d.bin";
        QTest::newRow("absolute") << "/etc/passwd"
                                  << "passwd";
        // Nothing follows the last separator, so the result is empty; the function does not step
        // back to "dir".
        QTest::newRow("trailing slash") << "dir/"
                                        << "";
        // The climb comes through unchanged, because this step only cuts and leaves replacing such
        // a name to safe_name.
        QTest::newRow("climb") << "a/.."
                               << "..";
    }
    void reduces_to_final_component()
    {
        QFETCH(QString, announced);
        QFETCH(QString, component);
        QCOMPARE(final_component(announced), component);
    }

    void numbers_taken_names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("report.pdf") << "report.pdf"
                                    << "report_1.pdf"
                                    << "report_2.pdf";
        QTest::newRow("archive.tar.gz") << "archive.tar.gz"
                                        << "archive.tar_1.gz"
                                        << "archive.tar_2.gz";
        // A dot at the very start begins no extension, so the number goes to the end and the name
        // stays hidden.
        QTest::newRow(".bashrc") << ".bashrc"
                                 << ".bashrc_1"
                                 << ".bashrc_2";
        QTest::newRow("README") << "README"
                                << "README_1"
                                << "README_2";
        // The last dot splits the name even with nothing after it: "notes", then "_1", then ".".
        QTest::newRow("notes.") << "notes."
                                << "notes_1."
                                << "notes_2.";
        // The split is at the last dot, index 8, so the two leading dots stay part of the stem.
        QTest::newRow("..hidden.txt") << "..hidden.txt"
                                      << "..hidden_1.txt"
                                      << "..hidden_2.txt";
    }
    void numbers_taken_names()
    {
        QFETCH(QString, name);
        QFETCH(QString, first);
        QFETCH(QString, second);
        // Number 0 gives the name itself, so counting up from 0 tries the plain name first.
        QCOMPARE(candidate(name, 0), name);
        QCOMPARE(candidate(name, 1), first);
        QCOMPARE(candidate(name, 2), second);
    }

    void makes_names_safe_data()
    {
        QTest::addColumn<QString>("component");
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("safe");
        // These rows hold on both platforms, so each is added twice, with the system in its label
        // to keep the two apart in the results.
        for (const bool windows : {false, true}) {
            const char *os = windows ? "windows: " : "posix: ";
            // A lambda's deduced return type drops the reference that newRow returns, so row hands
            // back the address and each use dereferences it before streaming values.
            auto row = [&](const char *label) {
                return &QTest::newRow(qPrintable(QString::fromLatin1(os) + QLatin1String(label)));
            };
            *row("ordinary") << "report.pdf" << windows << "report.pdf";
            *row("empty") << "" << windows << FALLBACK_NAME;
            *row("dot") << "." << windows << FALLBACK_NAME;
            *row("dot dot") << ".." << windows << FALLBACK_NAME;
            *row("NUL byte") << QString::fromUtf8("a\0b.txt", 7) << windows << "a_b.txt";
            *row("controls") << "x\ny\tz\x1b\x7f" << windows << "x_y_z__";
            *row("unicode kept") << QStringLiteral("résumé ✓.txt") << windows
                                 << QStringLiteral("résumé ✓.txt");
            // Bidirectional controls would show "invoice_exe.pdf" for an .exe.
            *row("right-to-left override")
                << QString::fromUtf8("invoice_\u202Efdp.exe") << windows << "invoice__fdp.exe";
            *row("bidi marks and embeddings")
                << QString::fromUcs4(U"a\u200Eb\u200Fc\u202Ad\u202Be\u202Cf\u202Dg.txt") << windows
                << "a_b_c_d_e_f_g.txt";
            *row("bidi isolates") << QString::fromUcs4(U"\u2066x\u2067y\u2068z\u2069\u061C.txt")
                                  << windows << "_x_y_z__.txt";
            // Separators would hide the real extension on a line of its own.
            *row("line and paragraph separators")
                << QString::fromUcs4(U"report.pdf\u2028\u2028\u2029payload.exe") << windows
                << "report.pdf___payload.exe";
            *row("C1 controls, zero width, soft hyphen")
                << QString::fromUcs4(U"a\u0085b\u009Bc\u200Bd\u00ADe\uFEFF.txt") << windows
                << "a_b_c_d_e_.txt";
            *row("emoji and combining marks kept")
                << QString::fromUcs4(U"\U0001F600 cafe\u0301.txt") << windows
                << QString::fromUcs4(U"\U0001F600 cafe\u0301.txt");
        }
        // From here on the platforms differ. Colons, device names and trailing dots are ordinary
        // in POSIX names and must survive there.
        QTest::newRow("posix keeps colon") << "a:b?.txt" << false << "a:b?.txt";
        QTest::newRow("posix keeps CON") << "CON" << false << "CON";
        QTest::newRow("posix keeps trailing dot") << "notes." << false << "notes.";
        QTest::newRow("windows forbidden")
            << "a<b>c:d\"e|f?g*h.txt" << true << "a_b_c_d_e_f_g_h.txt";
        // On NTFS the colon would address a stream of file.txt instead of a file with this whole
        // name.
        QTest::newRow("windows stream") << "file.txt:secret" << true << "file.txt_secret";
        QTest::newRow("windows CON") << "CON" << true << "_CON";
        QTest::newRow("windows con.txt") << "con.txt" << true << "_con.txt";
        // The device check takes the part before the first dot and ignores case: "Nul.tar.gz" is
        // judged by "Nul".
        QTest::newRow("windows Nul.tar.gz") << "Nul.tar.gz" << true << "_Nul.tar.gz";
        QTest::newRow("windows COM1") << "COM1.log" << true << "_COM1.log";
        QTest::newRow("windows lpt9") << "lpt9" << true << "_lpt9";
        // Spaces between the device name and the dot do not hide it, and they stay in the result.
        QTest::newRow("windows AUX with space") << "AUX .txt" << true << "_AUX .txt";
        QTest::newRow("windows com0") << "com0.txt" << true << "_com0.txt";
        // Windows counts superscript one, two and three as port digits, so they need the prefix as
        // much as COM1 does.
        QTest::newRow("windows COM superscript one")
            << QStringLiteral("COM\u00B9") << true << QStringLiteral("_COM\u00B9");
        QTest::newRow("windows com superscript two")
            << QStringLiteral("com\u00B2.txt") << true << QStringLiteral("_com\u00B2.txt");
        QTest::newRow("windows Com superscript three")
            << QStringLiteral("Com\u00B3.tar.gz") << true << QStringLiteral("_Com\u00B3.tar.gz");
        QTest::newRow("windows LPT superscript one")
            << QStringLiteral("LPT\u00B9.log") << true << QStringLiteral("_LPT\u00B9.log");
        QTest::newRow("windows lpt superscript two")
            << QStringLiteral("lpt\u00B2") << true << QStringLiteral("_lpt\u00B2");
        QTest::newRow("windows lPt superscript three")
            << QStringLiteral("lPt\u00B3 .doc") << true << QStringLiteral("_lPt\u00B3 .doc");
        QTest::newRow("windows CONIN$") << "CONIN$" << true << "_CONIN$";
        QTest::newRow("windows conin$.txt") << "conin$.txt" << true << "_conin$.txt";
        QTest::newRow("windows CONOUT$") << "CONOUT$" << true << "_CONOUT$";
        QTest::newRow("windows ConOut$.tar.gz") << "ConOut$.tar.gz" << true << "_ConOut$.tar.gz";
        // Two rules meet here: the trailing dot is dropped and the device name that remains is
        // prefixed.
        QTest::newRow("windows CONOUT$ trailing dot") << "CONOUT$." << true << "_CONOUT$";
        QTest::newRow("posix keeps CONIN$") << "CONIN$" << false << "CONIN$";
        // Only a whole device name is prefixed. Superscript four, CONIN without its dollar sign,
        // COM10 and CONSOLE merely resemble one and stay unchanged.
        QTest::newRow("windows COM superscript four allowed")
            << QStringLiteral("COM\u2074") << true << QStringLiteral("COM\u2074");
        QTest::newRow("windows CONIN allowed") << "CONIN" << true << "CONIN";
        QTest::newRow("windows COM10 allowed") << "COM10" << true << "COM10";
        QTest::newRow("windows CONSOLE allowed") << "CONSOLE" << true << "CONSOLE";
        // Dots and spaces are stripped from the end in any mixture. In the next row that leaves
        // nothing, hence the fallback.
        QTest::newRow("windows trailing dots") << "notes. . " << true << "notes";
        QTest::newRow("windows only dots") << "..." << true << FALLBACK_NAME;
    }
    void makes_names_safe()
    {
        QFETCH(QString, component);
        QFETCH(bool, windows);
        QFETCH(QString, safe);
        QCOMPARE(safe_name(component, windows), safe);
    }

    void limits_name_length()
    {
        // 300 two-byte characters and an extension: cut between characters, extension kept.
        const QString long_name = QString(300, QChar(0x00E9)) + QStringLiteral(".txt");
        const QString safe = safe_name(long_name, false);
        QVERIFY(safe.toUtf8().size() <= MAX_NAME_BYTES);
        QVERIFY(safe.endsWith(QLatin1String(".txt")));
        // 125 characters of 2 bytes and the 4-byte extension make 254 bytes; one more character
        // would make 256.
        QCOMPARE(safe, QString(125, QChar(0x00E9)) + QStringLiteral(".txt"));

        // Four-byte characters are never split.
        const QString emoji = QString::fromUcs4(U"\U0001F600").repeated(100);
        // 63 characters of 4 bytes are 252 bytes, and a 64th would make 256. Each is two QChars,
        // so a cut counted in QChars could leave half a character.
        QCOMPARE(safe_name(emoji, false), QString::fromUcs4(U"\U0001F600").repeated(63));

        // A numbered name still fits.
        const QString numbered = candidate(safe, 12345);
        // The suffix adds 6 bytes to a name of 254, so candidate has to shorten the stem again
        // while keeping number and extension whole.
        QVERIFY(numbered.toUtf8().size() <= MAX_NAME_BYTES);
        QVERIFY(numbered.endsWith(QLatin1String("_12345.txt")));
    }
};

// Only string functions run here, so a core application without a display is enough.
QTEST_GUILESS_MAIN(TestReceiveNames)
#include "test_receive_names.moc"
