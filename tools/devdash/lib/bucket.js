'use strict';
// Optional copy of every stored backup into an S3-compatible bucket under the
// object-key layout the agent reads when it lists or restores from a bucket
// on its own. Uploads go through Debian's awscli, an S3 client independent
// of the agent's.
//
// Settings (DevDash option `bucket`, or --bucket-config FILE with the same
// JSON): { endpoint, bucket, region, access_key_id, secret_access_key,
// path_style }.

const { execFile } = require('node:child_process');

function checkSettings(s) {
  for (const k of ['endpoint', 'bucket', 'region', 'access_key_id', 'secret_access_key']) {
    if (typeof s[k] !== 'string' || s[k] === '') throw new Error(`bucket settings: ${k} is required`);
  }
  return s;
}

// agent_<agent>/db_<database>/<engine>/<compression>/<encrypted|plain>/<day>/<id>.bak, or
// agent_<agent>/folder_<folder>/files/<compression>/<encrypted|plain>/<day>/<id>.bak
function objectKey(rec, agentId) {
  const day = (rec.created_at || new Date().toISOString()).slice(0, 10);
  const enc = rec.encrypted ? 'encrypted' : 'plain';
  const tail = `${rec.compression}/${enc}/${day}/${rec.backup_id}.bak`;
  if (rec.is_folder) return `agent_${agentId}/folder_${rec.folder_id}/files/${tail}`;
  return `agent_${agentId}/db_${rec.database}/${rec.engine}/${tail}`;
}

function copyToBucket(settings, file, key) {
  const env = {
    ...process.env,
    AWS_ACCESS_KEY_ID: settings.access_key_id,
    AWS_SECRET_ACCESS_KEY: settings.secret_access_key,
    AWS_DEFAULT_REGION: settings.region,
    AWS_CONFIG_FILE: '/dev/null',
    AWS_SHARED_CREDENTIALS_FILE: '/dev/null',
  };
  const args = ['--endpoint-url', settings.endpoint, 's3', 'cp', '--only-show-errors', file, `s3://${settings.bucket}/${key}`];
  return new Promise((resolve, reject) => {
    execFile('/usr/bin/aws', args, { env }, (err, _stdout, stderr) => {
      if (err) reject(new Error(`bucket copy of ${key} failed: ${stderr.trim() || err.message}`));
      else resolve();
    });
  });
}

module.exports = { checkSettings, objectKey, copyToBucket };
