// The messages between the program and its sandbox agent (varnoc-sandbox),
// over the stream socket pair whose agent end is the agent's descriptor 3.
// Header-only and free of the rest of the package, since the agent links
// nothing of ours.
//
// A message is a 9-byte header (payload size and id, both 32-bit
// little-endian, then a type byte) followed by the payload: a list of
// strings, each a 32-bit little-endian length and its bytes. Descriptors
// travel with the header (SCM_RIGHTS).
//
// The program sends:
//   kRun      a command: program, folder, the argument count, the
//             arguments, the environment entries; descriptors: the
//             command's own channel and the write end of its output
//   kOpened   the answer to kConnect: descriptor: a connected socket
//   kRefused  the answer to kConnect: "refused" when the host is not
//             admitted, else why it could not be reached
//   kProbe    connect to 127.0.0.1:port inside: the port
// The agent sends:
//   kReady    started: the port of its proxy on the sandbox's loopback
//   kConnect  a proxy client asks for host:port: host, port, "http" for a
//             plain HTTP request or "tunnel" for CONNECT
//   kProbed   the answer to kProbe: descriptor: the connected socket, or
//             none when nothing listens there
//   kReached  a proxy client reached host:port on the sandbox's own
//             loopback: host, port
//
// On a command's channel the agent writes the line "P" once the command
// started and "E <exit code> <signal>" when it ended, or only
// "S <errno>" when it could not start; the program may write "K" to kill
// the command's process group. The agent
// reaps the command only when the program closes that channel, so the group
// id stays the command's until then.
//
// The program believes the agent's writes only: its ends of the control
// channel and of every command's channel pass credentials (SO_PASSCRED), and
// a part written by any other process there (one that took a descriptor of
// the agent's) makes what it carried foreign (ReceiveRule). Each kind of
// message has its bounds (BoundsOf); a line on a command's channel is short.
#ifndef VARNOC_PLATFORM_SANDBOX_WIRE_H_
#define VARNOC_PLATFORM_SANDBOX_WIRE_H_

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sandbox_wire {

enum Type : uint8_t {
  kRun = 'R',
  kOpened = 'O',
  kRefused = 'N',
  kProbe = 'P',
  kReady = 'Y',
  kConnect = 'C',
  kProbed = 'p',
  kReached = 'r',
};

constexpr int kControlFd = 3;
constexpr size_t kHeaderSize = 9;
constexpr uint32_t kMaxPayload = 64u << 20;
constexpr int kMaxFds = 4;

struct Message {
  Type type = kReady;
  uint32_t id = 0;
  std::vector<std::string> fields;
  std::vector<int> fds;  // received descriptors, owned by the receiver
  pid_t sender = 0;      // the writer, where the socket passes credentials
  bool foreign = false;  // a part came from another writer than the rule's
};

inline void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline uint32_t GetU32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Writes one message with its descriptors. The caller serializes writers.
inline bool Send(int sock, Type type, uint32_t id, const std::vector<std::string>& fields,
                 const std::vector<int>& fds = {}) {
  if (fds.size() > static_cast<size_t>(kMaxFds)) return false;
  std::string payload;
  for (const std::string& f : fields) {
    PutU32(&payload, static_cast<uint32_t>(f.size()));
    payload += f;
  }
  std::string bytes;
  PutU32(&bytes, static_cast<uint32_t>(payload.size()));
  PutU32(&bytes, id);
  bytes.push_back(static_cast<char>(type));
  bytes += payload;
  size_t sent = 0;
  bool first = true;
  while (sent < bytes.size()) {
    iovec iov{const_cast<char*>(bytes.data() + sent), bytes.size() - sent};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    if (first && !fds.empty()) {
      std::memset(control, 0, sizeof control);
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    first = false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The most a message of one kind may carry. A message over its kind's
// bounds, or of no known kind, is malformed and read no further, so that no
// peer makes the other allocate more than a few kilobytes (a command comes
// to the program, a host's answer to the agent) — but for a command, which
// carries what exec takes (a few megabytes).
struct Bounds {
  uint32_t payload = 0;
  uint32_t fields = 0;
  size_t fds = 0;
};

inline bool BoundsOf(uint8_t type, Bounds* out) {
  switch (type) {
    case kRun:
      *out = {8u << 20, 1u << 18, 2};
      return true;
    case kOpened:
      *out = {256, 4, 1};
      return true;
    case kRefused:
      *out = {4096, 4, 0};
      return true;
    case kProbe:
      *out = {64, 2, 0};
      return true;
    case kReady:
      *out = {256, 4, 0};
      return true;
    case kConnect:
      *out = {1024, 4, 0};
      return true;
    case kProbed:
      *out = {64, 2, 1};
      return true;
    case kReached:
      *out = {1024, 4, 0};
      return true;
    default:
      return false;
  }
}

// How a receiver takes messages. With `sender` set, the socket passes
// credentials (SO_PASSCRED) and every part of a message must come from that
// process: another writer on the socket (one that took a descriptor of the
// sender's) makes the message foreign. `loose` takes any kind with the one
// bound of kMaxPayload (tests of what the bounds prevent).
struct ReceiveRule {
  pid_t sender = 0;
  bool loose = false;
};

// One recvmsg: up to `n` bytes, the descriptors that came with them, and
// the writer's pid when the socket passes credentials (else 0). False at
// the end of the stream, on an error, or when the control data did not fit.
inline bool ReceiveChunk(int sock, char* buf, size_t n, size_t* got, std::vector<int>* fds,
                         pid_t* pid) {
  iovec iov{buf, n};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds) + CMSG_SPACE(sizeof(ucred))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t r;
  do {
    r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  *pid = 0;
  if (r <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds->push_back(fd);
      }
    } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      *pid = cred.pid;
    }
  }
  *got = static_cast<size_t>(r);
  return (msg.msg_flags & MSG_CTRUNC) == 0;
}

inline bool ReceiveInto(int sock, Message* out, const ReceiveRule& rule);

// Reads one message; false at the end of the stream or on a malformed or
// foreign one (the descriptors that came with it are then closed).
inline bool Receive(int sock, Message* out, const ReceiveRule& rule = {}) {
  if (ReceiveInto(sock, out, rule)) return true;
  for (int fd : out->fds) ::close(fd);
  out->fds.clear();
  return false;
}

inline bool ReceiveInto(int sock, Message* out, const ReceiveRule& rule) {
  out->fields.clear();
  out->fds.clear();
  out->sender = 0;
  out->foreign = false;
  bool first = true;
  // Reads exactly n bytes, each part checked for its writer.
  auto read_exactly = [&](char* buf, size_t n) {
    while (n > 0) {
      size_t got = 0;
      pid_t pid = 0;
      if (!ReceiveChunk(sock, buf, n, &got, &out->fds, &pid)) return false;
      if (first) out->sender = pid;
      first = false;
      if ((rule.sender != 0 && pid != rule.sender) || pid != out->sender) {
        out->foreign = true;
        return false;
      }
      if (out->fds.size() > static_cast<size_t>(kMaxFds)) return false;
      buf += got;
      n -= got;
    }
    return true;
  };
  unsigned char header[kHeaderSize];
  if (!read_exactly(reinterpret_cast<char*>(header), kHeaderSize)) return false;
  const uint32_t size = GetU32(header);
  out->id = GetU32(header + 4);
  out->type = static_cast<Type>(header[8]);
  Bounds bounds{kMaxPayload, kMaxPayload, static_cast<size_t>(kMaxFds)};
  if (!rule.loose && !BoundsOf(header[8], &bounds)) return false;
  if (size > bounds.payload) return false;
  std::string payload(size, '\0');
  if (!read_exactly(payload.data(), size)) return false;
  if (out->fds.size() > bounds.fds) return false;
  size_t at = 0;
  while (at < payload.size()) {
    if (payload.size() - at < 4 || out->fields.size() >= bounds.fields) return false;
    uint32_t len = GetU32(reinterpret_cast<const unsigned char*>(payload.data() + at));
    at += 4;
    if (len > payload.size() - at) return false;
    out->fields.push_back(payload.substr(at, len));
    at += len;
  }
  return true;
}

}  // namespace sandbox_wire

#endif  // VARNOC_PLATFORM_SANDBOX_WIRE_H_
