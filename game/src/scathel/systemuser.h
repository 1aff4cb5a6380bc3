// The name of the user who runs the program (GetUserName), at most 256 characters; "" when unknown.
#pragma once

#include <string>

std::string GetSystemUserName();
