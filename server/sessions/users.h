// The users a server accepts, as its settings list them.
#pragma once

#include <string>
#include <vector>

namespace shd {

struct ServerUser {
  std::string name;
  std::string passwordHash;  // a CPasswordHash line, never a clear password
  std::vector<std::string> groups;
  bool admin = false;
};

}  // namespace shd
