// Stand-in database clients for tests: small bash scripts put where the
// tester looks for "psql" and "mysql" (the configuration's Path prefix, or a
// directory put first on the search path). Each records its argument vector
// (NUL-separated) and the password variables it received.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel::testing {

// Writes an executable script `name` into `dir`.
inline void WriteScript(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/bash\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Lines of bash that record "$@" and the password variables under $REC
// (a directory named in the script), one numbered file set per run.
inline std::string RecordRun(const std::filesystem::path& rec) {
  return "REC='" + rec.string() + "'\nmkdir -p \"$REC\"\nn=$(mktemp \"$REC/run.XXXXXX\")\n"
         "printf '%s\\0' \"$@\" > \"$n.argv\"\n"
         "if [ \"${PGPASSWORD+set}\" = set ]; then printf '%s' \"$PGPASSWORD\" > \"$n.pgpassword\"; fi\n"
         "if [ \"${MYSQL_PWD+set}\" = set ]; then printf '%s' \"$MYSQL_PWD\" > \"$n.mysql_pwd\"; fi\n"
         "if [ \"${PGSSLMODE+set}\" = set ]; then printf '%s' \"$PGSSLMODE\" > \"$n.pgsslmode\"; fi\n"
         "q=\"${@: -1}\"\n";
}

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// The recorded runs of one directory: each run's argv and its files.
struct RecordedRun {
  std::vector<std::string> argv;
  std::filesystem::path base;
  bool Has(const std::string& ext) const { return std::filesystem::exists(base.string() + "." + ext); }
  std::string Get(const std::string& ext) const { return ReadAll(base.string() + "." + ext); }
};
inline std::vector<RecordedRun> Runs(const std::filesystem::path& rec) {
  std::vector<RecordedRun> out;
  if (!std::filesystem::exists(rec)) return out;
  for (const auto& e : std::filesystem::directory_iterator(rec)) {
    if (e.path().extension() != ".argv") continue;
    auto base = e.path();
    base.replace_extension();
    out.push_back({SplitNul(ReadAll(e.path())), base});
  }
  return out;
}

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes
// them from the backlog; nothing is ever read), for the reachability check.
class ListeningPort {
 public:
  ListeningPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ListeningPort() { ::close(fd_); }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
inline int ClosedPort() {
  int port;
  {
    ListeningPort p;
    port = p.port();
  }
  return port;
}

}  // namespace ostrel::testing
