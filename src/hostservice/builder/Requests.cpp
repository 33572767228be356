#include "Requests.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace builderd {
using json = nlohmann::json;

bool sendLine(int fd, const json& message) {
  auto text = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

json readRequestLine(int fd) {
  std::string line;
  for (char c;;) {
    auto n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the client left before it answered");
    if (c == '\n') break;
    line += c;
  }
  return json::parse(line);
}

}  // namespace builderd
