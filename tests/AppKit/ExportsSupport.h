#pragma once
// The kit's export lists as its source states them.

#include <set>
#include <string>

namespace AppKitTest {

// The functions zodezazo_app.h declares for export.
std::set<std::string> DeclaredFunctions();

}  // namespace AppKitTest
