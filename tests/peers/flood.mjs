// Opens many connections to the program's loopback server at once, sends one request on each
// and reports how each was answered: {"statuses": {"200": n, "503": m, "0": closed unanswered}}.
// Usage: node flood.mjs <port> <path> <connections>. A process of its own, so that the
// client's sockets do not spend the descriptors of the server under test.
import net from 'node:net';

const [port, path, count] = [Number(process.argv[2]), process.argv[3], Number(process.argv[4])];
const body = '{"jsonrpc":"2.0","id":1,"method":"ping"}';
const request =
  `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
  `Content-Length: ${body.length}\r\n\r\n${body}`;

function one() {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let got = '';
    let done = false;
    const finish = (status) => {
      if (done) return;
      done = true;
      resolve({ status, socket });
    };
    socket.on('connect', () => socket.write(request));
    socket.on('data', (d) => {
      got += d.toString('latin1');
      const m = /^HTTP\/1\.1 (\d{3})/.exec(got);
      if (m && got.includes('\r\n\r\n')) finish(m[1]);
    });
    socket.on('error', () => finish('0'));
    socket.on('close', () => finish('0'));
    setTimeout(() => finish('0'), 15000);
  });
}

// All at once, each held open until every one has its answer: the server sees them together.
const results = await Promise.all(Array.from({ length: count }, one));
const statuses = {};
for (const r of results) statuses[r.status] = (statuses[r.status] || 0) + 1;
for (const r of results) r.socket.destroy();
console.log(JSON.stringify({ statuses }));
process.exit(0);  // the give-up timers would hold the process
