#pragma once
// Fatal errors of the framework: a programming error or broken invariant stops the
// program with a fixed message. It is an exception so that boundaries (GTK callbacks,
// posted tasks, threads) can contain it; uncaught, it ends the process with the message.
#include <exception>
#include <string>
#include <string_view>

namespace kiv {

class Panic : public std::exception {
public:
    explicit Panic(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

[[noreturn]] void panic(std::string message);

}  // namespace kiv
