#pragma once
// The text of the exception being handled, for logs and messages at the top of a
// thread or handler. Call only inside a catch block.
#include <string>

std::string exceptionText();
