#pragma once
// Helpers of the updater tests: minisign signing with the test key and a small HTTP/1.1
// server (https by default) on 127.0.0.1 with an ephemeral port (and the shared temporary
// folder).
#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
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

// The trusted comment a release is signed with: its version and the file's name.
inline std::string release_comment(const std::string& version, const fs::path& file) {
  return "version:" + version + " file:" + file.filename().string();
}

// The .minisig text minisign writes for the file: prehashed by default, -l for legacy.
// The trusted comment names the release (release_comment) unless one is given; with
// neither a version nor a comment it is minisign's own (no version).
inline std::string minisign_sign(const fs::path& file, const fs::path& key, bool legacy = false,
                                 const std::string& version = "1.7.0",
                                 std::optional<std::string> trusted_comment = std::nullopt) {
  const fs::path sig = file.string() + ".minisig";
  if (!trusted_comment && !version.empty()) trusted_comment = release_comment(version, file);
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + key.string() + "' -m '" + file.string() +
      "' -x '" + sig.string() + "'" + (trusted_comment ? " -t '" + *trusted_comment + "'" : ""));
  return read_file(sig);
}

// Bytes that pass for an AppImage: an ELF header with the type-2 magic, then `body`.
inline std::string appimage_bytes(const std::string& body) {
  std::string head("\x7f" "ELF\x02\x01\x01\x00" "AI\x02\x00\x00\x00\x00\x00", 16);
  return head + body;
}

// A certificate for 127.0.0.1, made once per test program, that the updaters of the
// tests trust for that host.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};
inline const TestCert& test_cert() {
  static const TestCert cert = [] {
    TempDir dir("updater-cert");
    const fs::path c = dir / "cert.pem";
    const fs::path k = dir / "key.pem";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" + k.string() + "' -out '" + c.string() + "'");
    return TestCert{read_file(c), read_file(k)};
  }();
  return cert;
}

// A real .deb and .rpm of a small tree (version 1.7.0), made by the project's package
// builder (tests/packages/make-small-packages): by the ctest fixture, which names their
// folder in ZEPHYN_TEST_PACKAGES, or once here when the test program runs on its own.
struct RealPackages {
  fs::path deb;
  fs::path rpm;
  std::string deb_bytes;
  std::string rpm_bytes;
};
inline const RealPackages& real_packages() {
  static const RealPackages packages = [] {
    fs::path folder;
    if (const char* made = std::getenv("ZEPHYN_TEST_PACKAGES"); made && *made) {
      folder = made;
    } else {
      static const TempDir own("updater-packages");
      folder = own / "out";
      // Past the stand-in package managers a test may have put first on PATH.
      run("env PATH=/usr/bin:/bin '" + (source_dir() / "tests/packages/make-small-packages").string() + "' '" +
          folder.string() + "'");
    }
    RealPackages p;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".deb") p.deb = entry.path();
      if (entry.path().extension() == ".rpm") p.rpm = entry.path();
    }
    if (p.deb.empty() || p.rpm.empty()) throw std::runtime_error("no .deb and .rpm in " + folder.string());
    p.deb_bytes = read_file(p.deb);
    p.rpm_bytes = read_file(p.rpm);
    return p;
  }();
  return packages;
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
  Connection(GIOStream* stream, const std::atomic<bool>* stopping) : stream_(stream), stopping_(stopping) {}
  // False once the peer is gone.
  bool send(const std::string& data) {
    return g_output_stream_write_all(g_io_stream_get_output_stream(stream_), data.data(), data.size(), nullptr,
                                     nullptr, nullptr) != FALSE;
  }
  // A complete answer with Content-Length.
  void respond(int status, const std::string& reason, const std::string& body,
               const std::string& extra_headers = "") {
    send("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body);
  }
  // Sends `piece` every `every` until the peer is gone, the server stops or `limit`
  // has passed: a server that never quite stops and never gets on.
  void trickle(const std::string& piece, std::chrono::milliseconds every, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!stopping_->load() && std::chrono::steady_clock::now() < end) {
      if (!send(piece)) return;
      std::this_thread::sleep_for(every);
    }
  }

 private:
  GIOStream* stream_;
  const std::atomic<bool>* stopping_;
};

using Handler = std::function<void(const Request&, Connection&)>;

// Serves each connection on a thread of its own; unknown paths get 404. Speaks https with
// test_cert() unless made with tls = false.
class HttpServer {
 public:
  explicit HttpServer(bool tls = true) : tls_(tls) {
    if (tls_) {
      const std::string pem = test_cert().cert_pem + test_cert().key_pem;
      GError* error = nullptr;
      cert_ = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
      if (!cert_) throw std::runtime_error(std::string("test certificate: ") + (error ? error->message : "?"));
    }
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
    stopping_ = true;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    {
      // Handlers blocked on a peer that does not go away come loose.
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    if (cert_) g_object_unref(cert_);
  }

  std::string base() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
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
      std::lock_guard lock(mutex_);
      open_fds_.insert(fd);
      connections_.emplace_back([this, fd] { handle(fd); });
    }
  }

  // The socket's stream, wrapped in TLS unless plain; none when the handshake fails.
  GIOStream* open_stream(int fd) {
    // The stream owns a duplicate; handle() keeps `fd` to shut the socket down.
    const int own = ::dup(fd);
    GSocket* socket = own < 0 ? nullptr : g_socket_new_from_fd(own, nullptr);
    if (!socket) {
      if (own >= 0) ::close(own);
      return nullptr;
    }
    GIOStream* plain = G_IO_STREAM(g_socket_connection_factory_create_connection(socket));
    g_object_unref(socket);
    if (!tls_) return plain;
    GIOStream* secure = g_tls_server_connection_new(plain, cert_, nullptr);
    g_object_unref(plain);
    if (!secure || !g_tls_connection_handshake(G_TLS_CONNECTION(secure), nullptr, nullptr)) {
      if (secure) g_object_unref(secure);
      return nullptr;
    }
    return secure;
  }

  void handle(int fd) {
    if (GIOStream* stream = open_stream(fd)) {
      answer(stream);
      g_io_stream_close(stream, nullptr, nullptr);
      g_object_unref(stream);
    }
    std::lock_guard lock(mutex_);
    open_fds_.erase(fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  void answer(GIOStream* stream) {
    std::string head;
    char buf[4096];
    GInputStream* in = g_io_stream_get_input_stream(stream);
    while (head.find("\r\n\r\n") == std::string::npos) {
      gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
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
    Connection connection(stream, &stopping_);
    if (handler)
      handler(request, connection);
    else
      connection.respond(404, "Not Found", "");
  }

  bool tls_;
  GTlsCertificate* cert_ = nullptr;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<Request> requests_;
  std::set<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

// The release manifest of one update, with the package's signature.
inline std::string release_json(const std::string& version, const std::string& url, const std::string& signature) {
  const trellis::Json entry = {{"url", url}, {"signature", signature}};
  return trellis::Json{{"version", version}, {"platforms", {{"linux-x86_64-appimage", entry}, {"linux-x86_64", entry}}}}
      .dump();
}

// Settings with the test key and the test certificate trusted for 127.0.0.1.
inline trellis::UpdaterSettings test_settings(std::vector<std::string> endpoints) {
  trellis::UpdaterSettings settings;
  settings.endpoints = std::move(endpoints);
  settings.pubkey = base64_of_file(test_pub());
  settings.trusted_cert_pem = test_cert().cert_pem;
  settings.trusted_cert_host = "127.0.0.1";
  return settings;
}

// A program running as the AppImage at `path`.
inline trellis::RunningProgram appimage_program(const fs::path& path) { return {true, path.string(), path}; }

// An updater of the program (none: the test program as it runs) with the packaging given
// (none: detected).
inline trellis::Updater build_updater(std::vector<std::string> endpoints,
                                      std::optional<trellis::RunningProgram> program = std::nullopt,
                                      std::optional<trellis::Packaging> packaging = std::nullopt,
                                      std::function<void(trellis::UpdaterSettings&)> adjust = nullptr) {
  trellis::UpdaterSettings settings = test_settings(std::move(endpoints));
  settings.program = std::move(program);
  if (adjust) adjust(settings);
  std::string error;
  auto updater = trellis::Updater::build(settings, *trellis::SemVer::parse("1.6.0-zephyn.4"), &error, packaging);
  if (!updater) throw std::runtime_error(error);
  return std::move(*updater);
}

using zephyn_test::EnvVar;

}  // namespace updater_test
