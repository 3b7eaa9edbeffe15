#include <string_view>

#include "app/QuorvinApp.h"
#include "platform/encoding.h"
#include "setup/DesktopShortcut.h"

int main(int argc, char** argv) {
    platform::InitLocale();
    CQuorvinApp app;
    for (int i = 1; i < argc; ++i) {
        app.m_bRepair = app.m_bRepair || std::string_view(argv[i]) == kRepairArgument;
    }
    app.InitInstance();
    return 0;
}
