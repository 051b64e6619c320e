// The signature-checking S3-compatible server (tools/s3rver, started by
// scripts/s3rver.sh) and Debian's awscli as an independent client, for the
// bucket tests. The server runs for the object's lifetime.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/run.h"

namespace ostrel::testing {

inline constexpr const char* kS3Bucket = "ostrel-test";
inline constexpr const char* kS3AccessKey = "AKIDOSTRELTEST";
inline constexpr const char* kS3SecretKey = "ostrel-test-secret/+key";
inline constexpr const char* kS3Region = "us-east-1";

inline std::string SourceDir() {
  const char* s = std::getenv("OSTREL_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

class S3rver {
 public:
  // `extra`: more arguments for the server (--cert/--key).
  explicit S3rver(std::string dir, const std::string& extra = {}) : dir_(std::move(dir)) {
    auto r = Shell(Env() + Q(SourceDir() + "/scripts/s3rver.sh") + " start " + Q(dir_) + " " + extra);
    if (r.ok) port_ = std::atoi(r.output.c_str());
    output_ = r.output;
  }
  ~S3rver() { Shell(Q(SourceDir() + "/scripts/s3rver.sh") + " stop " + Q(dir_)); }
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& output() const { return output_; }
  int port() const { return port_; }
  std::string Endpoint(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

  // Runs `aws s3 ARGS` (or `aws s3api`) against this server.
  ShellResult Aws(const std::string& args, const std::string& scheme = "http") const {
    return Shell("AWS_ACCESS_KEY_ID=" + std::string(kS3AccessKey) + " AWS_SECRET_ACCESS_KEY=" + Q(kS3SecretKey) +
                 " AWS_DEFAULT_REGION=" + kS3Region + " AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null " +
                 "/usr/bin/aws --endpoint-url " + Endpoint(scheme) + " " + args);
  }

 private:
  static std::string Env() {
    return "S3RVER_BUCKET=" + std::string(kS3Bucket) + " S3RVER_ACCESS_KEY=" + kS3AccessKey +
           " S3RVER_SECRET_KEY=" + Q(kS3SecretKey) + " ";
  }
  std::string dir_;
  std::string output_;
  int port_ = 0;
};

}  // namespace ostrel::testing
