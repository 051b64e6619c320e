'use strict';
// The dashboard's Ed25519 key and the checks of agents' signatures.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { writeFileAtomic } = require('./files');

function rawPublicKey(keyObject) {
  const jwk = keyObject.export({ format: 'jwk' });
  return Buffer.from(jwk.x, 'base64url');
}

// Loads the PKCS#8 PEM private key at file, or makes one and stores it 0600.
function loadOrCreateKey(file) {
  let privateKey;
  if (fs.existsSync(file)) {
    privateKey = crypto.createPrivateKey(fs.readFileSync(file));
    if (privateKey.asymmetricKeyType !== 'ed25519') {
      throw new Error(`${file} does not hold an Ed25519 private key`);
    }
  } else {
    fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
    privateKey = crypto.generateKeyPairSync('ed25519').privateKey;
    writeFileAtomic(file, privateKey.export({ format: 'pem', type: 'pkcs8' }));
  }
  const publicKey = crypto.createPublicKey(privateKey);
  return { privateKey, publicKey, publicRaw: rawPublicKey(publicKey) };
}

// A public key object from the 32 raw bytes, or null when they are not 32.
function publicKeyFromRaw(raw) {
  if (!Buffer.isBuffer(raw) || raw.length !== 32) return null;
  try {
    return crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: raw.toString('base64url') }, format: 'jwk' });
  } catch {
    return null;
  }
}

// Strict standard base64 with padding; null when the text is not that.
function decodeBase64Strict(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  const bytes = Buffer.from(text, 'base64');
  return bytes.toString('base64') === text ? bytes : null;
}

function verifyEd25519(rawPublic, message, signature) {
  const key = publicKeyFromRaw(rawPublic);
  if (!key || !Buffer.isBuffer(signature) || signature.length !== 64) return false;
  try {
    return crypto.verify(null, message, key, signature);
  } catch {
    return false;
  }
}

module.exports = { loadOrCreateKey, publicKeyFromRaw, decodeBase64Strict, verifyEd25519 };
