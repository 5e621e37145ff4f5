// The DLL's entry point, linked into the DLL alone (a program has its own).
#include <windows.h>

// The DLL's entry point (the linker is told its name), in front of the C runtime's: as the process
// ends (`reserved` set), the system has already ended every other thread, wherever it was, and
// takes all memory and handles with it. The runtime would still run the DLL's static destructors
// then, and one of them waited for ever on a lock that an ended thread held (a host whose main
// returned while background queries ran stalled under Wine, one run in ten). Nothing is freed at
// that moment, as Windows asks of a DLL; an explicit unload goes through the runtime as before.
extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE, DWORD, LPVOID);
extern "C" BOOL WINAPI SntpDllEntry(HANDLE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) return TRUE;
    return DllMainCRTStartup(module, reason, reserved);
}
