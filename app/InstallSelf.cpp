#include "app/InstallSelf.h"

// Self-installation is not built yet: every copy runs where it is.
bool InstallSelf() {
    return true;
}
