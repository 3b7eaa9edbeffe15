#include "app/QuorvinApp.h"
#include "platform/encoding.h"

int main() {
    platform::InitLocale();
    CQuorvinApp app;
    app.InitInstance();
    return 0;
}
