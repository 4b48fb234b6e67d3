#include "emulator/recover/ImageServer.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <vector>

namespace zkemu {

struct ImageServer::State {
  std::map<std::string, ImageFile> files;  // by URL path
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> notFound{0};
};

namespace {

constexpr size_t kChunk = 1 << 20;

// Streams the file in chunks, so that a large image is never held whole in memory.
void ServeFile(const ImageFile& file, httplib::Response& response) {
  auto in = std::make_shared<std::ifstream>(file.host, std::ios::binary);
  auto chunk = std::make_shared<std::vector<char>>(kChunk);
  response.set_content_provider(
      file.size, "application/octet-stream",
      [in, chunk](size_t offset, size_t length, httplib::DataSink& sink) {
        in->seekg(static_cast<std::streamoff>(offset));
        const size_t want = std::min(length, chunk->size());
        in->read(chunk->data(), static_cast<std::streamsize>(want));
        const auto got = static_cast<size_t>(in->gcount());
        // A file that shrank under the server ends the response short, as a broken server would.
        return got != 0 && sink.write(chunk->data(), got);
      });
}

}  // namespace

ImageServer::ImageServer() : server_(std::make_unique<httplib::Server>()), state_(std::make_shared<State>()) {}

ImageServer::~ImageServer() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

bool ImageServer::Start(const PreparedImage& image, std::string* error) {
  for (const ImageFile& f : image.files) {
    state_->files["/" + f.path] = f;
  }
  std::shared_ptr<State> state = state_;
  server_->Get(".*", [state](const httplib::Request& request, httplib::Response& response) {
    ++state->requests;
    const auto it = state->files.find(request.path);
    if (it == state->files.end()) {
      ++state->notFound;
      response.status = 404;
      return;
    }
    ServeFile(it->second, response);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    *error = "cannot listen on a loopback port";
    return false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Listening already (bound above); running means the accept loop has begun.
  for (int i = 0; i < 1000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string ImageServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
uint64_t ImageServer::Requests() const { return state_->requests; }
uint64_t ImageServer::NotFound() const { return state_->notFound; }

}  // namespace zkemu
