// The HTTP server of a zkemu recover run: serves the files of one recovery image on a free
// loopback port, each only by its exact path in the image, for as long as the object lives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "emulator/recover/PreparedImage.h"

namespace httplib {
class Server;
}

namespace zkemu {

class ImageServer {
 public:
  ImageServer();
  ~ImageServer();
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;

  // Listens on 127.0.0.1; false with *error when no port can be had.
  bool Start(const PreparedImage& image, std::string* error);
  // "http://127.0.0.1:PORT/", the download URL of the image.
  std::string Url() const;
  // Requests answered so far, and those of them answered 404.
  uint64_t Requests() const;
  uint64_t NotFound() const;

 private:
  struct State;
  std::unique_ptr<httplib::Server> server_;
  std::shared_ptr<State> state_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace zkemu
