// quillmoor.exe's resources, read back the way Windows reads them: the version information
// (Explorer's Details tab, Apps & features) and the application manifest.

#include <string>
#include <vector>

#include <windows.h>

#include <QCoreApplication>
#include <QDir>
#include <QtTest>

#include "app/app_version.h"

namespace {

// A relative path in the macro is resolved against the folder of this test's own executable, so
// the result does not depend on the working directory.
std::wstring exe_path()
{
    const QString path = QDir(QCoreApplication::applicationDirPath())
                             .filePath(QStringLiteral(QUILLMOOR_EXE_FROM_TEST));
    return QDir::toNativeSeparators(QDir::cleanPath(path)).toStdWString();
}

// Looks in one string table, picked by its fixed language and code page key; a string stored under
// another table, or missing, comes back empty, so the comparison that follows fails and shows the
// expected text.
QString version_string(const std::vector<char> &info, const wchar_t *key)
{
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
    void *value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), query.c_str(), &value, &length) || length == 0)
        return {};
    // The value points into `info` rather than to memory of its own, so it is copied into a
    // QString here.
    return QString::fromWCharArray(static_cast<const wchar_t *>(value)).trimmed();
}

} // namespace

class TestExeResources : public QObject {
    Q_OBJECT

private slots:
    void version_information_names_the_program()
    {
        const std::wstring exe = exe_path();
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
        QVERIFY2(size > 0, "quillmoor.exe has no version information");
        std::vector<char> info(size);
        QVERIFY(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

        QCOMPARE(version_string(info, L"CompanyName"), QStringLiteral("Ravelstone"));
        QCOMPARE(version_string(info, L"ProductName"), QStringLiteral("Quillmoor"));
        QCOMPARE(version_string(info, L"ProductVersion"), APP_VERSION);
        QCOMPARE(version_string(info, L"FileVersion"), APP_VERSION);
        QCOMPARE(version_string(info, L"OriginalFilename"), QStringLiteral("quillmoor.exe"));
        QVERIFY(!version_string(info, L"FileDescription").isEmpty());

        void *fixed = nullptr;
        UINT length = 0;
        // The root block is the binary version record, which is kept apart from the strings above
        // and can disagree with them.
        QVERIFY(VerQueryValueW(info.data(), L"\\", &fixed, &length));
        QVERIFY(length >= sizeof(VS_FIXEDFILEINFO));
        const auto *file_info = static_cast<const VS_FIXEDFILEINFO *>(fixed);
        const QStringList parts = APP_VERSION.split(QLatin1Char('.'));
        // The upper half of the binary version holds major and minor as 16 bits each: "2.7.1"
        // gives (2 << 16) | 7 = 0x00020007. A missing part reads as 0, and later parts are not
        // compared.
        const DWORD major = parts.value(0).toUInt();
        const DWORD minor = parts.value(1).toUInt();
        QCOMPARE(file_info->dwFileVersionMS, (major << 16) | minor);
        QCOMPARE(file_info->dwProductVersionMS, (major << 16) | minor);
        QCOMPARE(file_info->dwFileType, DWORD(VFT_APP));
    }

    void manifest_declares_what_the_program_relies_on()
    {
        const std::wstring exe = exe_path();
        // Mapped as data, so none of the program's code runs and its imports are not resolved.
        HMODULE module = LoadLibraryExW(exe.c_str(), nullptr,
                                        LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        QVERIFY2(module != nullptr, "cannot load quillmoor.exe as a resource file");
        HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
        QVERIFY2(found != nullptr, "quillmoor.exe has no application manifest");
        const auto *bytes = static_cast<const char *>(LockResource(LoadResource(module, found)));
        // The resource's bytes belong to the mapped module, so the text must be copied out before
        // FreeLibrary. The size is passed because a resource need not end in a null.
        const QString manifest =
            QString::fromUtf8(bytes, static_cast<qsizetype>(SizeofResource(module, found)));
        FreeLibrary(module);

        // Windows 10 and 11.
        QVERIFY(manifest.contains(QLatin1String("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")));
        QVERIFY(manifest.contains(QLatin1String("<longPathAware")));
        // Matched apart from the opening tag, which may carry a namespace attribute between its
        // name and the ">".
        QVERIFY(manifest.contains(QLatin1String(">true</longPathAware>")));
        QVERIFY(manifest.contains(QLatin1String(">PerMonitorV2</dpiAwareness>")));
        QVERIFY(manifest.contains(QLatin1String(">UTF-8</activeCodePage>")));
        QVERIFY(manifest.contains(QLatin1String("level=\"asInvoker\"")));
    }
};

// Without a GUI, but with a QCoreApplication, which applicationDirPath() needs.
QTEST_GUILESS_MAIN(TestExeResources)
#include "test_exe_resources.moc"
