# Precompiled headers: Qt's and the standard library's headers are parsed once per build
# instead of once per source file. Most of a source file's compile time here is those
# headers; a test file's is mostly <QtTest>, which pulls in all of Qt Core.
#
# Each header is made by one target and reused by everything compiled with the same flags: the
# core's (Qt Core and the standard library), the window's (plus Qt Widgets) and, per folder of
# tests, the tests' (plus Qt Test; see tests/CMakeLists.txt). A file compiles the same with or
# without them: they only add headers that it may include itself, and sources still include
# what they use.
#
# QUILLMOOR_PCH=OFF builds without them.

option(QUILLMOOR_PCH "Precompile Qt's and the standard library's headers" ON)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The fuzzing build (clang) compiles only the core and two small targets.
  set(QUILLMOOR_PCH OFF)
endif()

set(quillmoor_pch_core_headers
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <functional>
  <map> <memory> <mutex> <optional> <stdexcept> <string> <string_view> <thread> <utility>
  <vector>
  <QByteArray> <QDateTime> <QDir> <QElapsedTimer> <QFile> <QFileInfo> <QHash> <QList> <QMap>
  <QMetaType> <QObject> <QPointer> <QSettings> <QString> <QStringList> <QThread> <QTimer>
  <QVariant>)
set(quillmoor_pch_gui_headers ${quillmoor_pch_core_headers}
  <QAction> <QApplication> <QCheckBox> <QFont> <QGroupBox> <QHBoxLayout> <QLabel> <QLineEdit>
  <QPainter> <QPushButton> <QTabWidget> <QTextEdit> <QVBoxLayout> <QWidget>)
set(quillmoor_pch_test_headers ${quillmoor_pch_gui_headers}
  <QSignalSpy> <QTemporaryDir> <QtTest>)

# A target's file of Qt's meta-object code is empty where its classes' code is compiled with
# their sources (tests, tools): loading a precompiled header would be all it costs.
function(quillmoor_pch_skip_moc target)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# quillmoor_pch(<target> CORE|GUI|TEST): <target> makes the precompiled header of that kind.
function(quillmoor_pch target kind)
  if(NOT QUILLMOOR_PCH)
    return()
  endif()
  string(TOLOWER ${kind} kind)
  target_precompile_headers(${target} PRIVATE ${quillmoor_pch_${kind}_headers})
  if(kind STREQUAL "test")
    quillmoor_pch_skip_moc(${target})
  endif()
endfunction()

# quillmoor_pch_reuse(<target> <from>): <target> uses the precompiled header that <from> makes.
# Both must be compiled with the same definitions and options (include folders may differ):
# the compiler says so (-Winvalid-pch) and parses the headers itself where they differ.
function(quillmoor_pch_reuse target from)
  if(NOT QUILLMOOR_PCH)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${from})
  quillmoor_pch_skip_moc(${target})
endfunction()
