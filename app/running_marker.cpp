#include "app/running_marker.h"

#ifdef _WIN32
#include <windows.h>
#endif

void mark_program_running()
{
#ifdef _WIN32
    // Never closed: the system releases it when the process ends, however it ends. Another
    // running Quillmoor holding the same name is fine (both handles refer to one mutex).
    if (!::CreateMutexW(nullptr, FALSE, L"Global\\Ravelstone.Quillmoor"))
        ::CreateMutexW(nullptr, FALSE, L"Local\\Ravelstone.Quillmoor");
#endif
}
