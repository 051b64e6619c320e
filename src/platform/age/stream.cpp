/*
 * Encrypts and decrypts age files as streams. A random file key is wrapped for the recipients in
 * the header, authenticates that header, and together with a random nonce yields the key for the
 * payload chunks. The encryptor holds back a full chunk until it knows whether more data follows,
 * since the last chunk is sealed under a different nonce. The decryptor likewise looks past a
 * chunk before opening it. NewDecryptor must finish the header through Open before the first Read,
 * because the payload cipher does not exist until then.
 */
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/age/age.h"
#include "platform/age/format.h"
#include "platform/age/primitives.h"
#include "platform/base/base64.h"

namespace ostrel::age {
namespace {

using detail::Aead;
using detail::Key32;
using detail::kNonceSize;
using detail::kTagSize;

constexpr std::size_t kFileKeySize = 16;
constexpr std::size_t kPayloadNonceSize = 16;
constexpr std::size_t kEncChunkSize = kChunkSize + kTagSize;
// Chunks held per buffer: large enough that each downstream write and
// upstream read moves about 1 MiB, small enough to keep memory bounded.
constexpr std::size_t kSlots = 16;
// 16 slots of 65552 bytes make 1048832 bytes.
constexpr std::size_t kBufferSize = kSlots * kEncChunkSize;
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
// Used only to give an armored file a clearer error than "not an age file".
constexpr std::string_view kArmorStart = "-----BEGIN AGE ENCRYPTED FILE-----";

// A header of the maximum 1048576 bytes plus the 16-byte nonce needs 1048592 bytes, so the nonce
// still fits behind the largest accepted header.
static_assert(kBufferSize >= kMaxHeaderSize + kPayloadNonceSize);

// Nonce of chunk `counter`: an 11-byte big-endian counter and the last flag.
void ChunkNonce(std::uint64_t counter, bool last, std::uint8_t* nonce) {
  // The 64-bit counter fills bytes 3 to 10 and the three bytes before it stay zero. Chunk 258 puts
  // 1 in byte 9 and 2 in byte 10.
  std::memset(nonce, 0, kNonceSize);
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
}

// The nonce serves as the HKDF salt, so a changed nonce gives another key and the first chunk then
// fails to authenticate.
Result<Key32> PayloadKey(const std::uint8_t* file_key, const std::uint8_t* nonce) {
  Key32 key{};
  if (auto r = detail::Hkdf(Bytes(file_key, kFileKeySize), Bytes(nonce, kPayloadNonceSize), "payload", key); !r) {
    return Fail(r.error());
  }
  return key;
}

// The MAC key comes from the file key, so a reader must unwrap the file key before it can check
// the header. The covered text must end at the "---".
Result<Key32> HeaderMac(const std::uint8_t* file_key, std::string_view covered) {
  Key32 mac_key{};
  if (auto r = detail::Hkdf(Bytes(file_key, kFileKeySize), {}, "header", mac_key); !r) return Fail(r.error());
  auto mac = detail::HmacSha256(mac_key, Bytes(reinterpret_cast<const std::uint8_t*>(covered.data()), covered.size()));
  detail::Wipe(mac_key.data(), mac_key.size());
  return mac;
}

// The salt is the ephemeral public key followed by the recipient's. WrapFileKey and Unwrap must
// pass them in this same order, or they derive different keys.
Result<Key32> WrapKey(const Key32& shared, const Key32& share, const Key32& recipient) {
  std::uint8_t salt[64];
  std::memcpy(salt, share.data(), 32);
  std::memcpy(salt + 32, recipient.data(), 32);
  Key32 key{};
  if (auto r = detail::Hkdf(shared, Bytes(salt, sizeof salt), kX25519Label, key); !r) return Fail(r.error());
  return key;
}

// A working buffer that starts small (most age files are small: credential
// envelopes) and grows once to its full size for a long stream. It may hold
// plaintext, so every copy it leaves behind is wiped.
struct Buffer {
  explicit Buffer(std::size_t n) : data(new std::uint8_t[n]), cap(n) {}
  ~Buffer() { detail::Wipe(data.get(), cap); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Grows to n bytes, keeping the first `keep` bytes.
  void Grow(std::size_t n, std::size_t keep) {
    // A smaller request leaves the buffer alone. A larger one moves it, so pointers taken from
    // get() before the call are stale afterwards; keep must not exceed the old capacity.
    if (n <= cap) return;
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[n]);
    std::memcpy(bigger.get(), data.get(), keep);
    detail::Wipe(data.get(), cap);
    data = std::move(bigger);
    cap = n;
  }
  std::uint8_t* get() const { return data.get(); }

  std::unique_ptr<std::uint8_t[]> data;
  std::size_t cap;
};
constexpr std::size_t kInitialReadBuffer = 64 * 1024;

// ---------------------------------------------------------------------------
// Encryption

Result<Stanza> WrapFileKey(const std::uint8_t* file_key, const X25519Recipient& recipient) {
  // A fresh ephemeral key is made for each stanza, and its public half travels in the stanza's
  // argument so that the recipient can repeat the exchange.
  Key32 ephemeral{};
  if (auto r = detail::RandomBytes(ephemeral); !r) return Fail(r.error());
  auto share = detail::X25519Public(ephemeral);
  // The exchange is skipped when the public key failed, and both outcomes then meet at the single
  // wipe below.
  auto shared = share ? detail::X25519Shared(ephemeral, recipient.PublicKey()) : Result<Key32>(Fail(share.error()));
  detail::Wipe(ephemeral.data(), ephemeral.size());
  if (!shared) return Fail("invalid X25519 recipient " + recipient.String() + ": " + shared.error().message());
  auto wrap = WrapKey(*shared, *share, recipient.PublicKey());
  detail::Wipe(shared->data(), shared->size());
  if (!wrap) return Fail(wrap.error());

  Stanza stanza;
  stanza.type = "X25519";
  stanza.args.push_back(EncodeBase64Raw(*share));
  stanza.body.resize(kFileKeySize + kTagSize);
  Aead aead(*wrap);
  detail::Wipe(wrap->data(), wrap->size());
  // A fixed nonce is enough because the wrap key comes from a fresh ephemeral key and seals just
  // this one message.
  static const std::uint8_t zero_nonce[kNonceSize] = {};
  if (!aead.Seal(zero_nonce, file_key, stanza.body.data(), kFileKeySize, stanza.body.data() + kFileKeySize)) {
    return Fail("age: sealing the file key failed");
  }
  return stanza;
}

// Sealed chunks collect in slots 0 to slot_ - 1, while plaintext is staged in slot slot_, which
// lies within the buffer's capacity. A chunk that is exactly full stays unsealed until more data
// arrives or Close runs, because the last flag is part of its nonce.
class Encryptor final : public Writer {
 public:
  Encryptor(Writer& dst, const Key32& payload_key) : dst_(dst), aead_(payload_key) {}
  bool ok() const { return aead_.ok(); }

  Result<void> Write(Bytes data) override {
    if (closed_) return Fail("age: write after close");
    if (failed_) return Fail("age: the encryptor failed earlier");
    while (!data.empty()) {
      if (fill_ == kChunkSize) {
        // More data follows a full chunk, so that chunk is not the last.
        if (auto r = SealInto(Slot(), Slot()); !r) return r;
      }
      // The comparison is strict since exactly 65536 bytes might be the whole rest of the stream.
      // A first write of 200000 bytes seals three chunks directly and stages the remaining 3392
      // bytes.
      if (fill_ == 0 && data.size() > kChunkSize) {
        // A whole chunk followed by more data: seal it straight from the
        // caller's bytes, without staging a copy.
        if (auto r = SealInto(data.data(), Slot()); !r) return r;
        data = data.subspan(kChunkSize);
        continue;
      }
      std::size_t n = std::min(kChunkSize - fill_, data.size());
      std::memcpy(Slot() + fill_, data.data(), n);
      fill_ += n;
      data = data.subspan(n);
    }
    return {};
  }

  Result<void> Close() override {
    if (closed_) return Fail("age: close called twice");
    if (failed_) return Fail("age: the encryptor failed earlier");
    // Set before sealing, so a Close that fails cannot be repeated and the final nonce is used
    // once.
    closed_ = true;
    std::uint8_t nonce[kNonceSize];
    ChunkNonce(counter_, true, nonce);
    std::uint8_t* slot = Slot();
    // fill_ is 0 here only if no data was ever written, because Write stages at least one byte
    // after sealing a chunk. The empty final chunk thus belongs to an empty stream, the one case
    // the decryptor accepts.
    if (!aead_.Seal(nonce, slot, slot, fill_, slot + fill_)) return Failed("age: encryption failed");
    // After 200000 bytes this is 3 * 65552 + 3392 + 16 = 200064: the data plus four tags.
    std::size_t total = slot_ * kEncChunkSize + fill_ + kTagSize;
    if (auto r = dst_.Write(Bytes(buf_.get(), total)); !r) return Failed(r.error());
    return {};
  }

 private:
  // Computed afresh on each use, because slot_ advances and Grow can move the buffer.
  std::uint8_t* Slot() { return buf_.get() + slot_ * kEncChunkSize; }

  std::unexpected<Error> Failed(Error e) {
    failed_ = true;
    return std::unexpected<Error>(std::move(e));
  }
  std::unexpected<Error> Failed(std::string text) { return Failed(Error(std::move(text))); }

  // Seals one full chunk as a non-final chunk into the current slot (plain
  // may be the slot itself) and moves on, writing the buffer out when full.
  Result<void> SealInto(const std::uint8_t* plain, std::uint8_t* slot) {
    // Stopping here keeps the counter from wrapping, which would reuse nonces under the same key.
    if (counter_ == UINT64_MAX) return Failed("age: stream too long");
    std::uint8_t nonce[kNonceSize];
    ChunkNonce(counter_, false, nonce);
    if (!aead_.Seal(nonce, plain, slot, kChunkSize, slot + kChunkSize)) return Failed("age: encryption failed");
    ++counter_;
    fill_ = 0;
    if (++slot_ == kSlots) {
      slot_ = 0;
      if (auto r = dst_.Write(Bytes(buf_.get(), kBufferSize)); !r) return Failed(r.error());
    } else if (slot_ * kEncChunkSize == buf_.cap) {
      // Reached once, after the first chunk, when slot_ is 1 and the buffer holds one chunk. From
      // then on slot_ stays below 16, so the offset cannot equal the full capacity again.
      buf_.Grow(kBufferSize, buf_.cap);
    }
    return {};
  }

  // Held by reference, so the destination must outlive this writer.
  Writer& dst_;
  Aead aead_;
  Buffer buf_{kEncChunkSize};  // one chunk until a second one is needed
  std::size_t slot_ = 0;  // the chunk being filled
  std::size_t fill_ = 0;  // plaintext bytes staged in it
  std::uint64_t counter_ = 0;
  bool closed_ = false;
  // Stays set after a failed seal or write, so later calls cannot continue a stream whose output
  // has a gap.
  bool failed_ = false;
};

// ---------------------------------------------------------------------------
// Decryption

Error AgeError(std::string text, std::string kind) { return Error(std::move(text), std::move(kind)); }

// Bytes from pos_ to end_ are still encrypted. Plaintext decrypted in place lies before pos_,
// between plain_pos_ and plain_end_, and must be used up before NextChunk runs again, since that
// may move the buffer's contents.
class Decryptor final : public Reader {
 public:
  explicit Decryptor(Reader& src) : src_(src) {}

  // Reads the header and nonce; leaves the first payload bytes buffered.
  Result<void> Open(const X25519Identity& identity) {
    Header header;
    for (;;) {
      // The first pass parses zero bytes and gets kNeedMore, which leads to the first read. Later
      // passes start again from the beginning of the buffer.
      auto outcome = ParseHeader(Bytes(buf_.get(), end_));
      if (outcome.status == ParseStatus::kComplete) {
        header = std::move(outcome.header);
        break;
      }
      if (outcome.status == ParseStatus::kInvalid) {
        std::string_view start(reinterpret_cast<const char*>(buf_.get()), std::min(end_, kArmorStart.size()));
        // An input shorter than the armor line still counts if it is a prefix of it. The minimum
        // of five bytes requires the whole run of dashes.
        if (kArmorStart.starts_with(start) && end_ >= 5) {
          return Fail(AgeError("armored age files are not supported; the file must be binary", "age_not_age"));
        }
        if (outcome.error == "not an age file") {
          return Fail(AgeError("not an age file (it does not start with \"age-encryption.org/v1\")", "age_not_age"));
        }
        return Fail(AgeError("damaged age header: " + outcome.error, "age_bad_header"));
      }
      if (eof_) {
        if (end_ == 0) return Fail(AgeError("not an age file (the input is empty)", "age_not_age"));
        return Fail(AgeError("damaged age header: the header is truncated", "age_bad_header"));
      }
      if (end_ >= kMaxHeaderSize) return Fail(AgeError("damaged age header: the header is too large", "age_bad_header"));
      // Four doublings take the buffer from 65536 to 1048576 bytes; if that is full and the header
      // still unfinished, the size check above ends the loop.
      if (end_ == buf_.cap) buf_.Grow(std::min(buf_.cap * 2, kBufferSize), end_);
      if (auto r = ReadSome(buf_.cap); !r) return Fail(r.error());
    }

    std::uint8_t file_key[kFileKeySize];
    // Wipes the file key on each return from here on, including the error returns.
    struct WipeKey {
      std::uint8_t* k;
      ~WipeKey() { detail::Wipe(k, kFileKeySize); }
    } wipe_key{file_key};
    auto matched = Unwrap(header, identity, file_key);
    if (!matched) return Fail(matched.error());

    auto mac = HeaderMac(file_key, std::string_view(reinterpret_cast<const char*>(buf_.get()), header.mac_covered));
    if (!mac) return Fail(mac.error());
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
    // much of the MAC matched.
    if (CRYPTO_memcmp(mac->data(), header.mac.data(), mac->size()) != 0) {
      return Fail(AgeError("bad header MAC: the age header was altered or damaged", "age_bad_mac"));
    }

    pos_ = header.size;
    // Often the nonce was read along with the header. Only a header ending near the end of the
    // buffered bytes needs another read, and growth too if the nonce would pass the capacity.
    if (end_ - pos_ < kPayloadNonceSize && !eof_) {
      if (pos_ + kPayloadNonceSize > buf_.cap) buf_.Grow(kBufferSize, end_);
      if (auto r = ReadSome(pos_ + kPayloadNonceSize); !r) return Fail(r.error());
    }
    if (end_ - pos_ < kPayloadNonceSize) {
      return Fail(AgeError("the encrypted payload is truncated (no payload nonce)", "age_truncated"));
    }
    auto key = PayloadKey(file_key, buf_.get() + pos_);
    if (!key) return Fail(key.error());
    pos_ += kPayloadNonceSize;
    aead_ = std::make_unique<Aead>(*key);
    detail::Wipe(key->data(), key->size());
    if (!aead_->ok()) return Fail("age: cipher initialisation failed");
    return {};
  }

  Result<std::size_t> Read(MutableBytes out) override {
    // The order of these checks matters. A stored error is repeated on later calls, and leftover
    // plaintext goes out before done_ is tested, because the last chunk can set done_ while part
    // of it is still waiting in the buffer.
    if (err_) return Fail(*err_);
    if (out.empty()) return 0;
    if (plain_pos_ < plain_end_) return TakePlain(out);
    if (done_) return 0;
    // Opens as many buffered chunks as fit, so a large read costs one call
    // however many chunks it spans. It stops before anything that would need
    // another upstream read, and a chunk that fails after others succeeded is
    // reported on the next call.
    std::size_t total = 0;
    for (;;) {
      auto n = NextChunk(out.subspan(total));
      if (!n) {
        err_ = std::make_unique<Error>(n.error());
        if (total > 0) return total;
        return Fail(n.error());
      }
      total += *n;
      if (done_ || plain_pos_ < plain_end_) return total;
      // With room for less than a full chunk the next one might have to be decrypted in place. A
      // read of 200000 bytes thus takes at most three full chunks, 196608 bytes, and returns.
      if (out.size() - total < kChunkSize) return total;
      if (end_ - pos_ <= kEncChunkSize && !eof_) return total;
    }
  }

 private:
  std::size_t TakePlain(MutableBytes out) {
    std::size_t n = std::min(out.size(), plain_end_ - plain_pos_);
    std::memcpy(out.data(), buf_.get() + plain_pos_, n);
    plain_pos_ += n;
    return n;
  }

  // Reads upstream until the buffer holds `want` bytes (at most its
  // capacity) or the source ends.
  Result<void> ReadSome(std::size_t want) {
    want = std::min(want, buf_.cap);
    while (end_ < want && !eof_) {
      // The read offers all the free space, so more than want bytes may arrive. A result of 0 is
      // taken as the end of the source.
      auto n = src_.Read(MutableBytes(buf_.get() + end_, buf_.cap - end_));
      if (!n) return Fail(n.error());
      if (*n == 0) eof_ = true;
      end_ += *n;
    }
    return {};
  }

  // Tries the X25519 stanzas in order and stops at the first whose tag verifies. A tag that fails
  // just means the stanza is for another key, but a malformed X25519 stanza rejects the whole
  // header.
  Result<bool> Unwrap(const Header& header, const X25519Identity& identity, std::uint8_t* file_key) {
    if (header.stanzas.empty()) return Fail(AgeError("damaged age header: no recipient stanzas", "age_bad_header"));
    for (const auto& s : header.stanzas) {
      // Other stanza types are skipped, so a file may also carry recipients this reader does not
      // support.
      if (s.type != "X25519") continue;
      if (s.args.size() != 1 || s.body.size() != kFileKeySize + kTagSize) {
        return Fail(AgeError("damaged age header: invalid X25519 recipient stanza", "age_bad_header"));
      }
      auto share_bytes = DecodeBase64Raw(s.args[0]);
      if (!share_bytes || share_bytes->size() != 32) {
        return Fail(AgeError("damaged age header: invalid X25519 recipient stanza", "age_bad_header"));
      }
      Key32 share{};
      std::copy(share_bytes->begin(), share_bytes->end(), share.begin());
      auto shared = detail::X25519Shared(identity.SecretKey(), share);
      if (!shared) return Fail(AgeError("damaged age header: invalid X25519 recipient stanza", "age_bad_header"));
      auto wrap = WrapKey(*shared, share, identity.Recipient().PublicKey());
      detail::Wipe(shared->data(), shared->size());
      if (!wrap) return Fail(wrap.error());
      Aead aead(*wrap);
      detail::Wipe(wrap->data(), wrap->size());
      static const std::uint8_t zero_nonce[kNonceSize] = {};
      if (aead.Open(zero_nonce, s.body.data(), file_key, kFileKeySize, s.body.data() + kFileKeySize)) return true;
    }
    return Fail(AgeError("no identity matched any of the recipients", "age_no_identity_match"));
  }

  // Decrypts the next chunk, straight into out when it fits, else in place.
  Result<std::size_t> NextChunk(MutableBytes out) {
    // One byte beyond a full chunk is needed to tell that the chunk is not the last, so 65552
    // buffered bytes are not enough unless the source has ended.
    if (end_ - pos_ <= kEncChunkSize && !eof_) {
      // Keep the undecrypted tail and refill behind it.
      std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
      // A file that fits in the first 64 KiB usually reached its end during Open, so it skips this
      // branch and keeps the small buffer.
      buf_.Grow(kBufferSize, end_);
      if (auto r = ReadSome(kBufferSize); !r) return Fail(r.error());
    }
    std::size_t avail = end_ - pos_;
    bool last = avail <= kEncChunkSize;  // eof_ holds whenever this is true
    std::size_t len = last ? avail : kEncChunkSize;
    // A bare tag is valid only as the first chunk, meaning an empty file. After other chunks it is
    // refused, as the encryptor does not end a non-empty stream that way.
    if (len < kTagSize || (last && len == kTagSize && counter_ != 0)) {
      return Fail(AgeError(len == kTagSize ? "the encrypted payload is damaged (empty final chunk)"
                                           : "the encrypted payload is truncated",
                           len == kTagSize ? "age_damaged_payload" : "age_truncated"));
    }
    std::size_t plain = len - kTagSize;
    std::uint8_t* in = buf_.get() + pos_;
    // Decrypting straight into out saves a copy, but only if the whole chunk fits; otherwise the
    // plaintext replaces the ciphertext and TakePlain hands it out piece by piece.
    std::uint8_t* dst = out.size() >= plain ? out.data() : in;
    std::uint8_t nonce[kNonceSize];
    ChunkNonce(counter_, last, nonce);
    if (!aead_->Open(nonce, in, dst, plain, in + plain)) return Fail(Diagnose(in, dst, plain, last));
    // Advanced only after success, so Diagnose still sees the number of the failing chunk.
    ++counter_;
    pos_ += len;
    if (last) done_ = true;
    if (dst == out.data()) return plain;
    plain_pos_ = static_cast<std::size_t>(in - buf_.get());
    plain_end_ = plain_pos_ + plain;
    return TakePlain(out);
  }

  // Names the failure of chunk authentication: a final chunk followed by
  // more bytes is trailing data; a non-final chunk at the end of the input is
  // truncation; anything else is damage.
  Error Diagnose(std::uint8_t* in, std::uint8_t* dst, std::size_t plain, bool last) {
    std::uint8_t nonce[kNonceSize];
    std::uint8_t tag[kTagSize];
    if (dst == in) {
      // In-place decryption XORed the keystream in: XOR it out again.
      ChunkNonce(counter_, last, nonce);
      // ChaCha20 applies the same keystream both ways, so sealing under the same nonce restores
      // the ciphertext. The new tag goes to a scratch array, leaving the stored tag intact for the
      // second attempt.
      aead_->Seal(nonce, in, in, plain, tag);
    }
    // Tries the chunk again with the opposite last flag. If a full-size final chunk is followed by
    // one extra byte, the first attempt treats it as non-final and fails, and this one succeeds,
    // which shows trailing data.
    ChunkNonce(counter_, !last, nonce);
    bool other = aead_->Open(nonce, in, dst, plain, in + plain);
    if (dst == in && plain > 0) detail::Wipe(in, plain);
    if (other && !last) {
      return AgeError("trailing data after the end of the encrypted file", "age_trailing_data");
    }
    // A non-final chunk is always full, so a shorter one that verifies this way is reported as
    // damage.
    if (other && last && plain == kChunkSize) return AgeError("the encrypted payload is truncated", "age_truncated");
    return AgeError("the encrypted payload is damaged (chunk " + std::to_string(counter_) +
                        " failed authentication)",
                    "age_damaged_payload");
  }

  Reader& src_;
  Buffer buf_{kInitialReadBuffer};
  std::unique_ptr<Aead> aead_;
  std::size_t pos_ = 0;  // next undecrypted byte
  std::size_t end_ = 0;  // end of buffered input
  std::size_t plain_pos_ = 0, plain_end_ = 0;  // decrypted bytes not yet read
  std::uint64_t counter_ = 0;
  bool eof_ = false;
  bool done_ = false;
  std::unique_ptr<Error> err_;
};

}  // namespace

Result<std::unique_ptr<Writer>> NewEncryptor(Writer& destination, std::span<const X25519Recipient> recipients) {
  if (recipients.empty()) return Fail("age: no recipients");
  std::uint8_t file_key[kFileKeySize];
  struct WipeKey {
    std::uint8_t* k;
    ~WipeKey() { detail::Wipe(k, kFileKeySize); }
  } wipe_key{file_key};
  if (auto r = detail::RandomBytes(MutableBytes(file_key, kFileKeySize)); !r) return Fail(r.error());

  std::vector<Stanza> stanzas;
  stanzas.reserve(recipients.size());
  // The same file key is wrapped for each recipient, so one matching identity is enough to open
  // the file. A failure here returns before anything is written.
  for (const auto& r : recipients) {
    auto s = WrapFileKey(file_key, r);
    if (!s) return Fail(s.error());
    stanzas.push_back(std::move(*s));
  }
  std::string header = MarshalWithoutMac(stanzas);
  // The header text ends at "---" at this point, exactly the bytes the MAC covers; the MAC line is
  // appended afterwards.
  auto mac = HeaderMac(file_key, header);
  if (!mac) return Fail(mac.error());
  header += MarshalMacLine(*mac);

  std::uint8_t nonce[kPayloadNonceSize];
  if (auto r = detail::RandomBytes(MutableBytes(nonce, sizeof nonce)); !r) return Fail(r.error());
  header.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  auto key = PayloadKey(file_key, nonce);
  if (!key) return Fail(key.error());
  auto enc = std::make_unique<Encryptor>(destination, *key);
  detail::Wipe(key->data(), key->size());
  if (!enc->ok()) return Fail("age: cipher initialisation failed");

  // Written after the cipher is ready, so the earlier failures leave the destination untouched.
  // The payload nonce goes out in the same write, directly behind the header.
  if (auto r = destination.Write(Bytes(reinterpret_cast<const std::uint8_t*>(header.data()), header.size())); !r) {
    return Fail(r.error());
  }
  return std::unique_ptr<Writer>(std::move(enc));
}

Result<std::unique_ptr<Reader>> NewDecryptor(Reader& source, const X25519Identity& identity) {
  auto dec = std::make_unique<Decryptor>(source);
  // If this fails, the half-built reader is destroyed here, so callers receive a reader only after
  // the header's MAC has matched.
  if (auto r = dec->Open(identity); !r) return Fail(r.error());
  return std::unique_ptr<Reader>(std::move(dec));
}

}  // namespace ostrel::age
