#pragma once
// The development server's one logger: plain lines on standard error.
// Callers never pass secrets (tokens, passwords, query strings of storage URLs) to it.
#include <string_view>

#include <fmt/format.h>

namespace devserver::log {

void write(std::string_view level, std::string_view text);

template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  write("INFO", fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  write("WARN", fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  write("ERROR", fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace devserver::log
