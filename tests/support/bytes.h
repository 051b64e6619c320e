// Small in-memory stream ends and file helpers shared by the engine's tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/stream.h"
#include "support/temp_dir.h"

namespace ostrel::testing {

// The bytes of `s`, for comparing with decoders' output.
inline std::vector<std::uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> Read(MutableBytes buf) override {
    std::size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

class StringWriter final : public Writer {
 public:
  Result<void> Write(Bytes data) override {
    s.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  Result<void> Close() override {
    closed = true;
    return {};
  }
  std::string s;
  bool closed = false;
};

// Takes `room` bytes, then fails every write as a full disk does.
class FullWriter final : public Writer {
 public:
  explicit FullWriter(std::size_t room) : room_(room) {}
  Result<void> Write(Bytes data) override {
    if (taken + data.size() > room_) return Fail("disk full");
    taken += data.size();
    return {};
  }
  Result<void> Close() override { return {}; }
  std::size_t taken = 0;

 private:
  std::size_t room_;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

// Text that looks like a SQL dump: compressible, but not trivially.
inline std::string SqlLikeText(std::size_t size, unsigned seed = 1) {
  std::mt19937 rng(seed);
  static const char* words[] = {"INSERT", "INTO", "orders", "VALUES", "customer", "'Zoë'", "NULL",
                                "2024-01-01", "café", "shipped", "pending", "price", "quantity"};
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    out += words[rng() % 13];
    out += ' ';
    out += std::to_string(rng() % 100000);
    out += (rng() % 7 == 0) ? ";\n" : ", ";
  }
  out.resize(size);
  return out;
}

}  // namespace ostrel::testing
