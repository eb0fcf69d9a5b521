// vantor serve PACKAGE [--port N]: answers a browser on 127.0.0.1 exactly as
// the player's embedded asset service answers its web view.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <thread>

#include "AssetService.h"
#include "AssetTableWriter.h"
#include "PlayerAssets.h"

namespace vantor {
namespace {

// This caps the bytes buffered while waiting for the blank line that ends a request head. Beyond
// it the client gets a 431 and the connection is closed.
constexpr std::size_t kMaxHeader = 64 * 1024;

void usage(FILE* out) {
  std::fprintf(out,
               "usage: vantor serve PACKAGE [--port N] [--verbose]\n\n"
               "Serves PACKAGE with the player's page and engine on http://127.0.0.1:N/\n"
               "(default port 8080; 0 picks a free port). Every path answers like the\n"
               "player's embedded asset service: unknown paths serve the page.\n"
               "--verbose prints every request and the asset fallbacks.\n");
}

// send may write only part of the data, so it loops until everything is sent. MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE, which would end the whole process. EINTR is
// retried. A result of zero or an error returns false.
bool sendAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Answers the requests of one connection until it closes.
void handleConnection(int fd, const assets::AssetTable* table, int port, bool verbose) {
  // The window's origin is the address the browser used.
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // The debug log stays empty unless --verbose is given, so the service writes nothing to stderr
  // by default.
  assets::DebugLog debug;
  if (verbose)
    debug = [](std::string_view line) {
      std::fprintf(stderr, "debug: %.*s\n", int(line.size()), line.data());
    };
  // Each connection builds its own service over the shared table, which is passed as const.
  const assets::AssetService service(*table, origin, debug);
  std::string buffer;
  char chunk[8192];
  // One pass answers one request, so a kept-alive connection serves many. Bytes after a head stay
  // in buffer and start the next request.
  for (;;) {
    std::size_t end;
    // Request bodies are never read. That is why non-GET requests below also drop keep-alive: a
    // body they carried is never parsed as a next request.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // The size is checked before each recv, so the buffer can pass kMaxHeader by at most one
      // 8192-byte chunk before the 431 is sent.
      if (buffer.size() > kMaxHeader) {
        const char tooLarge[] = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(fd, tooLarge, sizeof tooLarge - 1);
        ::close(fd);
        return;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the peer closed the connection, and a negative result other than EINTR is an
      // error. Both close the socket without a reply.
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::string head = buffer.substr(0, end);
    // The extra 4 removes the "\r\n\r\n" itself.
    buffer.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    // The target lies between the first and the last space, so "GET /a b HTTP/1.1" gives "/a b". A
    // line with one space or none gives the target "/".
    std::size_t sp1 = requestLine.find(' ');
    std::size_t sp2 = requestLine.rfind(' ');
    std::string method = requestLine.substr(0, sp1);
    std::string target =
        sp1 == std::string::npos || sp2 <= sp1 ? "/" : requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // Keep-alive is the default. Only a Connection header whose value starts with "close", written
    // with exactly one space after the colon, ends it. The leading "\r\n" keeps the request line
    // from matching.
    bool keepAlive = lower(head).find("\r\nconnection: close") == std::string::npos;

    std::string url = target.starts_with("http://") ? target : origin + target;

    std::string status;
    assets::AssetResponse response;
    // Methods other than GET and HEAD never reach the service.
    if (method != "GET" && method != "HEAD") {
      response.status = 405;
      response.contentType = "text/plain";
      response.body.assign("method not allowed");
      status = "405 Method Not Allowed";
      keepAlive = false;
    } else {
      response = service.serve(url);
      // The status line tells only 200 apart from every other status the service returns.
      status = response.status == 200 ? "200 OK" : "500 Internal Server Error";
    }
    if (verbose)
      std::fprintf(stderr, "%s %s -> %d %s (%zu bytes)\n", method.c_str(), target.c_str(),
                   response.status, response.key.c_str(), response.body.size());
    // HEAD gets the same headers as GET, including the full body's Content-Length, but the body
    // itself is skipped below.
    std::string header = "HTTP/1.1 " + status + "\r\nContent-Type: " + response.contentType +
                         "\r\nAccess-Control-Allow-Origin: " + origin +
                         "\r\nContent-Length: " + std::to_string(response.body.size()) +
                         "\r\nCache-Control: no-store\r\nConnection: " +
                         (keepAlive ? "keep-alive" : "close") + "\r\n\r\n";
    // Short-circuit order matters here: a failed header send skips the body, HEAD skips the body,
    // and the connection closes after any send failure or when keep-alive is off.
    if (!sendAll(fd, header.data(), header.size()) ||
        (method != "HEAD" && !sendAll(fd, response.body.data(), response.body.size())) ||
        !keepAlive) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace

int runServe(std::span<char*> args) {
  std::string packagePath;
  int port = 8080;
  bool verbose = false;
  // The arguments are parsed by hand. A "--port" with no value after it falls through to the last
  // branch, because it starts with "-", and is reported as unexpected.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--port" && i + 1 < args.size()) {
      char* end = nullptr;
      long v = std::strtol(args[++i], &end, 10);
      // end must reach the end of the text, so "80x" is refused, as are "-1" and "70000". A value
      // of 0 asks the system for a free port.
      if (!end || *end || v < 0 || v > 65535) {
        std::fprintf(stderr, "vantor serve: invalid port '%s'\n", args[i]);
        return 2;
      }
      port = static_cast<int>(v);
    } else if (a == "--verbose" || a == "-v") {
      verbose = true;
    } else if (packagePath.empty() && !a.starts_with("-")) {
      packagePath = a;
    } else {
      std::fprintf(stderr, "vantor serve: unexpected argument '%s'\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (packagePath.empty()) {
    usage(stderr);
    return 2;
  }

  std::unique_ptr<PlayerAssets> assets;
  try {
    // The package is loaded before any socket is opened, so a bad package exits 1 without
    // listening.
    assets = loadPlayerAssets(packagePath, embed::readFile(packagePath));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantor serve: %s\n", e.what());
    return 1;
  }

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0) {
    std::fprintf(stderr, "vantor serve: cannot listen on 127.0.0.1:%d: %s\n", port,
                 std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  std::printf("serving %s on http://127.0.0.1:%d/\n", packagePath.c_str(), port);
  // The flush makes the line appear at once even when stdout is a pipe, where it would otherwise
  // be fully buffered.
  std::fflush(stdout);

  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These accept errors are retried; any other error ends the server with 1.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      std::fprintf(stderr, "vantor serve: accept failed: %s\n", std::strerror(errno));
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Each connection runs on its own detached thread, which owns fd and closes it.
    std::thread(handleConnection, fd, &assets->table, port, verbose).detach();
  }
}

}  // namespace vantor
