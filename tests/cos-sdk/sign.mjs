// The object store vendor's Node SDK signs the uploads of a table of cases,
// as a second opinion on our own signatures. Reads a JSON array of
// {secretId, secretKey, token, host, key, keyTime} on standard input and
// writes the array of Authorization values. The clock is fixed: the key time
// of each case is given, and nothing may depend on the time of the run.
import COS from 'cos-nodejs-sdk-v5';

Date.now = () => 1700000000000;

let input = '';
for await (const chunk of process.stdin) input += chunk;
const out = JSON.parse(input).map((c) =>
  COS.getAuthorization({
    SecretId: c.secretId,
    SecretKey: c.secretKey,
    Method: 'put',
    Key: c.key,
    UseRawKey: true,
    KeyTime: c.keyTime,
    Headers: { host: c.host, 'x-cos-security-token': c.token },
  }),
);
process.stdout.write(JSON.stringify(out));
