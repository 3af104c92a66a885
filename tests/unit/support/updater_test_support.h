#pragma once
// Helpers of the updater tests: minisign signing with the test key and a small HTTP/1.1
// server on 127.0.0.1 with an ephemeral port (and the shared temporary folder).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "trellis/updater.h"

namespace updater_test {

namespace fs = std::filesystem;

inline fs::path source_dir() { return fs::path(ZEPHYN_SOURCE_DIR); }
inline fs::path test_key() { return source_dir() / "tests/keys/updater-test.key"; }
inline fs::path test_pub() { return source_dir() / "tests/keys/updater-test.pub"; }

using zephyn_test::TempDir;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Runs a shell command; its standard output, or throws when it fails.
inline std::string run(const std::string& command) {
  FILE* pipe = ::popen((command + " </dev/null 2>/dev/null").c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

// base64 of a whole file, as the manifest carries the key.
inline std::string base64_of_file(const fs::path& path) { return run("base64 -w0 '" + path.string() + "'"); }
inline std::string base64_of_text(const std::string& text, const TempDir& dir) {
  const fs::path p = dir / "b64-input";
  write_file(p, text);
  return base64_of_file(p);
}

// The .minisig text minisign writes for the file: prehashed by default, -l for legacy.
inline std::string minisign_sign(const fs::path& file, const fs::path& key, bool legacy = false) {
  const fs::path sig = file.string() + ".minisig";
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + key.string() + "' -m '" + file.string() +
      "' -x '" + sig.string() + "'");
  return read_file(sig);
}

// A fresh password-less key pair in the folder: {public key file, secret key file}.
inline std::pair<fs::path, fs::path> minisign_keypair(const TempDir& dir, const std::string& name) {
  const fs::path pub = dir / (name + ".pub");
  const fs::path sec = dir / (name + ".key");
  run("minisign -G -f -W -p '" + pub.string() + "' -s '" + sec.string() + "'");
  return {pub, sec};
}

// A one-shot latch with a bounded wait.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One accepted connection; the server closes it after the handler returns.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  void send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // A complete answer with Content-Length.
  void respond(int status, const std::string& reason, const std::string& body,
               const std::string& extra_headers = "") {
    send("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body);
  }

 private:
  int fd_;
};

using Handler = std::function<void(const Request&, Connection&)>;

// Serves one connection at a time; unknown paths get 404.
class HttpServer {
 public:
  HttpServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void route(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
  }
  // A fixed answer.
  void route(const std::string& path, int status, const std::string& reason, const std::string& body,
             const std::string& extra_headers = "") {
    route(path, [=](const Request&, Connection& c) { c.respond(status, reason, body, extra_headers); });
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.target);
    return out;
  }

 private:
  void serve() {
    while (true) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  void handle(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    Request request;
    std::istringstream lines(head.substr(0, head.find("\r\n\r\n")));
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream first(line);
    first >> request.method >> request.target;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers[name] = value;
    }
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      auto it = routes_.find(request.target);
      if (it != routes_.end()) handler = it->second;
    }
    Connection connection(fd);
    if (handler)
      handler(request, connection);
    else
      connection.respond(404, "Not Found", "");
  }

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// The release manifest of one update, with the package's signature.
inline std::string release_json(const std::string& version, const std::string& url, const std::string& signature) {
  return trellis::Json{{"version", version},
                       {"platforms", {{"linux-x86_64-appimage", {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

inline trellis::Updater build_updater(std::vector<std::string> endpoints, const std::string& version = "1.6.0-zephyn.4") {
  trellis::UpdaterSettings settings;
  settings.endpoints = std::move(endpoints);
  settings.pubkey = base64_of_file(test_pub());
  std::string error;
  auto updater = trellis::Updater::build(settings, *trellis::SemVer::parse(version), &error);
  if (!updater) throw std::runtime_error(error);
  return std::move(*updater);
}

// Sets or clears an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace updater_test
