// Encryption of backup streams to age X25519 recipients and the decrypting
// reader of the restore side. Both are stream stages: memory stays bounded
// (about 1 MiB per stage) whatever the size of the stream.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/age/age.h"
#include "platform/base/error.h"
#include "platform/base/stream.h"

namespace ostrel::crypt {

// Parses recipient texts ("age1..."), in order. An empty list fails with
// "no age recipient provided"; the first text that does not parse fails with
// the age parse error.
Result<std::vector<age::X25519Recipient>> ParseRecipients(const std::vector<std::string>& recipients);

// Encrypts the whole of source into destination as one binary age v1 file,
// one X25519 stanza per recipient in list order. Recipients are checked
// before anything is written. The encrypting stage is closed at the end
// (which writes the final chunk); destination itself is not closed.
Result<void> EncryptStreamToRecipient(Reader& source, Writer& destination, const std::vector<std::string>& recipients);

// The same as a Writer for a pipeline: the header is written to destination
// at once; Close seals the final chunk and must be called exactly once for
// the file to be complete. It does not close destination. destination must
// outlive the returned writer.
Result<std::unique_ptr<Writer>> NewEncryptWriter(Writer& destination, const std::vector<std::string>& recipients);

// Opens an age file read from source for one identity: the header is read and
// checked here (no matching stanza, damaged header, bad MAC fail now); the
// payload is decrypted and authenticated as it is read, so payload damage,
// truncation and trailing bytes surface as Read errors. identity_text is the
// "AGE-SECRET-KEY-1..." text; its parse error never repeats it. source must
// outlive the returned reader; the identity is not kept.
Result<std::unique_ptr<Reader>> NewDecryptReader(Reader& source, const std::string& identity_text);
Result<std::unique_ptr<Reader>> NewDecryptReader(Reader& source, const age::X25519Identity& identity);

}  // namespace ostrel::crypt
