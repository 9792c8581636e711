#include <windows.h>

#include <stdio.h>

#include "com_kelvra_tessaron_resolution_Pixaron.h"

namespace {

constexpr const char kUser32[] = "user32.dll";
constexpr const char kEnumDisplaySettings[] = "EnumDisplaySettingsA";
constexpr const char kResolutionFormat[] = "Screen resolution, in pixels: %d x %d\n";
constexpr const char kChangedFormat[] = "Changed  %d";

// The full ANSI record, with no room for private driver data.
constexpr WORD kModeRecordSize = 156;
static_assert(sizeof(DEVMODEA) == kModeRecordSize, "DEVMODEA must be the full ANSI record");

using EnumDisplaySettingsFn = BOOL(WINAPI *)(LPCSTR, DWORD, DEVMODEA *);

} // namespace

JNIEXPORT void JNICALL Java_com_kelvra_tessaron_resolution_Pixaron_changePixaron(JNIEnv *, jclass,
                                                                                 jint width,
                                                                                 jint height) {
    DEVMODEA mode;
    ZeroMemory(&mode, sizeof mode);
    mode.dmSize = kModeRecordSize;

    // Without user32 or its query the record stays zeroed; the change is still made.
    HMODULE user32 = LoadLibraryA(kUser32);
    if (user32 != nullptr) {
        auto query = reinterpret_cast<EnumDisplaySettingsFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(user32, kEnumDisplaySettings)));
        if (query != nullptr) {
            query(nullptr, ENUM_CURRENT_SETTINGS, &mode);
        }
    }
    printf(kResolutionFormat, static_cast<int>(mode.dmPelsWidth),
           static_cast<int>(mode.dmPelsHeight));

    // Only width and height are requested: depth, refresh rate and position stay as they are.
    mode.dmPelsWidth = static_cast<DWORD>(width);
    mode.dmPelsHeight = static_cast<DWORD>(height);
    mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
    printf(kChangedFormat, static_cast<int>(ChangeDisplaySettingsA(&mode, 0)));

    if (user32 != nullptr) {
        FreeLibrary(user32);
    }
}
