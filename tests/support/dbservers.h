// Throwaway PostgreSQL 15 and MariaDB servers (scripts/dbservers.sh) for the
// tests of one binary: started once before the first test, stopped after
// the last. Env() holds the lines the script printed (PGHOST, PGPORT, ...).
//
// DBServers(Transport::kTLS) starts a pair that offers TLS: SetUp first
// makes a throwaway CA and a server certificate for the IP address
// 127.0.0.1 only (no host name), and adds TLS_CA_FILE (the CA's
// certificate) to its env(). Such an instance keeps its lines in env(), not
// in the shared Env().
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/run.h"
#include "support/temp_dir.h"

namespace ostrel::testing {

class DBServers : public ::testing::Environment {
 public:
  enum class Transport { kPlain, kTLS };
  explicit DBServers(Transport transport = Transport::kPlain)
      : transport_(transport), env_(transport == Transport::kPlain ? &Env() : &own_) {}

  static std::map<std::string, std::string>& Env() {
    static std::map<std::string, std::string> env;
    return env;
  }
  std::map<std::string, std::string>& env() { return *env_; }

  void SetUp() override {
    tmp_ = std::make_unique<TempDir>("ostrel-db");
    dir_ = tmp_->str();
    ::chmod(dir_.c_str(), 0711);  // the server users must reach it
    const char* src = std::getenv("OSTREL_SOURCE_DIR");
    script_ = std::string(src ? src : OSTREL_SOURCE_DIR_FALLBACK) + "/scripts/dbservers.sh";
    std::string prefix;
    if (transport_ == Transport::kTLS) {
      const std::string tls = dir_ + "/tls";
      auto made = Shell("set -e; mkdir -p " + Q(tls) + "; cd " + Q(tls) +
                        "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
                        " -out ca.pem -days 2 -subj '/CN=ostrel throwaway CA' 2>&1"
                        "; openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key"
                        " -out server.csr -subj '/CN=127.0.0.1' 2>&1"
                        "; printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
                        "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                        " -out server.pem -days 2 -extfile ext.cnf 2>&1; chmod 0755 .; chmod 0644 ca.pem server.pem");
      ASSERT_TRUE(made.ok) << made.output;
      prefix = "DBSERVERS_TLS_DIR=" + Q(tls) + " ";
      own_["TLS_CA_FILE"] = tls + "/ca.pem";
    }
    auto out = Shell(prefix + "bash " + Q(script_) + " start " + Q(dir_ + "/s"));
    ASSERT_TRUE(out.ok) << out.output;
    std::ifstream env(dir_ + "/s/env");
    std::string line;
    while (std::getline(env, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) (*env_)[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  void TearDown() override {
    Shell("bash " + Q(script_) + " stop " + Q(dir_ + "/s"));
    tmp_.reset();
  }

 private:
  Transport transport_;
  std::map<std::string, std::string> own_;
  std::map<std::string, std::string>* env_;
  std::unique_ptr<TempDir> tmp_;
  std::string dir_;
  std::string script_;
};

}  // namespace ostrel::testing
