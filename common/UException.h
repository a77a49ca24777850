#pragma once
// The programs' own exception: carries the text that ends up in a log line or a message.
#include <stdexcept>
#include <string>

class UException : public std::runtime_error {
public:
    explicit UException(const std::string& text) : std::runtime_error(text) {}
};
