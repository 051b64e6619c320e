// A signature-checking S3-compatible server on loopback for the bucket tests.
//
//   node server.js DIR [--cert CERT --key KEY] [--unchecked-signatures]
//
// Serves the objects kept under DIR/data, creates the bucket named by
// $S3RVER_BUCKET (default "ostrel-test"), accepts the key pair
// $S3RVER_ACCESS_KEY / $S3RVER_SECRET_KEY besides s3rver's own
// S3RVER/S3RVER, listens on a free port of 127.0.0.1 and writes it to
// DIR/port once it accepts connections. Virtual-hosted requests are
// recognised for host names BUCKET.s3.localhost. s3rver checks the
// signature of such a request against a canonical path that still holds the
// bucket, unlike S3 (botocore's own requests are refused the same way), so
// --unchecked-signatures exists for the addressing test alone.
'use strict'
const fs = require('node:fs')
const path = require('node:path')
const S3rver = require('@20minutes/s3rver')
const AWSAccount = require('@20minutes/s3rver/lib/models/account')

const args = process.argv.slice(2)
const dir = args[0]
if (!dir) {
  console.error('usage: server.js DIR [--cert CERT --key KEY]')
  process.exit(2)
}
const opt = (name) => {
  const i = args.indexOf(name)
  return i > 0 ? args[i + 1] : undefined
}
const access = process.env.S3RVER_ACCESS_KEY
const secret = process.env.S3RVER_SECRET_KEY
if (access && secret) AWSAccount.DUMMY_ACCOUNT.createKeyPair(access, secret)

const options = {
  address: '127.0.0.1',
  port: 0,
  silent: true,
  serviceEndpoint: 'localhost',
  directory: path.join(dir, 'data'),
  allowMismatchedSignatures: args.includes('--unchecked-signatures'),
  configureBuckets: [{ name: process.env.S3RVER_BUCKET || 'ostrel-test' }],
}
if (opt('--cert')) {
  options.cert = fs.readFileSync(opt('--cert'))
  options.key = fs.readFileSync(opt('--key'))
}
const server = new S3rver(options)
server.run().then(
  (address) => {
    fs.writeFileSync(path.join(dir, 'port.tmp'), String(address.port))
    fs.renameSync(path.join(dir, 'port.tmp'), path.join(dir, 'port'))
  },
  (err) => {
    console.error(`s3rver: ${err.message}`)
    process.exit(1)
  }
)
const stop = () => server.close().finally(() => process.exit(0))
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
