#pragma once
// This user's entry in the system's account database.
#include <string>

namespace platform {

struct Account {
    std::string name;
    std::string home;
};

// The entry of the process's real user; empty fields when the system has
// none for it.
Account CurrentAccount();

}  // namespace platform
