# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 GCC (POSIX threads flavour, for
# std::thread and std::mutex). QUILLMOOR_QT_MINGW names an installed Qt built for that target
# (scripts/windows/build_cross_qt.sh); the host tools (moc, rcc, uic) come from the build
# machine's own Qt of the same version.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT QUILLMOOR_QT_MINGW AND DEFINED ENV{QUILLMOOR_QT_MINGW})
  set(QUILLMOOR_QT_MINGW $ENV{QUILLMOOR_QT_MINGW})
endif()
if(NOT QUILLMOOR_QT_MINGW)
  message(FATAL_ERROR "Set QUILLMOOR_QT_MINGW to the Windows Qt's install folder")
endif()
# Passed on to the try_compile projects that CMake configures with this file.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLMOOR_QT_MINGW)

# OpenSSL 3 cross-built with MinGW-w64 (its DLLs go beside the exe).
if(NOT QUILLMOOR_OPENSSL_MINGW AND DEFINED ENV{QUILLMOOR_OPENSSL_MINGW})
  set(QUILLMOOR_OPENSSL_MINGW $ENV{QUILLMOOR_OPENSSL_MINGW})
endif()
if(NOT QUILLMOOR_OPENSSL_MINGW)
  set(QUILLMOOR_OPENSSL_MINGW ${CMAKE_CURRENT_LIST_DIR}/../../shared/openssl-mingw/install)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLMOOR_OPENSSL_MINGW)
set(OPENSSL_ROOT_DIR ${QUILLMOOR_OPENSSL_MINGW})
set(OPENSSL_USE_STATIC_LIBS FALSE)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QUILLMOOR_QT_MINGW} ${QUILLMOOR_OPENSSL_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH ${QUILLMOOR_QT_MINGW})
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# CTest runs the Windows tests under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine_run.sh
    ${QUILLMOOR_QT_MINGW})
