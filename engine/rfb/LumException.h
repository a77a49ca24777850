#pragma once
// Failures of the RFB client's socket side (connect, short reads).
#include <exception>
#include <string>

#include "common/UException.h"

namespace rfb {

class LumException : public UException {
public:
    explicit LumException(const std::string& text) : UException(text) {}
    // Keeps the exception it wraps so a handler further up can look at it.
    LumException(const std::string& text, std::exception_ptr cause)
        : UException(text), cause_(std::move(cause)) {}

    virtual const char* name() const noexcept { return "Lum Exception"; }
    virtual const char* className() const noexcept { return "LumException"; }
    const std::exception_ptr& cause() const noexcept { return cause_; }

private:
    std::exception_ptr cause_;
};

}  // namespace rfb

// The engine names it without the namespace.
using rfb::LumException;
