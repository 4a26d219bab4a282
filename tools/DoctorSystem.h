#pragma once
// What `doctor` asks of the system it runs on, where the systems differ:
// who holds the log's lock, and the registry views in which a host of each
// width looks for the Controller class. One file per system
// (DoctorSystem_posix.cpp, DoctorSystem_win.cpp).

#include <cstdint>
#include <string>
#include <vector>

namespace Tools {

// Who holds the lock of the log at logPath, as a phrase that completes
// "the log's lock is held by ...": the process where the system can tell,
// else why it cannot.
std::string DescribeLogLockHolder(const std::string& logPath);

struct RegistryView {
    std::string name;     // e.g. "the 32-bit registry view": where its hosts look
    uint32_t access = 0;  // the registry access bits that select the view
};

// Every view a host of this system may look in.
std::vector<RegistryView> RegistryViews();

// How an operator registers the class in that view.
std::string RegistrationFix(const RegistryView& view);

}  // namespace Tools
