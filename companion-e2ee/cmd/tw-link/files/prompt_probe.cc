// Asks for a password the way the connection commands do, for the terminal tests: "prompt" with
// neither a password file nor password input, "stdin" with password input. Prints what it got
// and whether the terminal on standard input echoes again afterwards.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/io.h"
#include "companion-e2ee/cmd/tw-link/files/connection_source.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  base::FdReader in(STDIN_FILENO);
  auto password =
      twlink::loadIDPassword("", mode == "stdin", twlink::PasswordInput{&in, STDIN_FILENO});
  if (password) {
    std::printf("password:%zu:%.*s\n", password->size(), static_cast<int>(password->size()),
                reinterpret_cast<const char*>(password->data()));
  } else {
    std::printf("error:%s\n", password.error().Message().c_str());
  }
  struct termios t {};
  if (::tcgetattr(STDIN_FILENO, &t) == 0)
    std::printf("echo:%s\n", (t.c_lflag & ECHO) ? "on" : "off");
  return 0;
}
