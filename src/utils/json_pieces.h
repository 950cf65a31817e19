#pragma once

// Compact JSON text written in pieces of moderate size and joined only where a reply is sent.
// A large result (the task list) is written straight into one, so no tree is built for it and
// no large buffer is regrown (and handed back to the system) on every call.
//
//   JsonPieces text;
//   text.tail() += "[";  ...  text.tail() += "]";
//   std::string joined = text.joined();

#include <cstddef>
#include <string>
#include <vector>

namespace tarnwick::utils {

class JsonPieces {
  public:
    // The piece to append to; a fresh one is started once the last one is full. A value may
    // run across pieces: only the joined text is JSON.
    std::string& tail();
    std::size_t size() const;
    std::string joined() const;
    void append_to(std::string& out) const;

  private:
    std::vector<std::string> pieces_;
};

}  // namespace tarnwick::utils
